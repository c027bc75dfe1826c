// SPDX-License-Identifier: MIT
// dravelsund-mqtt: the relays of a running Dravelsund window on an MQTT
// broker, for Home Assistant and every other MQTT tool. It reaches the window
// as a script does, over the session bus, and never opens a port itself.
#include "Journal.h"
#include "MqttBridge.h"
#include "MqttConfig.h"
#include "SessionBus_unix.h"
#include "WindowLink.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>

#include <mosquitto.h>

#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

enum Exit { Success = 0, Failure = 1, ConfigError = 2 };

QString usage()
{
    return QStringLiteral(R"(Usage: dravelsund-mqtt [--config FILE]

The relays of the running Dravelsund window on an MQTT broker: Home Assistant
finds them by its MQTT discovery, and any MQTT tool uses their topics. It
reaches the window as dravelsundctl does, over the session bus, under the
same rules, and never opens a port itself. The user service
dravelsund-mqtt.service runs it beside the window's.

The configuration is read from %1
unless --config names another file; a password only from the file its
password_file names, which only its user may read.

Options:
  --config FILE  the configuration file, instead of the one above
  --help         this text
  --version      the version

See dravelsund-mqtt(1).
)")
        .arg(defaultMqttConfigPath());
}

// SIGTERM, SIGINT and SIGHUP, as a descriptor the event loop reads. Blocked
// before any thread starts, so that every thread leaves them to it; one the
// program was started with ignored (nohup) stays ignored.
int endSignals()
{
    sigset_t ends;
    sigemptyset(&ends);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction now {};
        if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
            sigaddset(&ends, signal);
    }
    pthread_sigmask(SIG_BLOCK, &ends, nullptr);
    return signalfd(-1, &ends, SFD_CLOEXEC | SFD_NONBLOCK);
}

// One bridge per board: a second beside it would carry out every command
// once more, and leave the availability at offline when it ends. The claim
// is a name on the session bus, which only this user's processes reach and
// which the bus lets go as the process ends, however it ends. Gives why the
// board is not this one's, or empty.
QString claimBoard(const QString &board)
{
    const QDBusConnection bus = QDBusConnection::connectToBus(sessionBusAddress(), QStringLiteral("dravelsund-mqtt"));
    QDBusConnectionInterface *names = bus.interface();
    if (!names)
        return QStringLiteral("no session bus: %1").arg(bus.lastError().message());
    const QString name = QStringLiteral("invalid.dravelsund.Mqtt.board_") + board;
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> claimed = names->registerService(
        name, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (!claimed.isValid())
        return QStringLiteral("cannot tell whether another bridge runs for board %1: %2").arg(board, claimed.error().message());
    if (claimed.value() == QDBusConnectionInterface::ServiceRegistered)
        return {};
    const QDBusReply<uint> pid = names->servicePid(name);
    return QStringLiteral("another dravelsund-mqtt runs for board %1 (PID %2), and two would carry out every command "
                          "twice: stop that one, or give this one another board in its configuration")
        .arg(board, pid.isValid() ? QString::number(pid.value()) : QStringLiteral("unknown"));
}

int fail(const QString &text, int status)
{
    printLine(QStringLiteral("dravelsund-mqtt: ") + text);
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    const int ends = endSignals();
    QCoreApplication app(argc, argv);

    // The options as the window's and dravelsundctl's are: its own help text.
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption configOption(QStringLiteral("config"), {}, QStringLiteral("FILE"));
    const QCommandLineOption helpOption(QStringList {QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption versionOption(QStringLiteral("version"));
    parser.addOptions({configOption, helpOption, versionOption});
    if (!parser.parse(app.arguments()))
        return fail(parser.errorText() + QStringLiteral(" (see --help)"), ConfigError);
    if (parser.isSet(helpOption)) {
        printOut(usage());
        return Success;
    }
    if (parser.isSet(versionOption)) {
        printOut(QStringLiteral("dravelsund-mqtt " DRAVELSUND_VERSION "\n"));
        return Success;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument \"%1\" (see --help)").arg(plainText(parser.positionalArguments().first())),
                    ConfigError);

    const QString path = parser.isSet(configOption) ? parser.value(configOption) : defaultMqttConfigPath();
    if (parser.isSet(configOption) && !QFileInfo::exists(path))
        return fail(QStringLiteral("%1: no such file").arg(path), ConfigError);
    QString why;
    QStringList unknown;
    const std::optional<MqttConfig> config = readMqttConfig(path, &why, &unknown);
    if (!config)
        return fail(why, ConfigError);
    for (const QString &key : unknown) {
        printLine(QStringLiteral("dravelsund-mqtt: %1: unknown key %2 ignored%3").arg(path, plainText(key),
                  key.endsWith(QLatin1String("password")) ? QStringLiteral(" (a password is read only from the file "
                                                                           "that password_file names)")
                                                          : QString()));
    }

    // Without the user's session bus no window can ever be found: said, and
    // a failure (the user unit tries again), not a bridge that waits for good.
    WindowLink::Result found = WindowLink::Done;
    QString noBus;
    WindowLink::windows(&found, &noBus);
    if (found == WindowLink::NoBus)
        return fail(noBus, Failure);
    if (const QString taken = claimBoard(config->board); !taken.isEmpty())
        return fail(taken, Failure);

    mosquitto_lib_init();
    int status = Success;
    {
        MqttBridge bridge(*config);
        QObject::connect(&bridge, &MqttBridge::stopped, &app, &QCoreApplication::quit);
        QSocketNotifier endNotifier(ends, QSocketNotifier::Read);
        QObject::connect(&endNotifier, &QSocketNotifier::activated, &app, [&] {
            signalfd_siginfo info {};
            while (::read(ends, &info, sizeof info) == sizeof info) {
            }
            endNotifier.setEnabled(false);
            bridge.stop();
            // A broker that takes no goodbye keeps no one waiting: the will says offline.
            QTimer::singleShot(3000, &app, &QCoreApplication::quit);
        });
        why = bridge.start();
        status = why.isEmpty() ? app.exec() : fail(why, ConfigError);
    }
    mosquitto_lib_cleanup();
    return status;
}
