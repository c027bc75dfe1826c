// SPDX-License-Identifier: MIT
// dravelsundctl: the relays of a running Dravelsund window, from scripts.
// The line holds only while a process keeps the port open, and the window
// holds it exclusively: so a script goes through the window, which takes its
// requests as presses.
#include "DeviceName.h"
#include "HeldCommand.h"
#include "Journal.h"
#include "RelayRules.h"
#include "ScriptInterface.h"
#include "WindowLink.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLocale>
#include <QtCore/QThread>
#include <QtCore/QTranslator>

#include <array>
#include <optional>

using namespace ScriptInterface;

namespace {

// The program's own texts, in English, and in Serbian for a Serbian locale
// (translations/dravelsundctl_sr.ts). What the window says stays the window's.
class Text
{
    Q_DECLARE_TR_FUNCTIONS(dravelsundctl)
};

QString usage()
{
    return Text::tr(R"(Usage: dravelsundctl [--com COM1|COM2] [--pid PID] [--json] [COMMAND]

The relays of a running Dravelsund window, from scripts. A script's request
is a press on the relay: the indicator changes and the line follows it.

Commands:
  status                   the relays, port, device and status, one
                           key=value per line (the command when none is given)
  list                     every window running, one line each, with its PID
  set RELAY=on|off...      several relays in one step: set Re1=on Re3=off
  on RELAY...              switches relays on
  off [RELAY...]           switches relays off; with none, all, in the order
                           TXD, DTR, RTS
  toggle RELAY             switches a relay over
  pulse RELAY DURATION     switches a relay on, and off after the duration:
                           500ms, 1.5s, 2m, 1h (from 1 ms to 24 h)
  port COM1|COM2           chooses the port
  device COM1|COM2 DEVICE  chooses and keeps the device COMn stands for: a
                           path, or a name in /dev (COM7 on Windows); "" for
                           the system's own. One not plugged in yet is kept
                           too, and taken as soon as it appears
  watch                    the whole state and the rules, then again at every
                           change, one line each, until interrupted or the
                           window ends
  config                   the board's rules, one key=value per line:
                           Re1.name, Re1.longest, Re1.confirm, the same for
                           Re2 and Re3, interlock, interlock.wait
  config KEY=VALUE...      sets several rules in one step:
                           config Re1.name="Garage up" Re1.longest=30s
                           interlock=Re1,Re3 interlock.wait=500ms
  hold RELAY... [-- COMMAND [ARG...]]
                           switches relays on while COMMAND runs, or without
                           one until interrupted, then off again; exits with
                           COMMAND's status. Should hold end otherwise, the
                           window switches them off itself

Relays are Re1, Re2 and Re3, or 1, 2 and 3, in any case; values on, off,
1 and 0. A rule's value: a name of up to 64 characters; a longest on-time
from 1ms to 24h, or "" for none; yes or no; an interlock of two or three
relays (Re1,Re3), or "" for none; a wait from 0ms to 10s.

Options:
  --com COMn   the window whose port is that COM (the one that holds it open,
               where two windows are on it)
  --pid PID    the window of that process
  --json       the state or the rules as JSON, one object per line
  --help       this text
  --version    the version

Exit status: 0 done, 1 another error (among them a hold whose relay a
request kept from going on during the interlock's wait), 2 wrong usage
(nothing was sent, or several windows and none chosen) or a request the
board's rules refuse, 3 no window running, 4 the relays cannot be reached
(the window's status on standard error), 5 no session bus to find windows
on (it says what to set); hold: COMMAND's, 127 where there is no such
command (no relay moved), 126 where it cannot be run (its relays went on
and off again). The command never starts a window.

See dravelsundctl(1).
)");
}

enum Exit { Success = 0, Failure = 1, UsageError = 2, NotRunning = 3, Unreachable = 4, NoBus = 5 };

// Every line goes through plainText: a window's status may name a process,
// and a device's name is anyone's to choose.
void printError(const QString &text)
{
    printLine(QStringLiteral("dravelsundctl: ") + plainText(text));
}

int usageError(const QString &text)
{
    printError(text);
    printLine(Text::tr("Help: dravelsundctl --help"));
    return UsageError;
}

QString quoted(const QString &word)
{
    return Text::tr("\"%1\"").arg(word);
}

// One request, as the command line gives it.
struct Request
{
    QString command = QStringLiteral("status");
    std::array<std::optional<bool>, 3> relays;  // set, on, off
    int relay = -1;                             // toggle, pulse
    qint64 milliseconds = 0;                    // pulse
    int com = 0;                                // port, device
    QString device;                             // device
    QList<std::pair<QString, QString>> settings;  // config: each rule by its key
    bool dashes = false;                        // hold: "--" came after the relays
    QStringList run;                            // hold: the command after "--"
};

std::optional<bool> valueOf(const QString &word)
{
    const QString w = word.toLower();
    if (w == QLatin1String("on") || w == QLatin1String("1"))
        return true;
    if (w == QLatin1String("off") || w == QLatin1String("0"))
        return false;
    return std::nullopt;
}

QString noRelayText(const QString &name)
{
    return Text::tr("no relay %1: the relays are Re1, Re2 and Re3 (or 1, 2 and 3)").arg(quoted(name));
}

QString noPortText(const QString &name)
{
    return Text::tr("no port %1: choose COM1 or COM2").arg(quoted(name));
}

// Why a name cannot be a device's, as the chooser's dialog says it.
QString faultText(DeviceNameFault fault)
{
    switch (fault) {
    case DeviceNameFault::None:
    case DeviceNameFault::Empty:
        break;
    case DeviceNameFault::Nul:
        return Text::tr("it holds a NUL character");
    case DeviceNameFault::TooLong:
        return Text::tr("it is longer than 1024 characters");
    case DeviceNameFault::Folder:
        return Text::tr("that is a folder's name");
    case DeviceNameFault::Relative:
        return Text::tr("a relative path; give the whole path (/dev/...) or only the name (ttyUSB0)");
    case DeviceNameFault::EndsInSlash:
        return Text::tr("the path ends in a slash");
    }
    return {};
}

QString durationFaultText(DurationFault fault, const QString &duration, const QString &range)
{
    switch (fault) {
    case DurationFault::None:
        break;
    case DurationFault::NoUnit:
        return Text::tr("the duration %1 has no unit: %2ms, %2s, %2m or %2h").arg(quoted(duration), duration);
    case DurationFault::NotWhole:
        return Text::tr("the duration %1 is no whole number of milliseconds").arg(quoted(duration));
    case DurationFault::OutOfRange:
        return Text::tr("the duration %1 is not from %2").arg(quoted(duration), range);
    case DurationFault::NotDuration:
        return Text::tr("%1 is no duration: such as 500ms, 1.5s, 2m or 1h").arg(quoted(duration));
    }
    return {};
}

// Why a KEY=VALUE is none of the rules, in the program's words: the window
// would say so in its own.
QString ruleFaultText(const RuleFault &fault)
{
    switch (fault.kind) {
    case RuleFault::None:
        break;
    case RuleFault::UnknownKey:
        return Text::tr("no rule %1: the rules are ReN.name, ReN.longest, ReN.confirm (N from 1 to 3), interlock "
                        "and interlock.wait").arg(quoted(fault.key));
    case RuleFault::RepeatedKey:
        return Text::tr("the rule %1 is given twice").arg(quoted(fault.key));
    case RuleFault::NameTooLong:
        return Text::tr("the name for %1 is longer than %2 characters").arg(quoted(fault.key))
            .arg(RelayRules::longestName);
    case RuleFault::NameControl:
        return Text::tr("the name for %1 holds a control character").arg(quoted(fault.key));
    case RuleFault::BadDuration:
        return fault.key + QStringLiteral(": ")
            + durationFaultText(fault.duration, fault.value.trimmed(),
                                Text::tr("%1 to %2").arg(durationText(fault.least), durationText(fault.most)));
    case RuleFault::NotYesNo:
        return Text::tr("%1: %2 is neither yes nor no").arg(fault.key, quoted(fault.value));
    case RuleFault::UnknownRelay:
        return Text::tr("%1: no relay %2: the relays are Re1, Re2 and Re3").arg(fault.key, quoted(fault.relay));
    case RuleFault::RelayTwice:
        return Text::tr("%1: relay %2 is named twice").arg(fault.key, quoted(fault.relay));
    case RuleFault::OneRelay:
        return Text::tr("%1: %2 is one relay; an interlock binds two or three, such as Re1,Re3")
            .arg(fault.key, quoted(fault.value.trimmed()));
    }
    return {};
}

// The words after the command; gives the usage error's text, or empty.
QString parse(const QString &command, const QStringList &words, Request &request)
{
    request.command = command;
    const auto addRelay = [&](const QString &name, bool on) -> QString {
        const int relay = relayNumber(name);
        if (relay < 0)
            return noRelayText(name);
        if (request.relays[relay])
            return Text::tr("relay %1 is named twice").arg(quoted(name));
        request.relays[relay] = on;
        return {};
    };
    // `missing` says what the command lacks where it has fewer words.
    const auto count = [&](qsizetype wanted, const QString &missing = {}) {
        return words.size() == wanted ? QString()
            : words.size() < wanted ? missing
                                    : Text::tr("one word too many: %1").arg(quoted(words.at(wanted)));
    };

    if (command == QLatin1String("status") || command == QLatin1String("watch") || command == QLatin1String("list"))
        return count(0);
    if (command == QLatin1String("set")) {
        if (words.isEmpty())
            return Text::tr("%1 needs at least one RELAY=on|off").arg(quoted(command));
        for (const QString &word : words) {
            const qsizetype eq = word.indexOf(QLatin1Char('='));
            const std::optional<bool> on = eq < 0 ? std::nullopt : valueOf(word.mid(eq + 1));
            if (!on)
                return Text::tr("%1 is not RELAY=on|off").arg(quoted(word));
            if (QString wrong = addRelay(word.left(eq), *on); !wrong.isEmpty())
                return wrong;
        }
        return {};
    }
    if (command == QLatin1String("on") || command == QLatin1String("off")) {
        if (words.isEmpty() && command == QLatin1String("on"))
            return Text::tr("%1 needs at least one relay").arg(quoted(command));
        for (const QString &word : words) {
            if (QString wrong = addRelay(word, command == QLatin1String("on")); !wrong.isEmpty())
                return wrong;
        }
        return {};
    }
    if (command == QLatin1String("toggle")) {
        if (QString wrong = count(1, Text::tr("%1 needs a relay: Re1, Re2 or Re3").arg(quoted(command)));
            !wrong.isEmpty())
            return wrong;
        request.relay = relayNumber(words.at(0));
        return request.relay < 0 ? noRelayText(words.at(0)) : QString();
    }
    if (command == QLatin1String("pulse")) {
        if (QString wrong = count(2, words.isEmpty()
                                         ? Text::tr("%1 needs a relay and a duration: pulse Re1 500ms").arg(quoted(command))
                                         : Text::tr("%1 needs a duration after the relay, such as 500ms, 1.5s, 2m or 1h")
                                               .arg(quoted(command)));
            !wrong.isEmpty())
            return wrong;
        request.relay = relayNumber(words.at(0));
        if (request.relay < 0)
            return noRelayText(words.at(0));
        const QString &duration = words.at(1);
        DurationFault fault = DurationFault::None;
        request.milliseconds = durationMilliseconds(duration, 1, aDay, &fault).value_or(0);
        return durationFaultText(fault, duration, Text::tr("1 ms to 24 h"));
    }
    if (command == QLatin1String("config")) {
        for (const QString &word : words) {
            const qsizetype eq = word.indexOf(QLatin1Char('='));
            if (eq < 0)
                return Text::tr("%1 is not KEY=VALUE: config Re1.name=Pump").arg(quoted(word));
            request.settings.append({word.left(eq), word.mid(eq + 1)});
        }
        // Checked here by the window's rules, to say why in the user's language.
        RuleFault fault;
        if (!withSettings(RelayRules(), request.settings, &fault))
            return ruleFaultText(fault);
        for (auto &[key, value] : request.settings)
            key = ruleKey(key);
        return {};
    }
    if (command == QLatin1String("hold")) {
        if (words.isEmpty())
            return Text::tr("%1 needs at least one relay: hold Re1 -- COMMAND").arg(quoted(command));
        for (const QString &word : words) {
            if (relayNumber(word) < 0 && !request.dashes)
                return Text::tr("%1 is no relay; a command goes after %2: hold Re1 -- COMMAND")
                    .arg(quoted(word), quoted(QStringLiteral("--")));
            if (QString wrong = addRelay(word, true); !wrong.isEmpty())
                return wrong;
        }
        if (request.dashes && request.run.isEmpty())
            return Text::tr("a command is missing after %1: hold Re1 -- COMMAND").arg(quoted(QStringLiteral("--")));
        return {};
    }
    if (command == QLatin1String("port")) {
        if (QString wrong = count(1, Text::tr("%1 needs COM1 or COM2").arg(quoted(command))); !wrong.isEmpty())
            return wrong;
        request.com = comNumber(words.at(0));
        return request.com ? QString() : noPortText(words.at(0));
    }
    if (command == QLatin1String("device")) {
        if (QString wrong = count(2, Text::tr("%1 needs COM1 or COM2 and a device (\"\" for the system's own)")
                                         .arg(quoted(command)));
            !wrong.isEmpty())
            return wrong;
        request.com = comNumber(words.at(0));
        if (!request.com)
            return noPortText(words.at(0));
        // Checked here by the window's rules, to say why in the user's language.
        request.device = words.at(1);
        DeviceNameFault fault = DeviceNameFault::None;
        if (const QString name = request.device.trimmed(); !name.isEmpty() && deviceNamePath(name, &fault).isEmpty())
            return Text::tr("%1 is no device name: %2").arg(quoted(request.device), faultText(fault));
        return {};
    }
    return Text::tr("unknown command %1").arg(quoted(command));
}

QString relayName(int relay)
{
    return QStringLiteral("Re%1").arg(relay + 1);
}

// The keys a script reads, in the order a person reads them, as they are
// named in key=value and JSON.
constexpr std::array<const char *, 6> keys {"Re1", "Re2", "Re3", "Com", "Device", "Status"};

QString keyOf(const QString &property)
{
    return property.startsWith(QLatin1String("Re")) ? property : property.toLower();
}

// A rule as config prints it, from the window's property for it; a window
// older than the rules has none, and so the defaults.
QString ruleText(const QVariantMap &properties, const QString &key)
{
    const QVariant value = properties.value(ruleProperty(key));
    if (value.metaType() == QMetaType::fromType<bool>())
        return value.toBool() ? QStringLiteral("yes") : QStringLiteral("no");
    return value.isValid() ? value.toString() : ruleValue(RelayRules(), key);
}

// The board's rules as the window's properties tell them.
RelayRules rulesOf(const QVariantMap &properties)
{
    QList<std::pair<QString, QString>> settings;
    for (const QString &key : ruleKeys())
        settings.append({key, ruleText(properties, key)});
    return withSettings(RelayRules(), settings).value_or(RelayRules());
}

// One key of a line, as key=value and as JSON.
struct Field
{
    QString key;
    QString text;
    QJsonValue json;
};

// The state as a script reads it: the relays on or off (true or false), the
// rules with their confirmations yes or no (true or false), the rest as
// plain text. A status may name a process, whose name anyone sets: no
// control character of it (C1 included) reaches the output.
QList<Field> fieldsOf(const QVariantMap &properties, bool state, bool rules, qint64 pid = 0)
{
    QList<Field> fields;
    if (pid > 0)
        fields.append({QStringLiteral("pid"), QString::number(pid), pid});
    for (const char *key : keys) {
        if (!state)
            break;
        const QVariant value = properties.value(QLatin1String(key));
        if (value.metaType() == QMetaType::fromType<bool>())
            fields.append({keyOf(QLatin1String(key)), value.toBool() ? QStringLiteral("on") : QStringLiteral("off"),
                           value.toBool()});
        else
            fields.append({keyOf(QLatin1String(key)), plainText(value.toString()), plainText(value.toString())});
    }
    for (const QString &key : ruleKeys()) {
        if (!rules)
            break;
        const QString text = plainText(ruleText(properties, key));
        if (key.endsWith(QLatin1String(".confirm")))
            fields.append({key, text, text == QLatin1String("yes")});
        else
            fields.append({key, text, text});
    }
    return fields;
}

// One JSON object with its keys in the order given (QJsonObject sorts them).
QString jsonLine(const QList<Field> &fields)
{
    const auto json = [](const QJsonValue &value) {
        const QByteArray inArray = QJsonDocument(QJsonArray {value}).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(inArray.mid(1, inArray.size() - 2));
    };
    QStringList pairs;
    for (const Field &field : fields)
        pairs << json(field.key) + u':' + json(field.json);
    return u'{' + pairs.join(u',') + QStringLiteral("}\n");
}

// `status` and `config`: one key=value per line.
void printStatus(const QList<Field> &fields, bool json)
{
    if (json)
        return printOut(jsonLine(fields));
    QString lines;
    for (const Field &field : fields)
        lines += field.key + u'=' + field.text + u'\n';
    printOut(lines);
}

// `watch` and `list`: a whole state on one line, its key=value pairs parted
// by tabs, which no value holds.
void printState(const QList<Field> &fields, bool json)
{
    if (json)
        return printOut(jsonLine(fields));
    QStringList pairs;
    for (const Field &field : fields)
        pairs << field.key + u'=' + field.text;
    printOut(pairs.join(u'\t') + u'\n');
}

int exitFor(WindowLink::Result result, const QString &message)
{
    if (result == WindowLink::Usage)
        return usageError(message);
    if (result != WindowLink::Done)
        printError(result == WindowLink::NotRunning ? Text::tr("the window has closed meanwhile") : message);
    return int(result);
}

bool holdsPort(const QVariantMap &properties)
{
    return properties.value(QStringLiteral("PortOpen")).toBool();
}

// Re1, or Re1 ("Garage up") where it has a name: how the program's texts name a relay.
QString calledText(const RelayRules &rules, int relay)
{
    return rules.name[relay].isEmpty() ? relayName(relay)
                                       : Text::tr("%1 (%2)").arg(relayName(relay), quoted(rules.name[relay]));
}

// A request that the board's rules refused, in the program's words where it
// can tell which rule: it knows what it asked, and the window's properties
// give the rules. Empty where it cannot tell.
QString refusalText(const WindowLink &window, const Request &request)
{
    const QVariantMap properties = window.properties();
    if (properties.isEmpty())
        return {};
    const RelayRules rules = rulesOf(properties);
    if (request.command == QLatin1String("pulse")) {
        const qint64 longest = rules.longest[request.relay];
        if (longest && request.milliseconds > longest)
            return Text::tr("a pulse of %1 is longer than %2, the longest %3 may stay on: nothing changed")
                .arg(durationText(request.milliseconds), durationText(longest), calledText(rules, request.relay));
        return {};
    }
    if (request.command == QLatin1String("config")) {
        // An interlock that two relays on now would break.
        const std::optional<RelayRules> asked = withSettings(rules, request.settings);
        for (int first = 0; asked && first < 3; ++first) {
            for (int second = first + 1; second < 3; ++second) {
                if (asked->isInterlocked(first) && asked->isInterlocked(second)
                    && properties.value(relayName(first)).toBool() && properties.value(relayName(second)).toBool())
                    return Text::tr("%1 and %2 are both on now: switch one of them off before they are interlocked")
                        .arg(calledText(*asked, first), calledText(*asked, second));
            }
        }
        return {};
    }
    // Two relays of the interlock asked on at once.
    QList<int> up;
    for (int relay = 0; relay < 3; ++relay) {
        if (request.relays[relay].value_or(false) && rules.isInterlocked(relay))
            up << relay;
    }
    if (up.size() < 2)
        return {};
    return Text::tr("%1 and %2 are interlocked and never on together: nothing changed")
        .arg(calledText(rules, up.at(0)), calledText(rules, up.at(1)));
}

// How a request ended. One the board's rules refused (the words were right,
// so it is that) is said in the program's words where it can be.
int answered(const WindowLink &window, const Request &request, WindowLink::Result result, const QString &message)
{
    if (result == WindowLink::Usage) {
        if (const QString refused = refusalText(window, request); !refused.isEmpty()) {
            printError(refused);
            return UsageError;
        }
    }
    return exitFor(result, message);
}

// Whether every relay the hold asked for is on, once an interlock's wait is
// over where one of them waits for it; none goes on after a later request
// on the interlock, which cancels it. Gives up at once where `stop` is set.
// A window that stops answering meanwhile has not said they are on:
// `result` and `why` say what it answered instead.
bool heldOn(const WindowLink &window, const Request &request, const bool &stop, WindowLink::Result *result,
            QString *why)
{
    QDeadlineTimer deadline(QDeadlineTimer::Forever);
    for (;;) {
        const QVariantMap properties = window.properties(result, why);
        // A window gone meanwhile is told by its hold.
        if (properties.isEmpty())
            return *result == WindowLink::NotRunning;
        bool on = true;
        for (int relay = 0; relay < 3; ++relay)
            on = on && (!request.relays[relay] || properties.value(relayName(relay)).toBool());
        if (on)
            return true;
        if (deadline.isForever())
            deadline.setRemainingTime(rulesOf(properties).wait + 1000);
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents();
        if (stop)
            return true;
        QThread::msleep(20);
    }
}

// `hold`: the relays on through the window's rules, the command run while
// they are, and then their release; without a command, held until an
// interrupt. Gives the exit status.
int holdRelays(const WindowLink &window, const Request &request, HeldCommand &command, const QString &program)
{
    const bool withCommand = !request.run.isEmpty();
    QStringList names;
    for (int relay = 0; relay < 3; ++relay) {
        if (request.relays[relay])
            names << relayName(relay);
    }
    bool gone = false;
    bool saidGone = false;
    bool interrupted = false;
    int interrupt = 0;
    std::optional<int> status;  // the command's, once it has ended
    QObject context;
    QObject::connect(&command, &HeldCommand::interrupted, &context, [&](int signal) {
        if (command.isRunning())
            return;  // passed on where it would not have it: its end is waited for
        interrupted = true;
        interrupt = signal;
        QCoreApplication::exit();
    });
    QObject::connect(&command, &HeldCommand::ended, &context, [&](int ended) {
        status = ended;
        QCoreApplication::exit();
    });
    WindowLink::Result result = WindowLink::Done;
    QString message;
    std::unique_ptr<QObject> held = window.hold(names, [&] {
        gone = true;
        saidGone = command.isRunning();
        if (saidGone)
            printError(Text::tr("the window has closed, and its relays are off: the command goes on"));
        else
            QCoreApplication::exit();
    }, &result, &message);
    if (!held)
        return answered(window, request, result, message);
    if (!heldOn(window, request, interrupted, &result, &message)) {
        if (result != WindowLink::Done)
            return exitFor(result, message);
        printError(Text::tr("%1 did not go on after the interlock's wait: a request came between; nothing was run")
                       .arg(names.join(QStringLiteral(", "))));
        return Failure;
    }
    QCoreApplication::processEvents();  // an interrupt that came meanwhile
    if (withCommand && !interrupted && !gone) {
        int failed = 0;
        QString why;
        if (!command.start(program, request.run, &failed, &why)) {
            printError(Text::tr("%1 cannot be run: %2").arg(quoted(request.run.first()), why));
            status = failed;
        }
    }
    if (!status && !interrupted && !(gone && !command.isRunning()))
        QCoreApplication::exec();
    // A command that ended the window may end before the bus says it has
    // gone, or just before its end is read here.
    if (status && !saidGone) {
        WindowLink::Result now = WindowLink::NotRunning;
        if (!gone)
            window.properties(&now);
        // One that no longer answers is on its way out: the bus tells when it has gone.
        const QDeadlineTimer closing(3000);
        while (!gone && now != WindowLink::Done && now != WindowLink::NotRunning && !closing.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (gone || now == WindowLink::NotRunning)
            printError(Text::tr("the window has closed, and its relays are off"));
    }
    held.reset();  // the relays off, before this ends
    if (status)
        return *status;
    if (gone) {
        printError(Text::tr("the window has closed"));
        return NotRunning;
    }
    return withCommand ? 128 + interrupt : Success;
}

// Qt's words for a bad option are its own ('V', a full stop): said again in
// the program's, naming the option as it was typed.
QString optionError(const QCommandLineParser &parser, const QStringList &arguments,
                    const QList<QCommandLineOption> &options)
{
    const auto option = [&](const QString &name) -> const QCommandLineOption * {
        for (const QCommandLineOption &o : options) {
            if (o.names().contains(name))
                return &o;
        }
        return nullptr;
    };
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == QLatin1String("--"))
            break;
        if (!argument.startsWith(QLatin1Char('-')) || argument.size() == 1)
            continue;
        const QString typed = argument.section(QLatin1Char('='), 0, 0);
        const QCommandLineOption *known = option(typed.mid(typed.startsWith(QLatin1String("--")) ? 2 : 1));
        if (!known)
            return Text::tr("unknown option %1").arg(quoted(typed));
        const bool assigned = argument.contains(QLatin1Char('='));
        if (known->valueName().isEmpty() && assigned)
            return Text::tr("%1 takes no value").arg(quoted(typed));
        if (!known->valueName().isEmpty() && !assigned && ++i == arguments.size())
            return Text::tr("%1 needs a value").arg(quoted(typed));
    }
    return parser.errorText();
}

// Qt's notes about the bus are not a script's business: the program says
// what went wrong in its own words and exit status.
void discardMessage(QtMsgType, const QMessageLogContext &, const QString &)
{
}

} // namespace

int main(int argc, char *argv[])
{
    qInstallMessageHandler(discardMessage);
    QCoreApplication app(argc, argv);
    // Serbian where the user's first language is, in either script; English
    // otherwise, a later Serbian among the languages included.
    QTranslator translator;
    if (QLocale().uiLanguages().value(0).startsWith(QLatin1String("sr"))
        && translator.load(QStringLiteral(":/i18n/dravelsundctl_sr.qm")))
        QCoreApplication::installTranslator(&translator);

    QCommandLineParser parser;
    const QCommandLineOption comOption(QStringLiteral("com"), {}, QStringLiteral("COM"));
    const QCommandLineOption pidOption(QStringLiteral("pid"), {}, QStringLiteral("PID"));
    const QCommandLineOption jsonOption(QStringLiteral("json"));
    const QCommandLineOption helpOption(QStringList {QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption versionOption(QStringLiteral("version"));
    const QList<QCommandLineOption> options {comOption, pidOption, jsonOption, helpOption, versionOption};
    const auto withOptions = [&](QCommandLineParser &p) {
        p.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        p.addOptions(options);
    };
    withOptions(parser);
    // hold's command is every word after the first "--", its options too;
    // for any other command "--" is what it always was.
    Request request;
    const QStringList arguments = app.arguments();
    const qsizetype dashes = arguments.indexOf(QStringLiteral("--"));
    bool parsed = parser.parse(arguments.mid(0, dashes));
    if (parsed && dashes > 0 && parser.positionalArguments().value(0) == QLatin1String("hold")) {
        request.dashes = true;
        request.run = arguments.mid(dashes + 1);
    } else if (dashes > 0) {
        parsed = parser.parse(arguments);
    }
    if (!parsed) {
        // A command's option after hold's relays, with no "--" before it.
        QCommandLineParser lenient;
        withOptions(lenient);
        lenient.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
        if (lenient.parse(arguments) && lenient.positionalArguments().value(0) == QLatin1String("hold")) {
            const QStringList words = lenient.positionalArguments();
            if (const QString wrong = parse(words.first(), words.mid(1), request); !wrong.isEmpty())
                return usageError(wrong);
        }
        return usageError(optionError(parser, arguments, options));
    }
    if (parser.isSet(helpOption)) {
        printOut(usage());
        return Success;
    }
    if (parser.isSet(versionOption)) {
        printOut(QStringLiteral("dravelsundctl " DRAVELSUND_VERSION "\n"));
        return Success;
    }
    const bool json = parser.isSet(jsonOption);
    int com = 0;
    if (parser.isSet(comOption) && !(com = comNumber(parser.value(comOption))))
        return usageError(noPortText(parser.value(comOption)));
    qint64 pid = 0;
    if (parser.isSet(pidOption)) {
        bool number = false;
        pid = parser.value(pidOption).toLongLong(&number);
        if (!number || pid < 1)
            return usageError(Text::tr("%1 is no process ID").arg(quoted(parser.value(pidOption))));
    }
    if (const QStringList words = parser.positionalArguments(); !words.isEmpty()) {
        if (const QString wrong = parse(words.first(), words.mid(1), request); !wrong.isEmpty())
            return usageError(wrong);
    }
    const QString &command = request.command;
    // A command that cannot be found moves no relay.
    QString program;
    if (!request.run.isEmpty() && (program = HeldCommand::programOf(request.run.first())).isEmpty()) {
        printError(Text::tr("%1: command not found").arg(quoted(request.run.first())));
        return 127;
    }
    // Before anything else can change how signals are taken (the bus's
    // library ignores SIGPIPE), so that the command gets them as they came.
    std::optional<HeldCommand> held;
    if (command == QLatin1String("hold"))
        held.emplace();

    // The window: the only one, or the one asked for. A window's
    // properties and PID are asked only where they are needed.
    WindowLink::Result found = WindowLink::Done;
    QString why;
    QList<WindowLink> windows = WindowLink::windows(&found, &why);
    if (found != WindowLink::Done) {
        printError(why);
        return found;
    }
    QList<QVariantMap> states;
    const bool onlyOne = windows.size() == 1 && !com && !pid && command != QLatin1String("list");
    for (qsizetype i = 0; !onlyOne && i < windows.size();) {
        const QVariantMap properties = pid && windows.at(i).pid() != pid ? QVariantMap() : windows.at(i).properties();
        if (properties.isEmpty() || (com && comNumber(properties.value(QStringLiteral("Com")).toString()) != com)) {
            windows.removeAt(i);
        } else {
            states << properties;
            ++i;
        }
    }
    if (command == QLatin1String("list")) {
        for (qsizetype i = 0; i < windows.size(); ++i)
            printState(fieldsOf(states.at(i), true, false, windows.at(i).pid()), json);
        return Success;
    }
    // Two windows on one COM: the one that holds the port open.
    if (com && windows.size() > 1) {
        for (qsizetype i = 0; i < windows.size();) {
            if (holdsPort(states.at(i)) || std::none_of(states.cbegin(), states.cend(), holdsPort)) {
                ++i;
            } else {
                windows.removeAt(i);
                states.removeAt(i);
            }
        }
    }
    if (windows.isEmpty()) {
        printError(pid ? Text::tr("no Dravelsund window runs as PID %1").arg(pid)
                   : com ? Text::tr("no Dravelsund window runs on COM%1").arg(com)
                         : Text::tr("no Dravelsund window runs. ") + WindowLink::howToStart());
        return NotRunning;
    }
    if (windows.size() > 1) {
        QStringList each;
        for (qsizetype i = 0; i < windows.size(); ++i) {
            const QString itsCom = states.at(i).value(QStringLiteral("Com")).toString();
            each << Text::tr("PID %1 on %2").arg(windows.at(i).pid()).arg(itsCom);
        }
        return usageError(Text::tr("%1 Dravelsund windows run (%2): choose one with --pid, or with --com")
                              .arg(windows.size()).arg(each.join(QStringLiteral(", "))));
    }
    WindowLink &window = windows.first();
    if (com)
        window.keepTo(com);

    QString message;
    if (command == QLatin1String("status")) {
        WindowLink::Result result = WindowLink::Done;
        const QVariantMap state = onlyOne ? window.properties(&result, &message) : states.first();
        if (result != WindowLink::Done)
            return exitFor(result, message);
        printStatus(fieldsOf(state, true, false), json);
        return Success;
    }
    if (command == QLatin1String("watch")) {
        window.watch([json](const QVariantMap &state) { printState(fieldsOf(state, true, true), json); });
        // The last line says so on stdout, for a script that reads only that.
        printOut(json ? QStringLiteral("{\"window\":\"closed\"}\n") : QStringLiteral("window=closed\n"));
        printError(Text::tr("the window has closed"));
        return NotRunning;
    }
    if (command == QLatin1String("config")) {
        if (request.settings.isEmpty()) {
            WindowLink::Result result = WindowLink::Done;
            const QVariantMap state = onlyOne ? window.properties(&result, &message) : states.first();
            if (result != WindowLink::Done)
                return exitFor(result, message);
            printStatus(fieldsOf(state, false, true), json);
            return Success;
        }
        QMap<QString, QString> settings;
        for (const auto &[key, value] : request.settings)
            settings.insert(key, value);
        const WindowLink::Result result = window.call(QStringLiteral("Configure"), {QVariant::fromValue(settings)},
                                                      &message);
        return answered(window, request, result, message);
    }
    if (command == QLatin1String("hold"))
        return holdRelays(window, request, *held, program);
    if (command == QLatin1String("set") || command == QLatin1String("on")
        || (command == QLatin1String("off") && request.relays != decltype(request.relays) {})) {
        QMap<QString, bool> relays;
        for (int relay = 0; relay < 3; ++relay) {
            if (request.relays[relay])
                relays.insert(relayName(relay), *request.relays[relay]);
        }
        return answered(window, request, window.call(QStringLiteral("Set"), {QVariant::fromValue(relays)}, &message),
                        message);
    }
    if (command == QLatin1String("off"))
        return exitFor(window.call(QStringLiteral("AllOff"), {}, &message), message);
    if (command == QLatin1String("toggle"))
        return exitFor(window.call(QStringLiteral("Toggle"), {relayName(request.relay)}, &message), message);
    if (command == QLatin1String("pulse"))
        return answered(window, request,
                        window.call(QStringLiteral("Pulse"), {relayName(request.relay), uint(request.milliseconds)},
                                    &message), message);
    if (command == QLatin1String("device")) {
        const WindowLink::Result result = window.call(
            QStringLiteral("ChooseDevice"), {QStringLiteral("COM%1").arg(request.com), request.device}, &message);
        // The window keeps a device that is not plugged in yet and takes it
        // when it appears: the only choice for the COM in use it answers
        // done with its port closed. A set-up script goes on; its user is told.
        if (result == WindowLink::Done) {
            const QVariantMap now = window.properties();
            if (comNumber(now.value(QStringLiteral("Com")).toString()) == request.com && !holdsPort(now))
                printError(Text::tr("%1 is not plugged in yet: COM%2 stays on it, and the window takes it as soon "
                                    "as it appears")
                               .arg(now.value(QStringLiteral("Device")).toString(), QString::number(request.com)));
        }
        return exitFor(result, message);
    }
    return exitFor(window.call(QStringLiteral("ChoosePort"), {QStringLiteral("COM%1").arg(request.com)}, &message),
                   message);
}
