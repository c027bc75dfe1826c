// SPDX-License-Identifier: MIT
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
#include <cstring>
#include <functional>
#include <pwd.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>

namespace {

struct Trace
{
    QStringList requests;   // "[<op>: ]COMn REQUEST [ARG]"
    QStringList opens;      // "[<op>: ]COMn" for each successful open of a port
    QStringList afterOpen;  // for each open, the opening thread's next call: "COMn REQUEST [ARG]"
                            // or "call(args)"
    QStringList otherCalls; // "<op>: syscall" for every other call an op made
    QByteArray stdoutText;
    QByteArray stderrText;
    QStringList portOpens;  // serial ports other than pseudo-terminals opened
    QStringList printed;    // writes to stdout or stderr but the driver's own
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    int exitCode = -1;      // the signal's number after a crash
    bool exitOk = false;
};

// HUPCL and CRTSCTS as the port has them.
tcflag_t hangUpAndFlowControl(const Pty &pty)
{
    termios attrs {};
    return ::tcgetattr(pty.master(), &attrs) == 0 ? attrs.c_cflag & (HUPCL | CRTSCTS) : tcflag_t(~0u);
}

// Whether the terminal is still marked exclusive: a normal user's open fails,
// root's goes through and can ask.
bool isExclusive(const Pty &pty)
{
    const int fd = ::open(QFile::encodeName(pty.slave()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno == EBUSY;
    int exclusive = 0;
    ::ioctl(fd, TIOCGEXCL, &exclusive);
    ::close(fd);
    return exclusive != 0;
}

// For a child that is meant to crash.
void withoutCoreDumps()
{
    const rlimit none {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs `program` with `args`, waits up to `ms` and gives its standard output.
QByteArray output(const QString &program, const QStringList &args, const QString &display, int ms = 20000)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(ms))
        p.kill();
    p.waitForFinished(1000);
    return p.readAllStandardOutput().trimmed();
}

// What opening a port issues first, on the one descriptor the port is ever
// opened with: DTR and RTS lowered.
QStringList lowered(const QString &op, const QString &port)
{
    return {(op.isEmpty() ? QString() : op + ": ") + port + " TIOCMBIC [TIOCM_DTR|TIOCM_RTS]"};
}

// What must follow each open, as the opening thread's very next call:
// nothing else, not even a look at the lock or the settings, comes first.
QStringList loweringAfter(const QStringList &opens)
{
    QStringList expected;
    for (const QString &open : opens)
        expected << open.section(": ", -1) + " TIOCMBIC [TIOCM_DTR|TIOCM_RTS]";
    return expected;
}

} // namespace

class PortincSyscallTest : public QObject
{
    Q_OBJECT

    Pty com1, com2;
    QTemporaryDir scratch;

    QProcessEnvironment environment(const QString &com1Device)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DRAVELSUND_COM1", com1Device);
        env.insert("DRAVELSUND_COM2", com2.slave());
        env.insert("DRAVELSUND_COM3", scratch.filePath("missing"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_HOME", scratch.filePath("config"));
        // No session bus: where dbus-x11 is installed, one would be started
        // for the program under X, outlive it, and keep strace -f waiting.
        env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        // Nor a system bus: the program says once that there is no login manager.
        env.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system-bus");
        env.remove("XDG_RUNTIME_DIR");  // provokes a Qt warning the program must not print
        // LeakSanitizer cannot work under ptrace; the in-process tests cover
        // leaks. The program's own fatal-signal handler hands a signal back to
        // what was there before it: here, as in a normal build, the system.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS")
                                       + ":detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0");
        return env;
    }

    // Groups the system calls in strace's `log` by the driver's operation
    // markers (the program has none), naming descriptors by the port they
    // are open on.
    void readTrace(Trace &t, const QString &log, const QString &com1Device, bool driver)
    {
        const QHash<QString, QString> names{{com1Device, "COM1"}, {com2.slave(), "COM2"}};
        QHash<QString, QString> fdPath;  // open descriptors on our devices
        QString op;
        static const QRegularExpression callRe("^\\d+\\s+(\\w+)\\((.*)\\)\\s+= (-?\\d+|\\?)");
        static const QRegularExpression markerRe("^\"@(.*)\\\\n\"$");
        QFile f(log);
        if (!f.open(QIODevice::ReadOnly))
            return;
        // A call that another thread interrupts is logged in two parts.
        static const QRegularExpression unfinishedRe("^(\\d+)\\s+(.*) <unfinished \\.\\.\\.>$");
        static const QRegularExpression resumedRe("^(\\d+)\\s+<\\.\\.\\. \\w+ resumed>(.*)$");
        QHash<QString, QString> unfinished;  // by thread
        QHash<QString, QPair<QString, QString>> justOpened;  // by thread: descriptor, port
        // The line guard (dravelsund-lineguard) has the port it guards as its
        // descriptor 3, the last one opened when it started.
        QHash<QString, QString> guards;  // by thread: the port it guards
        QString lastOpened;
        for (QString line : QString::fromUtf8(f.readAll()).split('\n')) {
            if (const auto u = unfinishedRe.match(line); u.hasMatch()) {
                unfinished[u.captured(1)] = line.chopped(QLatin1String(" <unfinished ...>").size());
                continue;
            }
            if (const auto r = resumedRe.match(line); r.hasMatch())
                line = unfinished.take(r.captured(1)) + r.captured(2);
            const auto m = callRe.match(line);
            if (!m.hasMatch())
                continue;
            const QString thread = line.section(' ', 0, 0);
            const QString call = m.captured(1);
            const QStringList args = m.captured(2).split(", ");
            const QString result = m.captured(3);
            static const QStringList lineRequests{"TIOCMBIS", "TIOCMBIC", "TIOCMSET", "TIOCSBRK", "TIOCCBRK"};
            if (const auto opened = justOpened.take(thread); !opened.first.isEmpty()) {
                const bool onDescriptor = call == "ioctl" && args.value(0) == opened.first;
                t.afterOpen << (onDescriptor ? opened.second + " " + args.mid(1).join(' ')
                                             : call + "(" + m.captured(2) + ")");
            }
            if (call == "write" && (args.value(0) == "1" || args.value(0) == "2")) {
                // On stdout the driver writes its markers and OPENCOM's results;
                // anything else on stdout or stderr is printed output.
                const auto marker = markerRe.match(args.value(1));
                if (args.value(0) == "1" && marker.hasMatch())
                    op = marker.captured(1);
                else if (args.value(0) == "2" || !driver)
                    t.printed << line;
                continue;
            }
            if (call == "execve" && args.value(0).endsWith("/dravelsund-lineguard\"")) {
                guards[thread] = lastOpened + " (guard)";
                continue;
            }
            if (call == "openat" && args.size() >= 2) {
                const QString path = args[1].mid(1, args[1].size() - 2);
                if (path.startsWith("/dev/tty") && !path.startsWith("/dev/pts"))
                    t.portOpens << path;
                if (names.contains(path) && result.toInt() >= 0) {
                    fdPath[result] = names[path];
                    lastOpened = names[path];
                    justOpened[thread] = {result, names[path]};
                    t.opens << (op.isEmpty() ? QString() : op + ": ") + names[path];
                }
            } else if (call == "close") {
                fdPath.remove(args.value(0));
            }
            if (call == "ioctl" && lineRequests.contains(args.value(1))) {
                const QString port = guards.contains(thread) && args[0] == "3" ? guards[thread]
                                                                                : fdPath.value(args[0], "fd " + args[0]);
                t.requests << (op.isEmpty() ? QString() : op + ": ") + port + " " + args.mid(1).join(' ');
            } else if (!op.isEmpty() && op != "end") {
                t.otherCalls << op + ": " + call;
            }
        }
    }

    void finish(Trace &t, QProcess &p)
    {
        p.waitForFinished(1000);
        t.stdoutText += p.readAllStandardOutput();
        t.stderrText = p.readAllStandardError();
        t.exitStatus = p.exitStatus();
        t.exitCode = p.exitCode();
        t.exitOk = t.exitStatus == QProcess::NormalExit && t.exitCode == 0;
    }

    // Runs the driver's `ops` under strace, COM1 on `com1Device`. `onPause`
    // runs at each "pause" operation.
    Trace run(const QStringList &ops, const QString &com1Device, const std::function<void(int)> &onPause = {})
    {
        Trace t;
        const QString log = scratch.filePath("strace.log");
        QFile::remove(log);
        QProcess p;
        p.setProcessEnvironment(environment(com1Device));
        p.setChildProcessModifier(withoutCoreDumps);
        p.start(STRACE, QStringList{"-f", "-qq", "-o", log, DRIVER} + ops);
        QElapsedTimer timer;
        timer.start();
        int pauses = 0;
        while (p.state() != QProcess::NotRunning && timer.elapsed() < 60000) {
            p.waitForReadyRead(50);
            t.stdoutText += p.readAllStandardOutput();
            for (; onPause && t.stdoutText.count("@pause\n") > pauses; ++pauses) {
                onPause(pauses);
                p.write("\n");
            }
        }
        finish(t, p);
        readTrace(t, log, com1Device, true);
        return t;
    }

    Trace run(const QStringList &ops, const std::function<void(int)> &onPause = {})
    {
        return run(ops, com1.slave(), onPause);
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
            << lowered("open=COM1:1200,N,8,1", "COM1") + QStringList{"rts=1: COM1 TIOCMBIS [TIOCM_RTS]", "txd=1: COM1 TIOCSBRK",
                           "dtr=1: COM1 TIOCMBIS [TIOCM_DTR]", "rts=0: COM1 TIOCMBIC [TIOCM_RTS]",
                           "txd=0: COM1 TIOCCBRK", "dtr=0: COM1 TIOCMBIC [TIOCM_DTR]"};

        QTest::newRow("port change clears the old port, then works on the new")
            << QStringList{"open=COM1:1200,N,8,1", "rts=1", "open=COM2:1200,N,8,1", "dtr=1"}
            << lowered("open=COM1:1200,N,8,1", "COM1") + QStringList{"rts=1: COM1 TIOCMBIS [TIOCM_RTS]",
                           "open=COM2:1200,N,8,1: COM1 TIOCMBIC [TIOCM_RTS]",
                           "open=COM2:1200,N,8,1: COM1 TIOCCBRK",
                           "open=COM2:1200,N,8,1: COM1 TIOCMBIC [TIOCM_DTR]"}
                + lowered("open=COM2:1200,N,8,1", "COM2") + QStringList{
                           "dtr=1: COM2 TIOCMBIS [TIOCM_DTR]",
                           // a line is still up when the process ends: the exit sequence
                           "end: COM2 TIOCCBRK", "end: COM2 TIOCMBIC [TIOCM_DTR]",
                           "end: COM2 TIOCMBIC [TIOCM_RTS]"};

        QTest::newRow("exit sequence written: nothing more at the end")
            << QStringList{"open=COM1:1200,N,8,1", "txd=1", "txd=0", "dtr=0", "rts=0"}
            << lowered("open=COM1:1200,N,8,1", "COM1") + QStringList{"txd=1: COM1 TIOCSBRK", "txd=0: COM1 TIOCCBRK", "dtr=0: COM1 TIOCMBIC [TIOCM_DTR]",
                           "rts=0: COM1 TIOCMBIC [TIOCM_RTS]"};

        QTest::newRow("failed open leaves no port")
            << QStringList{"open=COM1:1200,N,8,1", "txd=1", "open=COM3:1200,N,8,1", "txd=1", "rts=1"}
            << lowered("open=COM1:1200,N,8,1", "COM1") + QStringList{"txd=1: COM1 TIOCSBRK",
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
        QCOMPARE(t.afterOpen, loweringAfter(t.opens));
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

    // A port another program holds, as far as can be known without opening
    // it, is never opened. A TIOCEXCL holder shows only through an open,
    // which root may make: the lines it raises are lowered at once, and the
    // port is let go.
    void heldPort_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("viaLink");  // named by a link, as /dev/serial/by-id names a device
        QTest::newRow("flock") << "flock" << false;
        QTest::newRow("flock, named by a link") << "flock" << true;
        QTest::newRow("POSIX lock") << "posix" << false;
        QTest::newRow("lock file") << "lockfile" << false;
        QTest::newRow("lock file, named by a link") << "lockfile" << true;
        QTest::newRow("TIOCEXCL") << "excl" << false;
    }
    void heldPort()
    {
        QFETCH(QString, how);
        QFETCH(bool, viaLink);
        Pty port;
        QVERIFY(port.isValid());
        const int holder = ::open(QFile::encodeName(port.slave()).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(holder >= 0);
        const QString lockFile = "/var/lock/LCK.." + QFileInfo(port.slave()).fileName();
        const auto release = qScopeGuard([&] {
            if (how == "lockfile")
                QFile::remove(lockFile);
            ::ioctl(holder, TIOCNXCL);
            ::close(holder);
        });
        if (how == "flock") {
            QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
        } else if (how == "posix") {
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            QCOMPARE(::fcntl(holder, F_SETLK, &whole), 0);
        } else if (how == "excl") {
            QCOMPARE(::ioctl(holder, TIOCEXCL), 0);
        } else {
            const qint64 other = clearStaleLockFile(port);
            QVERIFY2(!other, qPrintable(QStringLiteral("%1 is held by PID %2, a live program").arg(lockFile).arg(other)));
            QFile f(lockFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::number(::getpid()).rightJustified(10, ' ') + "\n");
        }
        QString device = port.slave();
        if (viaLink) {
            device = scratch.filePath("by-id-link");
            QFile::remove(device);
            QVERIFY(QFile::link(port.slave(), device));
        }

        const Trace t = run({"open=COM1:1200,N,8,1", "rts=1", "dtr=1"}, device);
        QVERIFY(t.exitOk);
        QVERIFY(t.stdoutText.contains("=0\n"));
        if (how == "excl" && ::geteuid() == 0) {
            QCOMPARE(t.opens, QStringList{"open=COM1:1200,N,8,1: COM1"});
            QCOMPARE(t.requests, QStringList{"open=COM1:1200,N,8,1: COM1 TIOCMBIC [TIOCM_DTR|TIOCM_RTS]"});
            QCOMPARE(t.afterOpen, loweringAfter(t.opens));
        } else {
            // A normal user's open fails at TIOCEXCL before the driver acts.
            QCOMPARE(t.opens, QStringList());
            QCOMPARE(t.requests, QStringList());
        }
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
    // that is hung up and a symlink that is then pointed at a fresh one. The
    // request that finds the device gone lets the port go; nothing is written
    // until it is opened again, and then no line comes back up by itself.
    void vanishedDevice_isLetGoUntilOpenedAgain()
    {
        const QString link = scratch.filePath("com1-link");
        auto first = std::make_unique<Pty>();
        Pty second;
        QVERIFY(first->isValid() && second.isValid());
        QFile::remove(link);
        QVERIFY(QFile::link(first->slave(), link));

        const Trace t = run({"open=COM1:1200,N,8,1", "rts=1", "dtr=1", "pause", "txd=1", "rts=0", "pause", "dtr=1",
                             "open=COM1:1200,N,8,1", "txd=1"},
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
                 (lowered("open=COM1:1200,N,8,1", "COM1")
                     + QStringList{"rts=1: COM1 TIOCMBIS [TIOCM_RTS]", "dtr=1: COM1 TIOCMBIS [TIOCM_DTR]",
                                   "txd=1: COM1 TIOCSBRK"}  // fails: the device is gone
                     + lowered("open=COM1:1200,N,8,1", "COM1")
                     + QStringList{"txd=1: COM1 TIOCSBRK",
                                   // TXD is still up at the end
                                   "end: COM1 TIOCCBRK", "end: COM1 TIOCMBIC [TIOCM_DTR]",
                                   "end: COM1 TIOCMBIC [TIOCM_RTS]"}));
        QCOMPARE(t.afterOpen, loweringAfter(t.opens));
    }

    // A port its last user left at speed 0: setting it up raises DTR and RTS
    // (the kernel does, leaving speed 0), so they are lowered again after.
    void speedZero_lowersAgain()
    {
        Pty port;
        QVERIFY(port.isValid());
        termios attrs {};
        QCOMPARE(::tcgetattr(port.master(), &attrs), 0);
        cfsetospeed(&attrs, B0);
        QCOMPARE(::tcsetattr(port.master(), TCSANOW, &attrs), 0);
        const Trace t = run({"open=COM1:1200,N,8,1"}, port.slave());
        QVERIFY(t.exitOk);
        QCOMPARE(t.requests, lowered("open=COM1:1200,N,8,1", "COM1") + lowered("open=COM1:1200,N,8,1", "COM1"));
        QCOMPARE(t.afterOpen, loweringAfter(t.opens));
    }

    // A stale lock another user left in the sticky lock directory cannot be
    // removed: the port is used without a lock file of its own, and that is
    // said once.
    void staleLockOfAnotherUser()
    {
        if (::geteuid() != 0)
            QSKIP("needs root, to leave a lock as one user and open the port as another (nobody)");
        Pty port;
        QVERIFY(port.isValid());
        const passwd *nobody = ::getpwnam("nobody");
        QVERIFY(nobody);
        QCOMPARE(::chown(QFile::encodeName(port.slave()).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        const QString lock = lockFileOf(port);
        QFile f(lock);
        QVERIFY(f.open(QIODevice::WriteOnly));
        const QByteArray stale = QByteArray::number(deadPid()).rightJustified(10, ' ') + "\n";
        f.write(stale);
        QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        f.close();
        const auto remove = qScopeGuard([&] { QFile::remove(lock); });
        // A copy of the driver in a folder the user nobody may enter: the
        // build tree may lie under one closed to others (/root), where the
        // driver as nobody could not look for a line guard beside it, and
        // would say so.
        QTemporaryDir reachable;
        QVERIFY(reachable.isValid());
        QCOMPARE(::chmod(QFile::encodeName(reachable.path()).constData(), 0755), 0);
        const QString driver = reachable.filePath("portinc_driver");
        QVERIFY(QFile::copy(DRIVER, driver));
        QVERIFY(QFile::setPermissions(driver, QFile::permissions(DRIVER)));

        QProcess p;
        p.setProcessEnvironment(environment(port.slave()));
        p.start("setpriv", {"--reuid=nobody", "--regid=" + QString::number(nobody->pw_gid), "--clear-groups", driver,
                            "open=COM1:1200,N,8,1", "open=COM2:1200,N,8,1", "open=COM1:1200,N,8,1"});
        QVERIFY(p.waitForFinished(20000));
        QCOMPARE(p.readAllStandardOutput(), QByteArray("@open=COM1:1200,N,8,1\n=1\n@open=COM2:1200,N,8,1\n=0\n"
                                                       "@open=COM1:1200,N,8,1\n=1\n@end\n"));
        const QStringList printed = QString::fromUtf8(p.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(printed.size(), 1);
        QVERIFY2(printed.value(0).startsWith("Dravelsund: /var/lock/LCK.." + QFileInfo(port.slave()).fileName()
                                             + ": zastarelo zaključavanje (PID "),
                 qPrintable(printed.value(0)));
        QCOMPARE(readAll(lock), stale);
    }

    // A line on stderr never ends the program: here stderr is a pipe whose
    // reader has gone, as when the program was started from a pipeline
    // that ended. COM1 is missing, so the window prints why.
    void stderrGone()
    {
        QProcessEnvironment env = environment(scratch.filePath("missing"));
        QProcess p;
        p.setProcessEnvironment(env);
        p.setChildProcessModifier([] {
            int ends[2];
            if (::pipe(ends) == 0) {
                ::close(ends[0]);
                ::dup2(ends[1], 2);
            }
        });
        p.start(PROGRAM, {});
        QVERIFY(p.waitForStarted());
        const auto stop = qScopeGuard([&] {
            p.kill();
            p.waitForFinished();
        });
        QVERIFY(!p.waitForFinished(2000));
        QCOMPARE(::kill(p.processId(), SIGTERM), 0);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
    }

    // A real fault, a stack overflow (whose handler runs on a stack of its
    // own) and an abort, with the program's crash handling: the lines drop
    // at once, the port is no longer exclusive and its lock file is gone,
    // then the process ends by the signal. A pseudo-terminal keeps the flag
    // for as long as its master is open, as a network serial port's does.
    void crashes_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<int>("signal");
        QTest::newRow("null pointer written") << "crash" << int(SIGSEGV);
        QTest::newRow("stack overflow") << "overflow" << int(SIGSEGV);
        QTest::newRow("abort()") << "abort" << int(SIGABRT);
    }
    void crashes()
    {
        QFETCH(QString, op);
        QFETCH(int, signal);
        Pty port;
        QVERIFY(port.isValid());
        const Trace t = run({"open=COM1:1200,N,8,1", "rts=1", "txd=1", "dtr=1", op}, port.slave());
        const bool lockLeft = QFile::exists(lockFileOf(port));
        removeLockFile(port);
        QVERIFY(!lockLeft);
        QCOMPARE(t.exitStatus, QProcess::CrashExit);
        QCOMPARE(t.exitCode, signal);
        QCOMPARE(t.printed, QStringList());
        QCOMPARE(t.requests,
                 (lowered("open=COM1:1200,N,8,1", "COM1")
                     + QStringList{"rts=1: COM1 TIOCMBIS [TIOCM_RTS]", "txd=1: COM1 TIOCSBRK",
                                   "dtr=1: COM1 TIOCMBIS [TIOCM_DTR]", op + ": COM1 TIOCCBRK",
                                   op + ": COM1 TIOCMBIC [TIOCM_DTR]", op + ": COM1 TIOCMBIC [TIOCM_RTS]"}));
        QVERIFY(!isExclusive(port));
    }

    // Qt's Wayland client ends the process with _exit(1) when the compositor
    // goes. The program's own _exit lowers the lines first and removes the
    // lock file, in the process that opened the port only: a forked child
    // shares the port and must leave its lines and its lock alone.
    void underscoreExit_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("exitCode");
        const QStringList on = lowered("open=COM1:1200,N,8,1", "COM1")
            + QStringList{"rts=1: COM1 TIOCMBIS [TIOCM_RTS]", "txd=1: COM1 TIOCSBRK"};
        QTest::newRow("in the process that opened the port")
            << "_exit"
            << on + QStringList{"_exit: COM1 TIOCCBRK", "_exit: COM1 TIOCMBIC [TIOCM_DTR]", "_exit: COM1 TIOCMBIC [TIOCM_RTS]"}
            << 1;
        QTest::newRow("in a forked child, which writes nothing")
            << "fork_exit"
            << on + QStringList{"end: COM1 TIOCCBRK", "end: COM1 TIOCMBIC [TIOCM_DTR]", "end: COM1 TIOCMBIC [TIOCM_RTS]"}
            << 0;
        QTest::newRow("a crash in a forked child, which writes nothing")
            << "fork_crash"
            << on + QStringList{"end: COM1 TIOCCBRK", "end: COM1 TIOCMBIC [TIOCM_DTR]", "end: COM1 TIOCMBIC [TIOCM_RTS]"}
            << 0;
    }
    void underscoreExit()
    {
        QFETCH(QString, op);
        QFETCH(QStringList, expected);
        QFETCH(int, exitCode);
        Pty port;
        QVERIFY(port.isValid());
        // Whether the lock is still there when a forked child has ended.
        bool lockAfterChild = false;
        const Trace t = run({"open=COM1:1200,N,8,1", "rts=1", "txd=1", op, "pause"}, port.slave(),
                            [&](int) { lockAfterChild = QFile::exists(lockFileOf(port)); });
        const bool lockLeft = QFile::exists(lockFileOf(port));
        removeLockFile(port);
        QVERIFY(!lockLeft);
        QCOMPARE(lockAfterChild, op != "_exit");
        QCOMPARE(t.exitStatus, QProcess::NormalExit);
        QCOMPARE(t.exitCode, exitCode);
        QCOMPARE(t.printed, QStringList());
        QCOMPARE(t.requests, expected);
    }

    // The crash path removes the lock file only while it is ours: here
    // another program has taken the name in the meantime.
    void crash_leavesAnotherProgramsLock()
    {
        Pty port;
        QVERIFY(port.isValid());
        const QByteArray others = QByteArray::number(::getpid()).rightJustified(10, ' ') + "\n";
        const Trace t = run({"open=COM1:1200,N,8,1", "pause", "crash"}, port.slave(), [&](int) {
            QFile lock(lockFileOf(port));
            QVERIFY(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
            lock.write(others);
        });
        const QByteArray left = readAll(lockFileOf(port));
        removeLockFile(port);
        QCOMPARE(t.exitStatus, QProcess::CrashExit);
        QCOMPARE(left, others);
    }

    // Every way the program can end, with all three channels switched on by
    // real presses on an X display. Each end but SIGKILL writes the exit
    // sequence exactly once, and nothing is ever printed. Where the process
    // ends by a signal, its line guard clears the break and lowers DTR and
    // RTS after it, as it cannot tell a crash that lowered the lines first
    // from a kill; at a close the guard writes nothing. The port starts
    // with flow control and without HUPCL, as `stty crtscts -hupcl` from an
    // earlier program leaves it; every end leaves it with HUPCL and no flow
    // control, so that nothing raises RTS after the program or keeps it up.
    void ends_data()
    {
        QTest::addColumn<QString>("how");       // "signal", "nohup" (SIGHUP ignored, then SIGTERM) or "display"
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("crashes");      // ends by the signal, not by exit()
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("exitSequence");

        // A close request takes the close box's path and exits 0.
        for (int sig : {SIGTERM, SIGINT, SIGHUP})
            QTest::addRow("close: SIG%s", sigabbrev_np(sig)) << "signal" << sig << false << 0 << true;
        QTest::newRow("close: SIGTERM after an ignored SIGHUP (nohup)") << "nohup" << int(SIGTERM) << false << 0 << true;
        // Qt exits 1 when the display connection breaks, past the window.
        QTest::newRow("display lost") << "display" << 0 << false << 1 << true;
        // The lines drop first, then the process ends by the same signal.
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT, SIGSYS, SIGXCPU, SIGXFSZ, SIGPIPE, SIGALRM,
                        SIGUSR1, SIGUSR2})
            QTest::addRow("fatal: SIG%s", sigabbrev_np(sig)) << "signal" << sig << true << sig << true;
        // Nothing can be written; HUPCL leaves it to the kernel.
        QTest::newRow("SIGKILL") << "signal" << int(SIGKILL) << true << int(SIGKILL) << false;
    }
    void ends()
    {
        QFETCH(QString, how);
        QFETCH(int, signal);
        QFETCH(bool, crashes);
        QFETCH(int, exitCode);
        QFETCH(bool, exitSequence);

        QProcess xvfb;
        xvfb.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
        const auto stopXvfb = qScopeGuard([&] {
            xvfb.terminate();
            xvfb.waitForFinished(5000);
        });
        QVERIFY2(xvfb.waitForReadyRead(10000), "Xvfb is needed for this test");
        const QString display = ":" + QString::fromLatin1(xvfb.readAllStandardOutput().trimmed());

        Pty port;  // of its own, as for a crash
        QVERIFY(port.isValid());
        termios attrs {};
        QCOMPARE(::tcgetattr(port.master(), &attrs), 0);
        attrs.c_cflag &= ~tcflag_t(HUPCL);
        attrs.c_cflag |= CRTSCTS;
        QCOMPARE(::tcsetattr(port.master(), TCSANOW, &attrs), 0);
        QCOMPARE(hangUpAndFlowControl(port), tcflag_t(CRTSCTS));

        Trace t;
        const QString log = scratch.filePath("strace.log");
        QFile::remove(log);
        QProcessEnvironment env = environment(port.slave());
        env.insert("DISPLAY", display);
        env.insert("QT_QPA_PLATFORM", "xcb");
        QProcess p;
        p.setProcessEnvironment(env);
        p.setChildProcessModifier([how] {
            withoutCoreDumps();
            if (how == "nohup")
                ::signal(SIGHUP, SIG_IGN);
        });
        p.start(STRACE, {"-f", "-qq", "-o", log, PROGRAM});
        const auto stopProgram = qScopeGuard([&] {
            p.kill();
            p.waitForFinished(5000);
        });

        // Re1, Re2 and Re3, right to left, each pressed once.
        const QByteArray window = output("xdotool", {"search", "--sync", "--onlyvisible", "--name", "^Dravelsund interfejs$"},
                                         display).split('\n').value(0);
        QVERIFY2(!window.isEmpty(), "the window never showed");
        QStringList presses;
        for (int x : {276, 164, 60})
            presses << "mousemove" << "--window" << window << QString::number(x) << "128" << "click" << "1";
        output("xdotool", presses, display);
        QTRY_VERIFY_WITH_TIMEOUT(readAll(log).contains("TIOCMBIS, [TIOCM_DTR]"), 10000);
        QCOMPARE(hangUpAndFlowControl(port), tcflag_t(HUPCL));
        const pid_t pid = pid_t(readAll(log).split(' ').value(0).toInt());
        QVERIFY(pid > 0);

        if (how == "display") {
            xvfb.terminate();
        } else {
            if (how == "nohup") {
                QCOMPARE(::kill(pid, SIGHUP), 0);
                QVERIFY(!p.waitForFinished(500));
            }
            QCOMPARE(::kill(pid, signal), 0);
        }
        QVERIFY(p.waitForFinished(20000));
        finish(t, p);
        readTrace(t, log, port.slave(), false);
        const bool lockLeft = QFile::exists(lockFileOf(port));
        removeLockFile(port);
        // No end leaves the lock file: after a SIGKILL the line guard removes
        // it (strace has waited for the guard too).
        QVERIFY(!lockLeft);

        QCOMPARE(t.exitStatus, crashes ? QProcess::CrashExit : QProcess::NormalExit);
        QCOMPARE(t.exitCode, exitCode);
        // The two lines: there is no login manager here, and no session bus
        // for scripts.
        QCOMPARE(t.stdoutText, QByteArray());
        QCOMPARE(t.stderrText.count('\n'), 2);
        QVERIFY2(t.stderrText.startsWith("Dravelsund: logind nije dostupan ("), t.stderrText.constData());
        QVERIFY2(t.stderrText.contains("\nDravelsund: skripte (dravelsundctl) ne mogu do ovog prozora: nema sesijske "
                                       "magistrale na "),
                 t.stderrText.constData());
        QCOMPARE(t.printed.size(), 2);
        QCOMPARE(t.portOpens, QStringList());
        QStringList expected = lowered({}, "COM1");  // at open
        expected << "COM1 TIOCMBIC [TIOCM_RTS]" << "COM1 TIOCCBRK" << "COM1 TIOCMBIC [TIOCM_DTR]"   // start
                 << "COM1 TIOCMBIS [TIOCM_RTS]" << "COM1 TIOCSBRK" << "COM1 TIOCMBIS [TIOCM_DTR]";  // presses
        if (exitSequence)
            expected << "COM1 TIOCCBRK" << "COM1 TIOCMBIC [TIOCM_DTR]" << "COM1 TIOCMBIC [TIOCM_RTS]";
        if (crashes)
            expected << "COM1 (guard) TIOCCBRK" << "COM1 (guard) TIOCMBIC [TIOCM_DTR|TIOCM_RTS]";
        QCOMPARE(t.requests, expected);
        QCOMPARE(t.afterOpen, loweringAfter(t.opens));
        // A close puts the earlier settings back with HUPCL and without flow
        // control; a crash leaves the program's own, which are so already.
        QCOMPARE(hangUpAndFlowControl(port), tcflag_t(HUPCL));
        // Nor does any end leave the port exclusive: the crash handler and the
        // guard take the mark away, which the master kept open here would keep.
        QVERIFY(!isExclusive(port));
    }
};

QTEST_GUILESS_MAIN(PortincSyscallTest)
#include "tst_portinc_syscalls.moc"
