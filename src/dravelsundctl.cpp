// SPDX-License-Identifier: MIT
// dravelsundctl: the relays of a running Dravelsund window, from scripts.
// The line holds only while a process keeps the port open, and the window
// holds it exclusively: so a script goes through the window, which takes its
// requests as presses.
#include "Journal.h"
#include "ScriptInterface.h"
#include "WindowLink.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <array>
#include <optional>

using namespace ScriptInterface;

namespace {

const char usage[] = R"(Upotreba: dravelsundctl [--com COM1|COM2] [--json] [NAREDBA]

Releji prozora Dravelsund koji radi, iz skripti. Zahtev skripte je pritisak
na relej: indikator se menja, a linija ga prati.

Naredbe:
  status                   releji, port, uređaj i status, jedan ključ=vrednost
                           po redu (podrazumevana naredba)
  set RELEJ=on|off...      više releja u jednom koraku: set Re1=on Re3=off
  on RELEJ...              uključuje releje
  off [RELEJ...]           isključuje releje; bez releja sve, redom TXD, DTR, RTS
  toggle RELEJ             prebacuje relej
  pulse RELEJ TRAJANJE     uključuje relej i isključuje ga posle trajanja:
                           500ms, 2s, 1m, 1h (od 1 ms do 24 h)
  port COM1|COM2           bira port
  watch                    jedan red za svaku promenu, do prekida

Releji su Re1, Re2 i Re3, ili 1, 2 i 3, velikim ili malim slovima; vrednosti
on, off, 1 i 0.

Opcije:
  --com COMn   prozor na tom portu, kada ih radi više
  --json       stanje i promene u JSON-u
  --help       ovo uputstvo
  --version    verzija

Izlazni kodovi: 0 uspeh, 1 druga greška, 2 pogrešna upotreba (ništa nije
poslato), 3 prozor ne radi, 4 releji se ne mogu dosegnuti (status prozora na
standardnoj grešci). Naredba nikada ne pokreće prozor.
)";

enum Exit { Success = 0, Failure = 1, UsageError = 2, NotRunning = 3, Unreachable = 4 };

void printError(const QString &text)
{
    printLine(QStringLiteral("dravelsundctl: ") + text);
}

int usageError(const QString &text)
{
    printError(text);
    printLine(QStringLiteral("Uputstvo: dravelsundctl --help"));
    return UsageError;
}

