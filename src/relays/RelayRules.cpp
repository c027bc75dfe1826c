// SPDX-License-Identifier: MIT
#include "RelayRules.h"

#include <QtCore/QSet>

namespace {

enum Field { Name, Longest, Confirm };
constexpr const char *fields[] = {"name", "longest", "confirm"};

QString relayKey(int relay, Field field)
{
    return QStringLiteral("Re%1.%2").arg(relay + 1).arg(QLatin1String(fields[field]));
}

// Re1 to Re3 or 1 to 3, in any case: 0 to 2, or -1.
int relayOf(const QString &given)
{
    const QString n = given.trimmed().toLower();
    const QString digit = n.startsWith(QLatin1String("re")) ? n.mid(2) : n;
    if (digit.size() == 1 && digit.at(0) >= u'1' && digit.at(0) <= u'3')
        return digit.at(0).unicode() - u'1';
    return -1;
}

// Nothing in a name may end a line, move a terminal about or turn the text
// around where it is shown: it is shown in the window, in logs and in Home
// Assistant.
bool isControl(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

RuleFault::Kind nameFault(const QString &name)
{
    qsizetype characters = 0;
    for (const char32_t c : name.toUcs4()) {
        if (isControl(c))
            return RuleFault::NameControl;
        ++characters;
    }
    return characters > RelayRules::longestName ? RuleFault::NameTooLong : RuleFault::None;
}

} // namespace

bool RelayRules::isInterlocked(int relay) const
{
    return hasInterlock() && interlocked[relay];
}

bool RelayRules::hasInterlock() const
{
    return int(interlocked[0]) + int(interlocked[1]) + int(interlocked[2]) >= 2;
}

const QStringList &ruleKeys()
{
    static const QStringList keys = [] {
        QStringList k;
        for (int relay = 0; relay < 3; ++relay) {
            for (Field field : {Name, Longest, Confirm})
                k << relayKey(relay, field);
        }
        return k << QStringLiteral("interlock") << QStringLiteral("interlock.wait");
    }();
    return keys;
}

QString ruleKey(const QString &given)
{
    for (const QString &key : ruleKeys()) {
        if (key.compare(given, Qt::CaseInsensitive) == 0)
            return key;
    }
    // 1.name for Re1.name.
    const qsizetype dot = given.indexOf(u'.');
    const int relay = dot < 0 ? -1 : relayOf(given.left(dot));
    if (relay >= 0) {
        for (Field field : {Name, Longest, Confirm}) {
            if (given.mid(dot + 1).compare(QLatin1String(fields[field]), Qt::CaseInsensitive) == 0)
                return relayKey(relay, field);
        }
    }
    return {};
}

QString ruleValue(const RelayRules &rules, const QString &key)
{
    for (int relay = 0; relay < 3; ++relay) {
        if (key == relayKey(relay, Name))
            return rules.name[relay];
        if (key == relayKey(relay, Longest))
            return rules.longest[relay] ? durationText(rules.longest[relay]) : QString();
        if (key == relayKey(relay, Confirm))
            return rules.confirm[relay] ? QStringLiteral("yes") : QStringLiteral("no");
    }
    if (key == QLatin1String("interlock")) {
        QStringList members;
        for (int relay = 0; relay < 3; ++relay) {
            if (rules.isInterlocked(relay))
                members << QStringLiteral("Re%1").arg(relay + 1);
        }
        return members.join(u',');
    }
    if (key == QLatin1String("interlock.wait"))
        return durationText(rules.wait);
    return {};
}

QList<std::pair<QString, QString>> ruleSettings(const RelayRules &rules)
{
    QList<std::pair<QString, QString>> settings;
    for (const QString &key : ruleKeys())
        settings.append({key, ruleValue(rules, key)});
    return settings;
}

std::optional<RelayRules> withSettings(const RelayRules &rules, const QList<std::pair<QString, QString>> &settings,
                                       RuleFault *fault)
{
    RuleFault ignored;
    fault = fault ? fault : &ignored;
    *fault = {};
    RelayRules result = rules;
    QSet<QString> given;
    const auto bad = [&](RuleFault::Kind kind, const QString &key, const QString &value) {
        fault->kind = kind;
        fault->key = key;
        fault->value = value;
        return std::nullopt;
    };
    const auto duration = [&](const QString &key, const QString &value, qint64 least,
                              qint64 most) -> std::optional<qint64> {
        const std::optional<qint64> milliseconds = durationMilliseconds(value.trimmed(), least, most, &fault->duration);
        if (!milliseconds) {
            bad(RuleFault::BadDuration, key, value);
            fault->least = least;
            fault->most = most;
        }
        return milliseconds;
    };

    for (const auto &[givenKey, value] : settings) {
        const QString key = ruleKey(givenKey);
        if (key.isEmpty())
            return bad(RuleFault::UnknownKey, givenKey, value);
        if (given.contains(key))
            return bad(RuleFault::RepeatedKey, givenKey, value);
        given.insert(key);
        const int relay = relayOf(key.left(key.indexOf(u'.')));
        if (key.endsWith(QLatin1String(".name"))) {
            if (const RuleFault::Kind kind = nameFault(value); kind != RuleFault::None)
                return bad(kind, key, value);
            result.name[relay] = value;
        } else if (key.endsWith(QLatin1String(".longest"))) {
            if (value.trimmed().isEmpty()) {
                result.longest[relay] = 0;
            } else if (const std::optional<qint64> ms = duration(key, value, 1, RelayRules::longestOnTime)) {
                result.longest[relay] = *ms;
            } else {
                return std::nullopt;
            }
        } else if (key.endsWith(QLatin1String(".confirm"))) {
            const QString word = value.trimmed().toLower();
            if (word != QLatin1String("yes") && word != QLatin1String("no"))
                return bad(RuleFault::NotYesNo, key, value);
            result.confirm[relay] = word == QLatin1String("yes");
        } else if (key == QLatin1String("interlock")) {
            std::array<bool, 3> members {};
            const QStringList words = value.split(u',');
            int count = 0;
            for (const QString &word : words) {
                if (value.trimmed().isEmpty())
                    break;
                const int member = relayOf(word);
                if (member < 0 || members[member]) {
                    bad(member < 0 ? RuleFault::UnknownRelay : RuleFault::RelayTwice, key, value);
                    fault->relay = word.trimmed();
                    return std::nullopt;
                }
                members[member] = true;
                ++count;
            }
            if (count == 1)
                return bad(RuleFault::OneRelay, key, value);
            result.interlocked = members;
        } else if (const std::optional<qint64> ms = duration(key, value, 0, RelayRules::longestWait)) {
            result.wait = *ms;
        } else {
            return std::nullopt;
        }
    }
    return result;
}

QString relayCalled(const RelayRules &rules, int relay)
{
    const QString re = QStringLiteral("Re%1").arg(relay + 1);
    return rules.name[relay].isEmpty() ? re : re + QStringLiteral(" („%1“)").arg(rules.name[relay]);
}
