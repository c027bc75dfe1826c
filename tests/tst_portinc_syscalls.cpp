// The serial-line operations seen from outside: portinc_driver runs under
// strace, and each operation's modem-control and break requests are compared
// with what it must issue, descriptor by descriptor. A pseudo-terminal answers
// modem-control requests with ENOTTY; the request is what counts here.
#include "Pty.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <csignal>
#include <functional>

namespace {

struct Trace
{
    QStringList requests;   // "<op>: COMn REQUEST [ARG]"
    QStringList otherCalls; // "<op>: syscall" for every other call an op made
    QByteArray stdoutText;
    QByteArray stderrText;
    QStringList portOpens;  // serial ports other than pseudo-terminals opened
    QStringList printed;    // writes to stdout or stderr but the driver's own
    bool exitOk = false;
};

} // namespace

class PortincSyscallTest : public QObject
{
    Q_OBJECT

    Pty com1, com2;
    QTemporaryDir scratch;

    // Runs `command` under strace with COM1..COM3 mapped to test devices, and
    // groups the system calls by the driver's operation markers. `onPause`
    // runs at each "pause" operation; `onRunning`, when given, runs once the
    // start sequence has cleared DTR (for the program, which has no markers).
    Trace run(const QStringList &command, const QString &com1Device, const std::function<void(int)> &onPause = {},
              const std::function<void(qint64)> &onRunning = {})
    {
        Trace t;
        const QString log = scratch.filePath("strace.log");
        QFile::remove(log);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DRAVELSUND_COM1", com1Device);
        env.insert("DRAVELSUND_COM2", com2.slave());
        env.insert("DRAVELSUND_COM3", scratch.filePath("missing"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("XDG_RUNTIME_DIR");  // provokes a Qt warning the program must not print
        // LeakSanitizer cannot work under ptrace; the in-process tests cover leaks.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(STRACE, QStringList{"-f", "-qq", "-o", log} + command);
        QElapsedTimer timer;
        timer.start();
        int pauses = 0;
        bool running = false;
        while (p.state() != QProcess::NotRunning && timer.elapsed() < 60000) {
            p.waitForReadyRead(50);
            t.stdoutText += p.readAllStandardOutput();
            for (; onPause && t.stdoutText.count("@pause\n") > pauses; ++pauses) {
                onPause(pauses);
                p.write("\n");
            }
            if (onRunning && !running) {
                QFile f(log);
                if (f.open(QIODevice::ReadOnly) && f.readAll().contains("TIOCMBIC, [TIOCM_DTR]")) {
                    running = true;
                    QTest::qWait(300);  // the window is being shown
                    f.seek(0);
                    onRunning(f.readLine().split(' ').value(0).toLongLong());
                }
            }
        }
        p.waitForFinished(1000);
        t.stdoutText += p.readAllStandardOutput();
        t.stderrText = p.readAllStandardError();
        t.exitOk = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (!t.exitOk)
            qWarning("under strace: exit %d: %s", p.exitCode(), t.stderrText.constData());

        const QHash<QString, QString> names{{com1Device, "COM1"}, {com2.slave(), "COM2"}};
        QHash<QString, QString> fdPath;  // open descriptors on our devices
        QString op;
        static const QRegularExpression callRe("^\\d+\\s+(\\w+)\\((.*)\\)\\s+= (-?\\d+|\\?)");
        static const QRegularExpression markerRe("^\"@(.*)\\\\n\"$");
        QFile f(log);
        if (!f.open(QIODevice::ReadOnly))
            return t;
        for (const QString &line : QString::fromUtf8(f.readAll()).split('\n')) {
            const auto m = callRe.match(line);
            if (!m.hasMatch())
                continue;
            const QString call = m.captured(1);
            const QStringList args = m.captured(2).split(", ");
            const QString result = m.captured(3);
            if (call == "write" && (args.value(0) == "1" || args.value(0) == "2")) {
                // On stdout the driver writes its markers and OPENCOM's results;
                // anything else on stdout or stderr is printed output.
                const auto marker = markerRe.match(args.value(1));
                if (args.value(0) == "1" && marker.hasMatch())
                    op = marker.captured(1);
                else if (args.value(0) == "2" || command.first() != QLatin1String(DRIVER))
                    t.printed << line;
                continue;
            }
            if (call == "openat" && args.size() >= 2) {
                const QString path = args[1].mid(1, args[1].size() - 2);
                if (path.startsWith("/dev/tty") && !path.startsWith("/dev/pts"))
                    t.portOpens << path;
                if (names.contains(path) && result.toInt() >= 0)
                    fdPath[result] = names[path];
            } else if (call == "close") {
                fdPath.remove(args.value(0));
            }
            if (op == "end")
                continue;
            static const QStringList lineRequests{"TIOCMBIS", "TIOCMBIC", "TIOCMSET", "TIOCSBRK", "TIOCCBRK"};
            if (call == "ioctl" && lineRequests.contains(args.value(1))) {
                const QString port = fdPath.value(args[0], "fd " + args[0]);
                t.requests << QStringList{op + ":", port, args.mid(1).join(' ')}.join(' ');
            } else if (!op.isEmpty()) {
                t.otherCalls << op + ": " + call;
            }
        }
        return t;
    }

    Trace run(const QStringList &ops, const std::function<void(int)> &onPause = {})
    {
        return run(QStringList{DRIVER} + ops, com1.slave(), onPause);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(STRACE).isExecutable(), "strace is needed for this test: " STRACE);
        QVERIFY(com1.isValid() && com2.isValid() && scratch.isValid());
    }

    void lineRequests_data()
    {
        QTest::addColumn<QStringList>("ops");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("each line, both ways")
            << QStringList{"open=COM1:1200,N,8,1", "rts=1", "txd=1", "dtr=1", "rts=0", "txd=0", "dtr=0"}
            << QStringList{"rts=1: COM1 TIOCMBIS [TIOCM_RTS]", "txd=1: COM1 TIOCSBRK",
                           "dtr=1: COM1 TIOCMBIS [TIOCM_DTR]", "rts=0: COM1 TIOCMBIC [TIOCM_RTS]",
                           "txd=0: COM1 TIOCCBRK", "dtr=0: COM1 TIOCMBIC [TIOCM_DTR]"};

        QTest::newRow("port change clears the old port, then works on the new")
            << QStringList{"open=COM1:1200,N,8,1", "rts=1", "open=COM2:1200,N,8,1", "dtr=1"}
            << QStringList{"rts=1: COM1 TIOCMBIS [TIOCM_RTS]",
                           "open=COM2:1200,N,8,1: COM1 TIOCMBIC [TIOCM_RTS]",
                           "open=COM2:1200,N,8,1: COM1 TIOCCBRK",
                           "open=COM2:1200,N,8,1: COM1 TIOCMBIC [TIOCM_DTR]",
                           "dtr=1: COM2 TIOCMBIS [TIOCM_DTR]"};

        QTest::newRow("failed open leaves no port")
            << QStringList{"open=COM1:1200,N,8,1", "txd=1", "open=COM3:1200,N,8,1", "txd=1", "rts=1"}
            << QStringList{"txd=1: COM1 TIOCSBRK",
                           "open=COM3:1200,N,8,1: COM1 TIOCMBIC [TIOCM_RTS]",
                           "open=COM3:1200,N,8,1: COM1 TIOCCBRK",
                           "open=COM3:1200,N,8,1: COM1 TIOCMBIC [TIOCM_DTR]"};

        QTest::newRow("malformed text opens nothing")
            << QStringList{"open=COM1:1200,N,8", "rts=1", "txd=1", "dtr=1"} << QStringList{};
    }
    void lineRequests()
    {
        QFETCH(QStringList, ops);
        QFETCH(QStringList, expected);
        const Trace t = run(ops);
        QVERIFY(t.exitOk);
        QVERIFY2(t.stdoutText.endsWith("@end\n"), t.stdoutText.constData());
        QCOMPARE(t.printed, QStringList());
        QCOMPARE(t.requests, expected);
        QCOMPARE(t.stderrText, QByteArray());
        QCOMPARE(t.portOpens, QStringList());
    }

    // Without an open port a line call makes no system call at all.
    void noPort_noSystemCalls()
    {
        const Trace t = run({"open=COM3:1200,N,8,1", "rts=1", "txd=1", "dtr=0"});
        QVERIFY(t.stdoutText.contains("=0\n"));
        for (const QString &call : t.otherCalls)
            QVERIFY2(call.startsWith("open="), qPrintable(call));
    }

    void openResults()
    {
        const Trace t = run({"open=COM1:1200,N,8,1", "open=COM3:1200,N,8,1", "open=COM2:1200,E,7,2",
                             "open=COM2:1200,N,8"});
        QCOMPARE(t.stdoutText, QByteArray("@open=COM1:1200,N,8,1\n=1\n@open=COM3:1200,N,8,1\n=0\n"
                                          "@open=COM2:1200,E,7,2\n=1\n@open=COM2:1200,N,8\n=0\n@end\n"));
        QCOMPARE(t.stderrText, QByteArray());
    }

    // A USB adapter unplugged and plugged back, played by a pseudo-terminal
    // that is hung up and a symlink that is then pointed at a fresh one.
    void vanishedDevice_isTakenBackWithItsLines()
    {
        const QString link = scratch.filePath("com1-link");
        auto first = std::make_unique<Pty>();
        Pty second;
        QVERIFY(first->isValid() && second.isValid());
        QFile::remove(link);
        QVERIFY(QFile::link(first->slave(), link));

        const Trace t = run(QStringList{DRIVER, "open=COM1:1200,N,8,1", "rts=1", "dtr=1", "pause", "txd=1",
                                        "rts=0", "pause", "dtr=0"},
                            link, [&](int pause) {
                                if (pause == 0) {
                                    first.reset();  // unplugged
                                } else {
                                    QFile::remove(link);  // plugged back
                                    QVERIFY(QFile::link(second.slave(), link));
                                }
                            });
        QVERIFY(t.exitOk);
        QCOMPARE(t.printed, QStringList());
        QCOMPARE(t.requests,
                 QStringList({"rts=1: COM1 TIOCMBIS [TIOCM_RTS]", "dtr=1: COM1 TIOCMBIS [TIOCM_DTR]",
                              "txd=1: COM1 TIOCSBRK",  // fails: the device is gone
                              // back: the last values first (RTS 0, TXD 1, DTR 1), then the new one
                              "dtr=0: COM1 TIOCMBIC [TIOCM_RTS]", "dtr=0: COM1 TIOCSBRK",
                              "dtr=0: COM1 TIOCMBIS [TIOCM_DTR]", "dtr=0: COM1 TIOCMBIC [TIOCM_DTR]"}));
    }

    // A kill, Ctrl+C or the end of the session closes the window the normal
    // way: the exit sequence runs and the program exits 0, silently.
    void exitSignals_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void exitSignals()
    {
        QFETCH(int, signal);
        const Trace t = run(QStringList{PROGRAM}, com1.slave(), {},
                            [&](qint64 pid) { QCOMPARE(::kill(pid_t(pid), signal), 0); });
        QVERIFY(t.exitOk);
        QCOMPARE(t.stdoutText + t.stderrText, QByteArray());
        QCOMPARE(t.printed, QStringList());
        QCOMPARE(t.portOpens, QStringList());
        QCOMPARE(t.requests, QStringList({": COM1 TIOCMBIC [TIOCM_RTS]", ": COM1 TIOCCBRK",
                                          ": COM1 TIOCMBIC [TIOCM_DTR]",  // start
                                          ": COM1 TIOCCBRK", ": COM1 TIOCMBIC [TIOCM_DTR]",
                                          ": COM1 TIOCMBIC [TIOCM_RTS]"}));  // exit
    }
};

QTEST_GUILESS_MAIN(PortincSyscallTest)
#include "tst_portinc_syscalls.moc"
