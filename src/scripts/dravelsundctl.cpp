// SPDX-License-Identifier: MIT
// dravelsundctl: the relays of a running Dravelsund window, from scripts.
// The line holds only while a process keeps the port open, and the window
// holds it exclusively: so a script goes through the window, which takes its
// requests as presses.
#include "DeviceName.h"
#include "Journal.h"
#include "ScriptInterface.h"
#include "WindowLink.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLocale>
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
  watch                    the whole state, then again at every change, one
                           line each, until interrupted or the window ends

Relays are Re1, Re2 and Re3, or 1, 2 and 3, in any case; values on, off,
1 and 0.

Options:
  --com COMn   the window whose port is that COM (the one that holds it open,
               where two windows are on it)
  --pid PID    the window of that process
  --json       the state as JSON, one object per line
  --help       this text
  --version    the version

Exit status: 0 done, 1 another error, 2 wrong usage (nothing was sent, or
several windows and none chosen), 3 no window running, 4 the relays cannot
be reached (the window's status on standard error), 5 no session bus to
find windows on (say what to set). The command never starts a window.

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
        switch (fault) {
        case DurationFault::None:
            return {};
        case DurationFault::NoUnit:
            return Text::tr("the duration %1 has no unit: %2ms, %2s, %2m or %2h").arg(quoted(duration), duration);
        case DurationFault::NotWhole:
            return Text::tr("the duration %1 is no whole number of milliseconds").arg(quoted(duration));
        case DurationFault::OutOfRange:
            return Text::tr("the duration %1 is not from 1 ms to 24 h").arg(quoted(duration));
        case DurationFault::NotDuration:
            break;
        }
        return Text::tr("%1 is no duration: such as 500ms, 1.5s, 2m or 1h").arg(quoted(duration));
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

// The state as a script reads it: the relays true or false, the rest as
// plain text. A status may name a process, whose name anyone sets: no
// control character of it (C1 included) reaches the output.
QJsonObject jsonOf(const QVariantMap &properties, qint64 pid = 0)
{
    QJsonObject object;
    if (pid > 0)
        object.insert(QStringLiteral("pid"), pid);
    for (const char *key : keys) {
        const QVariant value = properties.value(QLatin1String(key));
        if (value.metaType() == QMetaType::fromType<bool>())
            object.insert(keyOf(QLatin1String(key)), value.toBool());
        else
            object.insert(keyOf(QLatin1String(key)), plainText(value.toString()));
    }
    return object;
}

QString keyValue(const QString &key, const QJsonValue &value)
{
    if (value.isBool())
        return key + (value.toBool() ? QStringLiteral("=on") : QStringLiteral("=off"));
    if (value.isDouble())
        return key + QLatin1Char('=') + QString::number(value.toInteger());
    return key + QLatin1Char('=') + value.toString();
}

QString jsonLine(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) + u'\n';
}

// `status`: one key=value per line.
void printStatus(const QVariantMap &properties, bool json)
{
    const QJsonObject object = jsonOf(properties);
    if (json)
        return printOut(jsonLine(object));
    QString lines;
    for (const char *key : keys)
        lines += keyValue(keyOf(QLatin1String(key)), object.value(keyOf(QLatin1String(key)))) + u'\n';
    printOut(lines);
}

// `watch` and `list`: a whole state on one line, its key=value pairs parted
// by tabs, which no value holds.
void printState(const QVariantMap &properties, bool json, qint64 pid = 0)
{
    const QJsonObject object = jsonOf(properties, pid);
    if (json)
        return printOut(jsonLine(object));
    QStringList pairs;
    if (pid > 0)
        pairs << keyValue(QStringLiteral("pid"), object.value(QLatin1String("pid")));
    for (const char *key : keys)
        pairs << keyValue(keyOf(QLatin1String(key)), object.value(keyOf(QLatin1String(key))));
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
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption comOption(QStringLiteral("com"), {}, QStringLiteral("COM"));
    const QCommandLineOption pidOption(QStringLiteral("pid"), {}, QStringLiteral("PID"));
    const QCommandLineOption jsonOption(QStringLiteral("json"));
    const QCommandLineOption helpOption(QStringList {QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption versionOption(QStringLiteral("version"));
    const QList<QCommandLineOption> options {comOption, pidOption, jsonOption, helpOption, versionOption};
    parser.addOptions(options);
    if (!parser.parse(app.arguments()))
        return usageError(optionError(parser, app.arguments(), options));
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
    Request request;
    if (const QStringList words = parser.positionalArguments(); !words.isEmpty()) {
        if (const QString wrong = parse(words.first(), words.mid(1), request); !wrong.isEmpty())
            return usageError(wrong);
    }
    const QString &command = request.command;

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
            printState(states.at(i), json, windows.at(i).pid());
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
        printStatus(state, json);
        return Success;
    }
    if (command == QLatin1String("watch")) {
        window.watch([json](const QVariantMap &state) { printState(state, json); });
        // The last line says so on stdout, for a script that reads only that.
        printOut(json ? QStringLiteral("{\"window\":\"closed\"}\n") : QStringLiteral("window=closed\n"));
        printError(Text::tr("the window has closed"));
        return NotRunning;
    }
    if (command == QLatin1String("set") || command == QLatin1String("on")
        || (command == QLatin1String("off") && request.relays != decltype(request.relays) {})) {
        QMap<QString, bool> relays;
        for (int relay = 0; relay < 3; ++relay) {
            if (request.relays[relay])
                relays.insert(relayName(relay), *request.relays[relay]);
        }
        return exitFor(window.call(QStringLiteral("Set"), {QVariant::fromValue(relays)}, &message), message);
    }
    if (command == QLatin1String("off"))
        return exitFor(window.call(QStringLiteral("AllOff"), {}, &message), message);
    if (command == QLatin1String("toggle"))
        return exitFor(window.call(QStringLiteral("Toggle"), {relayName(request.relay)}, &message), message);
    if (command == QLatin1String("pulse"))
        return exitFor(window.call(QStringLiteral("Pulse"), {relayName(request.relay), uint(request.milliseconds)},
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
