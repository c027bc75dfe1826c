// SPDX-License-Identifier: MIT
// The serial-line operations themselves, in process, on pseudo-terminals.
#include "PORTINC.h"
#include "Pty.h"
#include "StderrCapture.h"

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <grp.h>
#include <list>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

namespace {

QStringList messages;

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// A UUCP lock file's content: the PID in ten characters and a newline.
QByteArray lockContent(qint64 pid)
{
    return QByteArray::number(pid).rightJustified(10, ' ') + "\n";
}

void recordMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    messages.append(text);
}

} // namespace

class PortincTest : public QObject
{
    Q_OBJECT

    Pty com1, com2;
    std::list<Pty> ownPorts;  // ports of rows that need one no row had before
    QTemporaryDir scratch;
    static inline const pid_t livePid = ::getppid();

private slots:
    void initTestCase()
    {
        QVERIFY(com1.isValid());
        QVERIFY(com2.isValid());
        QVERIFY(scratch.isValid());
        // Qt's own warnings would land here; the layer must not cause any.
        qInstallMessageHandler(recordMessage);
    }

    void init()
    {
        mapComPort(1, com1.slave());
        mapComPort(2, com2.slave());
        mapComPort(3, scratch.filePath("missing"));
        for (int n = 1; n <= 3; ++n)
            QVERIFY2(isSafelyMapped(n, scratch.path()), "COM map must point at a test device");
    }

    void cleanup()
    {
        OPENCOM(nullptr);  // releases whatever is open
        QVERIFY2(messages.isEmpty(), qPrintable(messages.join('\n')));
    }

