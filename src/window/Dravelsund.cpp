// SPDX-License-Identifier: MIT
#include "ExitSignals.h"
#include "Journal.h"
#include "Prog01.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QRegularExpression>
#include <QtWidgets/QApplication>

#include <cstdlib>

namespace {

const char usage[] = R"(Usage: Dravelsund [Qt's options, such as -platform offscreen]

One window, "Dravelsund interfejs", switches the three relays of a relay board
on the serial port COM1 or COM2: Re1 follows RTS, Re2 TXD held as a break,
Re3 DTR. Once the window is shown, COM1 is opened and every line goes to 0.
The window's texts are Serbian. Scripts reach a running window with
dravelsundctl (dravelsundctl --help).

Environment:
  DRAVELSUND_COM1, DRAVELSUND_COM2   the device each COM stands for
  QT_QPA_PLATFORM=offscreen          no display at all, for scripts

Options:
  --help       this text
  --version    the version

See Dravelsund(1).
)";

// While QApplication starts its platform: the platforms that could not
// start, as Qt names them.
bool startingPlatform = false;
QStringList failedPlatforms;

// Qt's notes about its environment are not printed: the program is started
// from desktops and sessions whose journal should hold only its own line
// for each port it cannot reach. A fatal one is: Qt aborts after it. One
// while the platform starts means the window cannot be shown (no display,
// as over ssh, or a unit without the offscreen platform): said in one line,
// exit 1. No port is open yet, as none is before the first frame.
void onMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtFatalMsg) {
        static const QRegularExpression plugin(QStringLiteral("platform plugin \"([^\"]+)\""));
        if (const QRegularExpressionMatch m = plugin.match(message); startingPlatform && m.hasMatch())
            failedPlatforms << QStringLiteral("„%1“").arg(plainText(m.captured(1)));
        return;
    }
    if (!startingPlatform) {
        printLine(QStringLiteral("Dravelsund: ") + plainText(message));
        return;
    }
    printLine(QStringLiteral("Dravelsund: prozor ne može da se prikaže, nema ekrana%1 (DISPLAY, WAYLAND_DISPLAY). "
                             "Bez ekrana: QT_QPA_PLATFORM=offscreen Dravelsund, ili systemctl --user start dravelsund")
                  .arg(failedPlatforms.isEmpty() ? QString()
                                                 : QStringLiteral(": Qt-ova platforma %1 ne može da se pokrene")
                                                       .arg(failedPlatforms.join(QStringLiteral(", ")))));
    std::_Exit(1);
}

} // namespace

int main(int argc, char *argv[])
{
    qInstallMessageHandler(onMessage);
    // --help and --version before anything else: no display is needed for
    // them, and no port is opened. Qt's own options are not known yet here.
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList {QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringLiteral("version"));
    parser.addOptions({help, version});
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    parser.parse(arguments);
    if (parser.isSet(help) || parser.isSet(version)) {
        printOut(parser.isSet(help) ? QString::fromUtf8(usage) : QStringLiteral("Dravelsund " DRAVELSUND_VERSION "\n"));
        return 0;
    }

    startingPlatform = true;
    QApplication app(argc, argv);
    startingPlatform = false;
    // What Qt did not take is refused, before the window opens a port.
    if (!parser.parse(QApplication::arguments()) || !parser.positionalArguments().isEmpty()) {
        const QStringList extra = parser.positionalArguments();
        printLine(QStringLiteral("Dravelsund: ")
                  + plainText(extra.isEmpty() ? parser.errorText()
                                              : QStringLiteral("unexpected argument '%1'.").arg(extra.first()))
                  + QStringLiteral(" Help: Dravelsund --help"));
        return 2;
    }
    QApplication::setPalette(TForm1::buttonFacePalette());
    releaseLinesOnFatalSignals();
    TForm1 Form1;
    closeOnExitSignals(&Form1);
    Form1.show();
    return app.exec();
}
