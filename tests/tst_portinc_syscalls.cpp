// The serial-line operations seen from outside: portinc_driver runs under
// strace, and each operation's modem-control and break requests are compared
// with what it must issue, descriptor by descriptor. A pseudo-terminal answers
// modem-control requests with ENOTTY; the request is what counts here.
#include "Pty.h"

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

namespace {

struct Trace
{
    QStringList requests;   // "<op>: COMn REQUEST [ARG]"
    QStringList otherCalls; // "<op>: syscall" for every other call an op made
    QByteArray stdoutText;
    QByteArray stderrText;
    QStringList portOpens;  // devices opened outside the lists below
};

} // namespace

class PortincSyscallTest : public QObject
{
    Q_OBJECT

    Pty com1, com2;
    QTemporaryDir scratch;

    // Runs the driver under strace and groups its system calls by operation.
    Trace run(const QStringList &ops)
    {
        Trace t;
        const QString log = scratch.filePath("strace.log");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DRAVELSUND_COM1", com1.slave());
        env.insert("DRAVELSUND_COM2", com2.slave());
        env.insert("DRAVELSUND_COM3", scratch.filePath("missing"));
        // LeakSanitizer cannot work under ptrace; the in-process tests cover leaks.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":detect_leaks=0");
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(STRACE, QStringList{"-f", "-qq", "-o", log, DRIVER} + ops);
        const bool finished = p.waitForFinished(30000);
        t.stdoutText = p.readAllStandardOutput();
        t.stderrText = p.readAllStandardError();
        if (!finished || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            qWarning("driver under strace failed (exit %d): %s", p.exitCode(), t.stderrText.constData());
            return t;
        }

        const QHash<QString, QString> names{{com1.slave(), "COM1"}, {com2.slave(), "COM2"}};
        QHash<QString, QString> fdPath;  // open descriptors on our devices
        QString op;
        static const QRegularExpression callRe("^\\d+\\s+(\\w+)\\((.*)\\)\\s+= (-?\\d+|\\?)");
        static const QRegularExpression markerRe("^write\\(1, \"@([^\\\\\"]*)\\\\n\"");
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
            const auto marker = markerRe.match(call + "(" + m.captured(2) + ")");
            if (marker.hasMatch()) {
                op = marker.captured(1);
                continue;
            }
            if (call == "write" && args.value(0) == "1")
                continue;  // the driver's own report of OPENCOM's result
            if (call == "openat" && args.size() >= 2) {
                const QString path = args[1].mid(1, args[1].size() - 2);
                if (path.startsWith("/dev/tty") && !path.startsWith("/dev/pts"))
                    t.portOpens << path;
                if (names.contains(path) && result.toInt() >= 0)
                    fdPath[result] = names[path];
            } else if (call == "close") {
                fdPath.remove(args.value(0));
            }
            if (op.isEmpty() || op == "end")
                continue;
            static const QStringList lineRequests{"TIOCMBIS", "TIOCMBIC", "TIOCMSET", "TIOCSBRK", "TIOCCBRK"};
            if (call == "ioctl" && lineRequests.contains(args.value(1))) {
                const QString port = fdPath.value(args[0], "fd " + args[0]);
                t.requests << QStringList{op + ":", port, args.mid(1).join(' ')}.join(' ');
            } else {
                t.otherCalls << op + ": " + call;
            }
        }
        return t;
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
        QVERIFY2(t.stdoutText.endsWith("@end\n"), t.stdoutText.constData());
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
};

QTEST_GUILESS_MAIN(PortincSyscallTest)
#include "tst_portinc_syscalls.moc"