    void open_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("result");
        QTest::newRow("COM1") << QByteArray("COM1:1200,N,8,1") << 1;
        QTest::newRow("COM2, other settings") << QByteArray("com2:19200,E,7,2") << 1;
        QTest::newRow("missing device") << QByteArray("COM3:1200,N,8,1") << 0;
        QTest::newRow("malformed") << QByteArray("COM1:1200,Q,8,1") << 0;
        QTest::newRow("null") << QByteArray() << 0;
    }
    void open()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, result);
        QCOMPARE(OPENCOM(text.isNull() ? nullptr : text.constData()), result);
        QCOMPARE(openDescriptors(com1.slave()) + openDescriptors(com2.slave()), result);
        // Line calls work on an open port and do nothing without one.
        RTS(1);
        TXD(1);
        DTR(1);
    }

    // The port is set up raw at the settings text's speed and frame, with
    // HUPCL; at a normal close it gets back what it had, but left with
    // `crtscts -hupcl` it gets no flow control and HUPCL: an FTDI adapter
    // would raise RTS by itself after the exit sequence, and keep it up.
    void open_appliesSettingsAndPutsThemBack()
    {
        termios before {};
        QCOMPARE(::tcgetattr(com1.master(), &before), 0);
        // A pseudo-terminal keeps no frame of its own (always CS8), but the rest.
        cfsetspeed(&before, B9600);
        before.c_cflag &= ~tcflag_t(HUPCL);
        before.c_cflag |= CRTSCTS;
        before.c_lflag |= ICANON | ECHO;
        QCOMPARE(::tcsetattr(com1.master(), TCSANOW, &before), 0);

        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
        termios attrs {};
        QCOMPARE(::tcgetattr(com1.master(), &attrs), 0);
        QCOMPARE(cfgetospeed(&attrs), speed_t(B1200));
        QCOMPARE(attrs.c_cflag & (CSIZE | CSTOPB | PARENB | CRTSCTS), tcflag_t(CS8));
        QCOMPARE(attrs.c_cflag & (HUPCL | CLOCAL | CREAD), tcflag_t(HUPCL | CLOCAL | CREAD));
        QCOMPARE(attrs.c_lflag & (ICANON | ECHO), tcflag_t(0));

        OPENCOM(nullptr);
        QCOMPARE(::tcgetattr(com1.master(), &attrs), 0);
        QCOMPARE(cfgetospeed(&attrs), speed_t(B9600));
        QCOMPARE(attrs.c_cflag & (HUPCL | CRTSCTS), tcflag_t(HUPCL));
        QCOMPARE(attrs.c_lflag & (ICANON | ECHO), tcflag_t(ICANON | ECHO));
        QCOMPARE(attrs.c_cflag & ~(HUPCL | CRTSCTS), before.c_cflag & ~(HUPCL | CRTSCTS));
        QCOMPARE(attrs.c_iflag, before.c_iflag);
    }

    // The port's UUCP lock file, in the form terminal programs read: ours
    // while the port is open and gone at close. One a program that has ended
    // left behind is taken over; a live program's is never touched, nor one
    // with no PID yet that was written just now (its program may be writing
    // it still). Only a regular file is read: a FIFO would block.
    void lockFile_data()
    {
        QTest::addColumn<QByteArray>("before");  // the file's content before the open, "" for none, "FIFO"
        QTest::addColumn<bool>("old");           // written an hour ago
        QTest::addColumn<bool>("opens");
        QTest::addColumn<qint64>("holder");      // the PID the window names when it does not open
        QTest::newRow("none") << QByteArray() << false << true << qint64(0);
        QTest::newRow("stale: its program has ended") << lockContent(deadPid()) << false << true << qint64(0);
        QTest::newRow("stale: no PID in it, written long ago") << QByteArray("\n") << true << true << qint64(0);
        QTest::newRow("stale: our own, left over") << lockContent(::getpid()) << false << true << qint64(0);
        QTest::newRow("stale: a FIFO, made long ago") << QByteArray("FIFO") << true << true << qint64(0);
        QTest::newRow("held: no PID in it yet, written just now") << QByteArray("\n") << false << false << qint64(0);
        QTest::newRow("held: a FIFO, made just now") << QByteArray("FIFO") << false << false << qint64(0);
        QTest::newRow("live: the program that started this test") << lockContent(::getppid()) << false << false
                                                                   << qint64(::getppid());
        QTest::newRow("live, in the old binary form") << QByteArray::fromRawData(
            reinterpret_cast<const char *>(&livePid), sizeof livePid) << true << false << qint64(::getppid());
        QTest::newRow("live, Qt's form (PID, program, host)")
            << QByteArray::number(livePid) + "\nctest\nhost\n" << true << false << qint64(::getppid());
    }
    void lockFile()
    {
        QFETCH(QByteArray, before);
        QFETCH(bool, old);
        QFETCH(bool, opens);
        QFETCH(qint64, holder);
        const QString lock = lockFileOf(com1);
        const qint64 other = clearStaleLockFile(com1);
        QVERIFY2(!other, qPrintable(QStringLiteral("%1 is held by PID %2, a live program").arg(lock).arg(other)));
        const auto cleanup = qScopeGuard([&] { QFile::remove(lock); });
        if (before == "FIFO")
            QCOMPARE(::mkfifo(QFile::encodeName(lock).constData(), 0644), 0);
        else if (!before.isEmpty())
            QVERIFY(writeFile(lock, before));
        if (old) {
            const timespec anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(lock).constData(), anHourAgo, 0), 0);
        }

        auto opening = std::async(std::launch::async, [] { return OPENCOM("COM1:1200,N,8,1"); });
        if (opening.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            QFile writer(lock);  // lets the blocked reader go, so that the test can end
            writer.open(QIODevice::WriteOnly);
            QFAIL("the lock file blocked the open");
        }
        QCOMPARE(opening.get(), opens ? 1 : 0);
        if (!opens) {
            if (before != "FIFO")
                QCOMPARE(readAll(lock), before);
            QCOMPARE(openDescriptors(com1.slave()), 0);
            QCOMPARE(portProblem().reason, PortProblem::Held);
            QCOMPARE(portProblem().holderPid, holder);
            return;
        }
        QCOMPARE(readAll(lock), lockContent(::getpid()));
        const QStringList temporaries = QDir(QStringLiteral("/var/lock")).entryList({QStringLiteral("LTMP.*")});
        QCOMPARE(temporaries, QStringList());
        OPENCOM("COM2:1200,N,8,1");
        QVERIFY(!QFile::exists(lock));
        QCOMPARE(readAll(lockFileOf(com2)), lockContent(::getpid()));
        OPENCOM(nullptr);
        QVERIFY(!QFile::exists(lockFileOf(com2)));
    }

    // Anyone may write in /var/lock: a lock counts only where its owner could
    // use the device (root, its owner, a member of its group), the 5 s grace
    // of a lock with no PID yet too. Another is ignored, said once on stderr,
    // and replaced where it can be.
    void lockFile_owner_data()
    {
        QTest::addColumn<QString>("access");  // what the lock's owner, nobody, has of the device
        QTest::addColumn<bool>("withPid");    // else none yet, written just now
        QTest::addColumn<bool>("opens");
        QTest::newRow("no access, a live PID: ignored") << "none" << true << true;
        QTest::newRow("no access, no PID yet: ignored") << "none" << false << true;
        QTest::newRow("the device's owner, a live PID: held") << "owner" << true << false;
        QTest::newRow("the device's owner, no PID yet: held") << "owner" << false << false;
        QTest::newRow("in the device's group, a live PID: held") << "group" << true << false;
    }
    void lockFile_owner()
    {
        QFETCH(QString, access);
        QFETCH(bool, withPid);
        QFETCH(bool, opens);
        if (::geteuid() != 0)
            QSKIP("needs root, to write a lock file as another user (nobody)");
        const passwd *nobody = ::getpwnam("nobody");
        const group *nogroup = ::getgrnam("nogroup");
        QVERIFY(nobody && nogroup);
        // A port of its own: a lock's path is said only once.
        Pty &port = ownPorts.emplace_back();
        QVERIFY(port.isValid());
        const QByteArray node = QFile::encodeName(port.slave());
        if (access == "owner")
            QCOMPARE(::chown(node.constData(), nobody->pw_uid, gid_t(-1)), 0);
        else if (access == "group")
            QCOMPARE(::chown(node.constData(), uid_t(-1), nogroup->gr_gid), 0);

        const QString lock = lockFileOf(port);
        const qint64 other = clearStaleLockFile(port);
        QVERIFY2(!other, qPrintable(QStringLiteral("%1 is held by PID %2, a live program").arg(lock).arg(other)));
        QProcess writer;  // a shell of nobody's, which writes the lock and stays
        const QString content = withPid ? "printf '%10d\\n' $$" : "printf '\\n'";
        writer.start("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "sh", "-c",
                                 content + " > " + lock + " && echo && read line"});
        const auto stop = qScopeGuard([&] {
            writer.kill();
            writer.waitForFinished();
            QFile::remove(lock);
        });
        QVERIFY(writer.waitForReadyRead());
        QCOMPARE(QFileInfo(lock).ownerId(), nobody->pw_uid);

        mapComPort(4, port.slave());
        StderrCapture stderrLines;
        QCOMPARE(OPENCOM("COM4:1200,N,8,1"), opens ? 1 : 0);
        if (opens) {
            QCOMPARE(readAll(lock), lockContent(::getpid()));
            QCOMPARE(stderrLines.lines(), QStringList("Dravelsund: " + lock + ": zaključavanje se ne uzima u obzir: "
                                                      "napisao ga je korisnik nobody, koji ne može da koristi uređaj"));
        } else {
            QCOMPARE(portProblem().reason, PortProblem::Held);
            QCOMPARE(portProblem().holderPid, withPid ? writer.processId() : 0);
            QCOMPARE(openDescriptors(port.slave()), 0);
            QCOMPARE(stderrLines.lines(), QStringList());
        }
    }

    // Names others can foresee in the lock directory are no hindrance: 1.3.0
    // wrote its lock under LTMP.<PID> first, where anyone could put a
    // symlink or a file of their own.
    void lockFile_foreseenNameTaken()
    {
        const QString foreseen = QStringLiteral("/var/lock/LTMP.%1").arg(::getpid());
        QVERIFY(QFile::link(QStringLiteral("/nonexistent/elsewhere"), foreseen));
        const auto cleanup = qScopeGuard([&] { QFile::remove(foreseen); });
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
        QCOMPARE(readAll(lockFileOf(com1)), lockContent(::getpid()));
        QCOMPARE(QFile::symLinkTarget(foreseen), QStringLiteral("/nonexistent/elsewhere"));
    }

    void portChange_releasesTheOldPort()
    {
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
        QCOMPARE(openDescriptors(com1.slave()), 1);
        QCOMPARE(OPENCOM("COM2:1200,N,8,1"), 1);
        QCOMPARE(openDescriptors(com1.slave()), 0);
        QCOMPARE(openDescriptors(com2.slave()), 1);

        // A failed open leaves no port at all.
        QCOMPARE(OPENCOM("COM3:1200,N,8,1"), 0);
        QCOMPARE(openDescriptors(com2.slave()), 0);

        // And the old port is free for another program.
        const int other = ::open(QFile::encodeName(com1.slave()).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(other >= 0);
        QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }

    void reopenSamePort()
    {
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
        QCOMPARE(openDescriptors(com1.slave()), 1);
    }

    // A live program's lock in the old binary form, whose PID's bytes read as
    // text: a newline in the low byte, or a sign or space and a digit, which
    // once read as PID 9 (another program named) or -5 (stale: replaced, and
    // the port opened under its holder). A newline comes up by making
    // children; a sign or space and a digit are chosen through ns_last_pid.
    void lockFile_binaryReadingAsText_data()
    {
        QTest::addColumn<char>("low");
        QTest::newRow("a newline in its low byte") << '\n';
        QTest::newRow("\"+\" and a digit") << '+';
        QTest::newRow("\"-\" and a digit") << '-';
        QTest::newRow("\" \" and a digit") << ' ';
    }
    void lockFile_binaryReadingAsText()
    {
        QFETCH(char, low);
        // With a digit above it; any free one of those ten PIDs will do.
        const bool exact = low != '\n';
        QFile nextPid(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
        if (exact && !nextPid.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            QSKIP("choosing the next PID takes root");
        pid_t holder = 0;
        for (int i = 0; i < (exact ? 30 : 5000) && !holder; ++i) {
            const pid_t wanted = ('0' + i % 10) << 8 | low;
            if (exact && !(nextPid.seek(0) && nextPid.write(QByteArray::number(wanted - 1)) > 0))
                QSKIP("the next PID cannot be chosen here");
            const pid_t child = ::fork();
            if (child == 0) {
                ::pause();
                ::_exit(0);
            }
            if (exact ? child == wanted : (child & 0xFF) == '\n') {
                holder = child;
            } else {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
            }
        }
        QVERIFY2(holder, "no child with such a PID came up");
        const QString lock = lockFileOf(com1);
        const auto cleanup = qScopeGuard([&] {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
            QFile::remove(lock);
        });
        const QByteArray binary(reinterpret_cast<const char *>(&holder), sizeof holder);
        QVERIFY(writeFile(lock, binary));
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 0);
        QCOMPARE(portProblem().reason, PortProblem::Held);
        QCOMPARE(portProblem().holderPid, qint64(holder));
        QCOMPARE(readAll(lock), binary);
    }

    // Why a port cannot be had, as the window is told it: the reason, the
    // COM and the device as configured (a link as given), the system's
    // error, and who holds a held port. Nothing that is no serial port is
    // opened: a FIFO would block, /dev/ptmx would make a pseudo-terminal.
    void problems_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("reason");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("holder");
        QTest::newRow("missing") << "missing" << int(PortProblem::Missing) << ENOENT << "";
        QTest::newRow("not a serial port: /dev/null") << "/dev/null" << int(PortProblem::NoUart) << ENOTTY << "";
        QTest::newRow("not a serial port: /dev/ptmx") << "/dev/ptmx" << int(PortProblem::NoUart) << ENOTTY << "";
        QTest::newRow("not a serial port: a FIFO") << "fifo" << int(PortProblem::NoUart) << ENOTTY << "";
        QTest::newRow("not a serial port: a file") << "file" << int(PortProblem::NoUart) << ENOTTY << "";
        QTest::newRow("not a serial port: a path through a file") << "through a file" << int(PortProblem::NoUart)
                                                                   << ENOTDIR << "";
        QTest::newRow("a relative name") << "relative" << int(PortProblem::BadName) << 0 << "";
        QTest::newRow("lock file of a live program") << "lockfile" << int(PortProblem::Held) << EBUSY << "sleep";
        // Anyone may name a process (prctl, /proc/<pid>/comm): a newline or an escape is no more than text.
        const QString r(QChar::ReplacementCharacter);
        QTest::newRow("lock file of a program named with control characters")
            << "lockfile renamed" << int(PortProblem::Held) << EBUSY << "x" + r + "[2J" + r + "y";
        QTest::newRow("flock of another program") << "flock" << int(PortProblem::Held) << EBUSY << "sleep";
        QTest::newRow("a login on it: a shell's terminal") << "login" << int(PortProblem::Login) << EBUSY << "sh";
        QTest::newRow("a login named with control characters") << "login renamed" << int(PortProblem::Login) << EBUSY
                                                               << "x" + r + "[2J" + r + "y";
        QTest::newRow("malformed settings") << "malformed" << int(PortProblem::Other) << EINVAL << "";
    }
    void problems()
    {
        QFETCH(QString, how);
        QFETCH(int, reason);
        QFETCH(int, error);
        QFETCH(QString, holder);

        Pty port;
        QVERIFY(port.isValid());
        const QString link = scratch.filePath("com4-" + QString(how).replace('/', '-'));
        const QString file = scratch.filePath("a-file");
        QString device = link;
        if (how == "missing") {
            device = scratch.filePath("missing");
        } else if (how == "through a file") {
            device = file + "/ttyUSB0";
        } else if (how == "relative") {
            device = "./com4";  // nothing may open it, wherever the test runs
        } else if (how == "fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(link).constData(), 0600), 0);
        } else if (how == "file") {
            QVERIFY(writeFile(link, "not a port\n"));
        } else {
            QVERIFY(QFile::link(how.startsWith('/') ? how : port.slave(), link));
        }
        QVERIFY(writeFile(file, {}));
        mapComPort(4, device);
        QVERIFY(how == "relative" || isSafelyMapped(4, scratch.path()));

        QProcess holding;
        const auto stop = qScopeGuard([&] {
            holding.kill();
            holding.waitForFinished();
            QFile::remove(lockFileOf(port));
            QFile::remove(link);
        });
        // A shell that names itself so, then waits for a line that never comes.
        const QStringList renamed {"-c", "printf 'x\\033[2J\\ny' > /proc/$$/comm && echo && read line"};
        if (how == "lockfile") {
            holding.start("sleep", {"30"});
            QVERIFY(holding.waitForStarted());
            QVERIFY(writeFile(lockFileOf(port), lockContent(holding.processId())));
        } else if (how == "lockfile renamed") {
            holding.start("sh", renamed);
            QVERIFY(holding.waitForReadyRead());
            QVERIFY(writeFile(lockFileOf(port), lockContent(holding.processId())));
        } else if (how == "flock") {
            // No fork: a sleep left behind would hold the lock past the row.
            holding.start("flock", {"--exclusive", "--no-fork", port.slave(), "sleep", "30"});
            QVERIFY(holding.waitForStarted());
            QTRY_VERIFY(readAll("/proc/locks").contains(" " + QByteArray::number(holding.processId()) + " "));
        } else if (how == "login") {
            // A shell in a session of its own, whose controlling terminal is the port.
            holding.setStandardInputFile(port.slave());
            holding.start("setsid", {"--ctty", "sh"});
            QVERIFY(holding.waitForStarted());
            QTRY_VERIFY(readAll(QString("/proc/%1/comm").arg(holding.processId())) == "sh\n");
        } else if (how == "login renamed") {
            holding.setStandardInputFile(port.slave());
            holding.start("setsid", QStringList{"--ctty", "sh"} + renamed);
            QVERIFY(holding.waitForReadyRead());
        }

        const int ptysBefore = QDir("/dev/pts").entryList(QDir::System).size();
        QCOMPARE(OPENCOM(how == "malformed" ? "COM4:1200,N,9,1" : "COM4:1200,N,8,1"), 0);
        const PortProblem p = portProblem();
        QCOMPARE(int(p.reason), reason);
        QCOMPARE(p.error, error);
        if (reason == PortProblem::BadName)
            QVERIFY2(p.systemText.startsWith("relativna putanja"), qPrintable(p.systemText));
        else
            QCOMPARE(p.systemText, QString::fromLocal8Bit(std::strerror(error)));
        QCOMPARE(p.holder, holder);
        QCOMPARE(p.holderPid, holder.isEmpty() ? 0 : holding.processId());
        QVERIFY(!p.holderGone);
        QCOMPARE(p.terminal, how.startsWith("login") ? QFileInfo(port.slave()).fileName() : QString());
        if (how != "malformed") {
            QCOMPARE(p.com, 4);
            QCOMPARE(p.device, device);
        }
        QCOMPARE(openDescriptors(port.slave()), 0);
        QCOMPARE(QDir("/dev/pts").entryList(QDir::System).size(), ptysBefore);
    }

    // A device named by bytes that are no UTF-8 (a link with a Latin-1 name,
    // given in the environment) opens by those very bytes.
    void open_nameNotUtf8()
    {
        const QByteArray link = QFile::encodeName(scratch.path()) + "/com-\xe9\xff";
        QCOMPARE(::symlink(QFile::encodeName(com1.slave()).constData(), link.constData()), 0);
        const auto remove = qScopeGuard([&] { ::unlink(link.constData()); });
        qputenv("DRAVELSUND_COM4", link);
        QVERIFY(isSafelyMapped(4, scratch.path()));
        QCOMPARE(OPENCOM("COM4:1200,N,8,1"), 1);
        QCOMPARE(openDescriptors(com1.slave()), 1);
    }

    // A flock goes with the open file description, which a child shares:
    // the process /proc/locks names may have ended, or let go of the port,
    // while one it started holds it. Its PID is told as the one that
    // started the holder, never with a name: the number may be another
    // program's by now.
    void flock_takerNoLongerHolds_data()
    {
        QTest::addColumn<bool>("takerEnds");
        QTest::newRow("the taker has ended") << true;
        QTest::newRow("the taker lives on without the port") << false;
    }
    void flock_takerNoLongerHolds()
    {
        QFETCH(bool, takerEnds);
        Pty port;
        QVERIFY(port.isValid());
        mapComPort(4, port.slave());
        const QByteArray node = QFile::encodeName(port.slave());
        int childPid[2];
        QCOMPARE(::pipe(childPid), 0);
        const pid_t taker = ::fork();
        if (taker == 0) {
            const int fd = ::open(node.constData(), O_RDWR | O_NOCTTY);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                ::_exit(1);
            const pid_t child = ::fork();
            if (child == 0) {
                ::pause();
                ::_exit(0);
            }
            ::close(fd);
            [[maybe_unused]] const ssize_t n = ::write(childPid[1], &child, sizeof child);
            if (takerEnds)
                ::_exit(0);
            ::pause();
            ::_exit(0);
        }
        ::close(childPid[1]);
        pid_t child = 0;
        QCOMPARE(::read(childPid[0], &child, sizeof child), ssize_t(sizeof child));
        ::close(childPid[0]);
        const auto stop = qScopeGuard([&] {
            ::kill(child, SIGKILL);
            ::kill(taker, SIGKILL);
            ::waitpid(taker, nullptr, 0);
        });
        if (takerEnds)
            QCOMPARE(::waitpid(taker, nullptr, 0), taker);
        QVERIFY(readAll("/proc/locks").contains(" " + QByteArray::number(taker) + " "));

        QCOMPARE(OPENCOM("COM4:1200,N,8,1"), 0);
        const PortProblem p = portProblem();
        QCOMPARE(p.reason, PortProblem::Held);
        QCOMPARE(p.holderPid, qint64(taker));
        QCOMPARE(p.holder, QString());
        QVERIFY(p.holderGone);
        QCOMPARE(openDescriptors(port.slave()), 0);
    }

    // A device's name may hold a newline or an escape (a link's name, a kept
    // choice): it is opened by its very bytes, and shown as plain text, so
    // that no name cuts the status short or moves a terminal about.
    void deviceName_shownAsPlainText()
    {
        const QString name = scratch.filePath("com\n\x1b[2J");
        const QString r(QChar::ReplacementCharacter);
        const QString shown = scratch.filePath("com" + r + r + "[2J");
        mapComPort(4, name);
        QVERIFY(isSafelyMapped(4, scratch.path()));
        QCOMPARE(OPENCOM("COM4:1200,N,8,1"), 0);  // not there yet
        QCOMPARE(portProblem().reason, PortProblem::Missing);
        QCOMPARE(portProblem().device, shown);
        QCOMPARE(portDevice(), name);
        QCOMPARE(portDeviceShown(), shown);

        QVERIFY(QFile::link(com1.slave(), name));
        const auto remove = qScopeGuard([&] { QFile::remove(name); });
        QCOMPARE(OPENCOM("COM4:1200,N,8,1"), 1);
        QCOMPARE(openDescriptors(com1.slave()), 1);
        QCOMPARE(portDevice(), name);
        QCOMPARE(portDeviceShown(), shown);
    }

    // A device that goes while the port is open (a USB adapter pulled, here
    // a pseudo-terminal hung up) is let go at the first request that finds
    // it gone, or at the first look after a hint, and stays let go.
    void disconnected_data()
    {
        QTest::addColumn<bool>("byRequest");
        QTest::newRow("found by a line request") << true;
        QTest::newRow("found by a look after a hint") << false;
    }
    void disconnected()
    {
        QFETCH(bool, byRequest);
        auto port = std::make_unique<Pty>();
        QVERIFY(port->isValid());
        mapComPort(4, port->slave());
        QCOMPARE(OPENCOM("COM4:1200,N,8,1"), 1);
        RTS(1);
        QVERIFY(checkPort());
        QCOMPARE(portProblem(), PortProblem());

        const QString device = port->slave();
        port.reset();
        if (byRequest)
            DTR(1);
        else
            QVERIFY(!checkPort());
        QCOMPARE(portProblem().reason, PortProblem::Disconnected);
        QCOMPARE(portProblem().error, EIO);
        QCOMPARE(portProblem().device, device);
        QCOMPARE(openDescriptors(device), 0);
        QVERIFY(!checkPort());
        QVERIFY(!QFile::exists("/var/lock/LCK.." + QFileInfo(device).fileName()));
    }

    // Another program holds the port: we get 0 and its port stays as it was.
    void busyPort_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("exclusive (TIOCEXCL)") << "excl";
        QTest::newRow("flock") << "flock";
        QTest::newRow("lock file") << "lockfile";
    }
    void busyPort()
    {
        QFETCH(QString, how);
        const int holder = ::open(QFile::encodeName(com1.slave()).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(holder >= 0);
        termios before {};
        QCOMPARE(::tcgetattr(holder, &before), 0);
        cfsetspeed(&before, B9600);
        QCOMPARE(::tcsetattr(holder, TCSANOW, &before), 0);

        QString lockFile;
        if (how == "excl") {
            QCOMPARE(::ioctl(holder, TIOCEXCL), 0);
        } else if (how == "flock") {
            QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
        } else {
            // A terminal program's UUCP lock, older than Qt's 30 s staleness
            // rule, naming a live process (the one that started this test).
            lockFile = lockFileOf(com1);
            const qint64 other = clearStaleLockFile(com1);
            QVERIFY2(!other, qPrintable(QStringLiteral("%1 is held by PID %2, a live program").arg(lockFile).arg(other)));
            QFile f(lockFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::number(::getppid()).rightJustified(10, ' ') + "\n");
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
            f.close();
        }

        const auto releaseHolder = [&] {
            if (!lockFile.isEmpty())
                QFile::remove(lockFile);
            // The exclusive flag belongs to the terminal, not to the descriptor.
            ::ioctl(holder, TIOCNXCL);
            ::close(holder);
        };
        auto guard = qScopeGuard(releaseHolder);

        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 0);
        RTS(1);
        termios after {};
        QCOMPARE(::tcgetattr(holder, &after), 0);
        QCOMPARE(cfgetospeed(&after), speed_t(B9600));
        QCOMPARE(openDescriptors(com1.slave()), 1);  // the holder's only

        guard.dismiss();
        releaseHolder();
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
    }
};

QTEST_GUILESS_MAIN(PortincTest)
#include "tst_portinc.moc"