// One request, as the command line gives it.
struct Request
{
    QString command = QStringLiteral("status");
    std::array<std::optional<bool>, 3> relays;  // set, on, off
    int relay = -1;                             // toggle, pulse
    qint64 milliseconds = 0;                    // pulse
    int com = 0;                                // port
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

// The words after the command; gives the usage error's text, or empty.
QString parse(const QString &command, const QStringList &words, Request &request)
{
    request.command = command;
    const auto addRelay = [&](const QString &name, bool on) -> QString {
        const int relay = relayNumber(name);
        if (relay < 0)
            return unknownRelayText(name);
        if (request.relays[relay])
            return QStringLiteral("relej „%1“ je naveden dvaput").arg(name);
        request.relays[relay] = on;
        return {};
    };
    const auto count = [&](qsizetype wanted) {
        return words.size() == wanted ? QString()
            : words.size() < wanted ? QStringLiteral("„%1“ traži još reči").arg(command)
                                    : QStringLiteral("suvišna reč „%1“").arg(words.at(wanted));
    };

    if (command == QLatin1String("status") || command == QLatin1String("watch"))
        return count(0);
    if (command == QLatin1String("set")) {
        if (words.isEmpty())
            return QStringLiteral("„set“ traži bar jedan RELEJ=on|off");
        for (const QString &word : words) {
            const qsizetype eq = word.indexOf(QLatin1Char('='));
            const std::optional<bool> on = eq < 0 ? std::nullopt : valueOf(word.mid(eq + 1));
            if (!on)
                return QStringLiteral("„%1“ nije RELEJ=on|off").arg(word);
            if (QString wrong = addRelay(word.left(eq), *on); !wrong.isEmpty())
                return wrong;
        }
        return {};
    }
    if (command == QLatin1String("on") || command == QLatin1String("off")) {
        if (words.isEmpty() && command == QLatin1String("on"))
            return QStringLiteral("„on“ traži bar jedan relej");
        for (const QString &word : words) {
            if (QString wrong = addRelay(word, command == QLatin1String("on")); !wrong.isEmpty())
                return wrong;
        }
        return {};
    }
    if (command == QLatin1String("toggle") || command == QLatin1String("pulse")) {
        if (QString wrong = count(command == QLatin1String("pulse") ? 2 : 1); !wrong.isEmpty())
            return wrong;
        request.relay = relayNumber(words.at(0));
        if (request.relay < 0)
            return unknownRelayText(words.at(0));
        if (command == QLatin1String("pulse")) {
            request.milliseconds = pulseMilliseconds(words.at(1));
            if (!request.milliseconds)
                return badDurationText(words.at(1));
        }
        return {};
    }
    if (command == QLatin1String("port")) {
        if (QString wrong = count(1); !wrong.isEmpty())
            return wrong;
        request.com = comNumber(words.at(0));
        return request.com ? QString() : unknownPortText(words.at(0));
    }
    return QStringLiteral("nepoznata naredba „%1“").arg(command);
}

QString relayName(int relay)
{
    return QStringLiteral("Re%1").arg(relay + 1);
}

// A property as a script reads it: the key and its value, on one line. The
// status may name a process, whose name anyone sets: nothing any line reader
// takes for a line's end (\r, U+2028 and the like) stays in it.
QString keyValue(const QString &property, const QVariant &value)
{
    if (property.startsWith(QLatin1String("Re")))
        return property + (value.toBool() ? QStringLiteral("=on") : QStringLiteral("=off"));
    QString text = value.toString();
    for (QChar &c : text) {
        const QChar::Category kind = c.category();
        if (kind == QChar::Other_Control || kind == QChar::Separator_Line || kind == QChar::Separator_Paragraph)
            c = QLatin1Char(' ');
    }
    return property.toLower() + QLatin1Char('=') + text;
}

QJsonObject jsonOf(const QVariantMap &properties)
{
    QJsonObject object;
    for (auto it = properties.cbegin(); it != properties.cend(); ++it) {
        const QString key = it.key().startsWith(QLatin1String("Re")) ? it.key() : it.key().toLower();
        object.insert(key, QJsonValue::fromVariant(it.value()));
    }
    return object;
}

void print(const QVariantMap &properties, bool json)
{
    if (json) {
        printOut(QString::fromUtf8(QJsonDocument(jsonOf(properties)).toJson(QJsonDocument::Compact)) + u'\n');
        return;
    }
    // The order a person reads them in.
    QString lines;
    for (const char *key : {"Re1", "Re2", "Re3", "Com", "Device", "Status"}) {
        if (properties.contains(QLatin1String(key)))
            lines += keyValue(QLatin1String(key), properties.value(QLatin1String(key))) + u'\n';
    }
    printOut(lines);
}

int exitFor(WindowLink::Result result, const QString &message)
{
    if (result != WindowLink::Done)
        printError(result == WindowLink::NotRunning ? QStringLiteral("prozor je u međuvremenu zatvoren") : message);
    return int(result);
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
    QStringList words = app.arguments().mid(1);
    bool json = false;
    int com = 0;
    for (qsizetype i = 0; i < words.size();) {
        const QString word = words.at(i);
        if (word == QLatin1String("--help") || word == QLatin1String("-h")) {
            printOut(QString::fromUtf8(usage));
            return Success;
        }
        if (word == QLatin1String("--version")) {
            printOut(QStringLiteral("dravelsundctl " DRAVELSUND_VERSION "\n"));
            return Success;
        }
        if (word == QLatin1String("--json")) {
            json = true;
            words.removeAt(i);
        } else if (word == QLatin1String("--com") || word.startsWith(QLatin1String("--com="))) {
            const QString value = word.contains(QLatin1Char('=')) ? word.section(QLatin1Char('='), 1)
                                                                   : words.value(i + 1);
            com = comNumber(value);
            if (!com)
                return usageError(value.isEmpty() ? QStringLiteral("„--com“ traži COM1 ili COM2") : unknownPortText(value));
            words.remove(i, word.contains(QLatin1Char('=')) ? 1 : 2);
        } else if (word.startsWith(QLatin1String("--"))) {
            return usageError(QStringLiteral("nepoznata opcija „%1“").arg(word));
        } else {
            ++i;
        }
    }
    Request request;
    if (!words.isEmpty()) {
        if (const QString wrong = parse(words.first(), words.mid(1), request); !wrong.isEmpty())
            return usageError(wrong);
    }

    // The window: the only one, or the one on the COM asked for. A window's
    // properties are read only where they are needed.
    QList<WindowLink> windows = WindowLink::windows();
    QStringList coms;
    QVariantMap state;
    const bool onlyOne = windows.size() == 1 && !com;
    for (qsizetype i = 0; !onlyOne && i < windows.size();) {
        const QVariantMap properties = windows.at(i).properties();
        const QString itsCom = properties.value(QStringLiteral("Com")).toString();
        if (properties.isEmpty() || (com && comNumber(itsCom) != com)) {
            windows.removeAt(i);
        } else {
            coms << itsCom;
            state = properties;
            ++i;
        }
    }
    if (windows.isEmpty()) {
        printError(com ? QStringLiteral("nijedan prozor Dravelsund ne radi na COM%1").arg(com)
                       : QStringLiteral("prozor Dravelsund ne radi. ") + WindowLink::howToStart());
        return NotRunning;
    }
    if (windows.size() > 1)
        return usageError(QStringLiteral("radi više prozora Dravelsund (%1): izaberite jedan sa --com")
                              .arg(coms.join(QStringLiteral(", "))));
    const WindowLink &window = windows.first();

    QString message;
    const QString &command = request.command;
    if (command == QLatin1String("status")) {
        WindowLink::Result result = WindowLink::Done;
        if (onlyOne)
            state = window.properties(&result, &message);
        if (result != WindowLink::Done)
            return exitFor(result, message);
        print(state, json);
        return Success;
    }
    if (command == QLatin1String("watch")) {
        const bool lasted = window.watch([json](const QVariantMap &changed) {
            if (json) {
                print(changed, true);
                return;
            }
            QString lines;
            for (auto it = changed.cbegin(); it != changed.cend(); ++it)
                lines += keyValue(it.key(), it.value()) + u'\n';
            printOut(lines);
        });
        if (!lasted)
            printError(QStringLiteral("prozor je zatvoren"));
        return lasted ? Success : NotRunning;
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
    return exitFor(window.call(QStringLiteral("ChoosePort"), {QStringLiteral("COM%1").arg(request.com)}, &message),
                   message);
}
