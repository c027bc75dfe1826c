// SPDX-License-Identifier: MIT
#include "Scripts.h"

#include "Journal.h"
#include "PortChoice.h"
#include "Relays.h"
#include "ScriptInterface.h"

#include <array>
#include <optional>

namespace ScriptRequest {

using namespace ScriptInterface;

namespace {

Reply answer(const QString &refused, bool byRule = false)
{
    return refused.isEmpty() ? Reply {} : Reply {byRule ? ruleRefused : unreachable, refused};
}

// The relays are on another COM than the request was meant for.
std::optional<Reply> otherCom(const Relays &relays, int forCom)
{
    if (forCom == 0 || forCom == relays.com())
        return std::nullopt;
    return Reply {otherPort, otherPortText(relays.com(), forCom)};
}

// The relays a request names, each once, as `asked`; the reply where a
// name is no relay's, or a relay is named twice.
std::optional<Reply> named(const QList<std::pair<QString, bool>> &wanted, std::array<std::optional<bool>, 3> &asked)
{
    for (const auto &[name, on] : wanted) {
        const int relay = relayNumber(name);
        if (relay < 0)
            return Reply {unknownRelay, unknownRelayText(name)};
        if (asked[relay])
            return Reply {repeatedRelay, repeatedRelayText(relay)};
        asked[relay] = on;
    }
    return std::nullopt;
}

} // namespace

std::optional<Reply> late(quint64 deadline)
{
    if (monotonicMicroseconds() <= deadline)
        return std::nullopt;
    return Reply {tooLate, tooLateText()};
}

Reply set(Relays &relays, const QList<std::pair<QString, bool>> &wanted, int forCom)
{
    std::array<std::optional<bool>, 3> asked;
    if (auto wrong = named(wanted, asked))
        return *wrong;
    if (auto other = otherCom(relays, forCom))
        return *other;
    bool byRule = false;
    const QString refused = relays.set(asked, &byRule);
    return answer(refused, byRule);
}

Reply toggle(Relays &relays, const QString &relay, int forCom)
{
    const int n = relayNumber(relay);
    if (n < 0)
        return {unknownRelay, unknownRelayText(relay)};
    if (auto other = otherCom(relays, forCom))
        return *other;
    return answer(relays.toggle(n));
}

Reply pulse(Relays &relays, const QString &relay, qint64 milliseconds, int forCom)
{
    const int n = relayNumber(relay);
    if (n < 0)
        return {unknownRelay, unknownRelayText(relay)};
    if (milliseconds < 1 || milliseconds > aDay)
        return {badDuration, badDurationText(QStringLiteral("%1 ms").arg(milliseconds))};
    if (auto other = otherCom(relays, forCom))
        return *other;
    bool byRule = false;
    const QString refused = relays.pulse(n, int(milliseconds), &byRule);
    return answer(refused, byRule);
}

Reply hold(Relays &relays, const QStringList &names, const QString &holder, int forCom)
{
    QList<std::pair<QString, bool>> wanted;
    for (const QString &name : names)
        wanted.append({name, true});
    std::array<std::optional<bool>, 3> given;
    if (auto wrong = named(wanted, given))
        return *wrong;
    if (auto other = otherCom(relays, forCom))
        return *other;
    const std::array<bool, 3> asked {given[0].has_value(), given[1].has_value(), given[2].has_value()};
    bool byRule = false;
    const QString refused = relays.hold(asked, holder, &byRule);
    return answer(refused, byRule);
}

void release(Relays &relays, const QString &holder)
{
    relays.release(holder);
}

Reply configure(Relays &relays, const QList<std::pair<QString, QString>> &settings, int forCom)
{
    if (auto other = otherCom(relays, forCom))
        return *other;
    const QString refused = relays.configure(settings);
    return refused.isEmpty() ? Reply {} : Reply {badRule, refused};
}

Reply allOff(Relays &relays, int forCom)
{
    if (auto other = otherCom(relays, forCom))
        return *other;
    return answer(relays.allOff());
}

Reply choosePort(Relays &relays, const QString &com, int forCom)
{
    const int n = comNumber(com);
    if (n == 0)
        return {unknownPort, unknownPortText(com)};
    if (auto other = otherCom(relays, forCom))
        return *other;
    return answer(relays.choosePort(n));
}

Reply chooseDevice(Relays &relays, const QString &com, const QString &device, int forCom)
{
    const int n = comNumber(com);
    if (n == 0)
        return {unknownPort, unknownPortText(com)};
    // Kept as the chooser keeps it: the path a name stands for.
    QString why;
    const QString path = device.trimmed().isEmpty() ? QString() : devicePath(device.trimmed(), &why);
    if (!device.trimmed().isEmpty() && path.isEmpty())
        return {badDevice, badDeviceText(plainText(device), why)};
    if (const QString forced = environmentDevice(n); !forced.isEmpty())
        return {badDevice, forcedDeviceText(n, plainText(forced))};
    if (auto other = otherCom(relays, forCom))
        return *other;
    return answer(relays.chooseDevice(n, path));
}

QVariantMap properties(const Relays &relays)
{
    QVariantMap map {{QStringLiteral("Re1"), relays.isOn(0)},
                     {QStringLiteral("Re2"), relays.isOn(1)},
                     {QStringLiteral("Re3"), relays.isOn(2)},
                     {QStringLiteral("Com"), QStringLiteral("COM%1").arg(relays.com())},
                     {QStringLiteral("Device"), relays.device()},
                     {QStringLiteral("Status"), relays.status()},
                     {QStringLiteral("PortOpen"), relays.portOpen()}};
    // The rules as dravelsundctl config prints them; a confirmation as true or false.
    for (const auto &[key, value] : ruleSettings(relays.rules())) {
        if (key.endsWith(QLatin1String(".confirm")))
            map.insert(ruleProperty(key), value == QLatin1String("yes"));
        else
            map.insert(ruleProperty(key), value);
    }
    return map;
}

} // namespace ScriptRequest
