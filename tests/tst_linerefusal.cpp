// SPDX-License-Identifier: MIT
// A device that refuses a line: a USB adapter whose driver has no break (newer
// kernels answer ENOTTY, CDC-ACM devices EPIPE), or one that refuses DTR. A
// pseudo-terminal plays the adapter: the system calls the serial-line layer
// makes are wrapped at link time (-Wl,--wrap), so that the node looks like
// a USB serial device's and its driver answers as the row says.
#include "PORTINC.h"
#include "Pty.h"

#include <QtTest/QtTest>

#include <cerrno>
#include <cstdarg>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

extern "C" int __real_ioctl(int fd, unsigned long request, ...);
extern "C" int __real_stat(const char *path, struct stat *status);

namespace {

struct Adapter
{
    QByteArray node;                  // the pseudo-terminal playing it
    unsigned long refusedOn = 0;      // the requests it refuses, both ways
    unsigned long refusedOff = 0;
    int error = 0;
} adapter;

bool isAdapter(int fd)
{
    return !adapter.node.isEmpty() && QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd)) == adapter.node;
}

} // namespace

// The adapter's node is a USB serial device's (major 188), not a pseudo-terminal's.
extern "C" int __wrap_stat(const char *path, struct stat *status)
{
    const int result = __real_stat(path, status);
    if (result == 0 && !adapter.node.isEmpty() && path == adapter.node)
        status->st_rdev = makedev(188, 0);
    return result;
}

// Its driver has modem lines, and refuses what the row says.
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (isAdapter(fd)) {
        if (request == adapter.refusedOn || request == adapter.refusedOff) {
            const int *bits = static_cast<const int *>(argument);
            const bool dtrRequest = request == TIOCMBIS || request == TIOCMBIC;
            if (!dtrRequest || (*bits & TIOCM_DTR)) {
                errno = adapter.error;
                return -1;
            }
        }
        if (request == TIOCMBIS || request == TIOCMBIC)
            return 0;
    }
    return __real_ioctl(fd, request, argument);
}

class LineRefusalTest : public QObject
{
    Q_OBJECT

    Pty pty;

private slots:
    void initTestCase()
    {
        QVERIFY(pty.isValid());
        mapComPort(1, pty.slave());
        QVERIFY(isSafelyMapped(1));
    }

    void cleanup()
    {
        OPENCOM(nullptr);
        adapter = {};
    }

    // The relay that needs the line cannot be switched, and the window is
    // told which; the port stays open and the other lines work.
    void refused_data()
    {
        QTest::addColumn<unsigned long>("on");
        QTest::addColumn<unsigned long>("off");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("line");
        QTest::newRow("no break in the driver (ENOTTY)") << (unsigned long)TIOCSBRK << (unsigned long)TIOCCBRK << ENOTTY
                                                         << int(LineTxd);
        QTest::newRow("CDC-ACM refuses the break (EPIPE)") << (unsigned long)TIOCSBRK << (unsigned long)TIOCCBRK << EPIPE
                                                           << int(LineTxd);
        QTest::newRow("DTR refused (EINVAL)") << (unsigned long)TIOCMBIS << (unsigned long)TIOCMBIC << EINVAL
                                              << int(LineDtr);
    }
    void refused()
    {
        QFETCH(unsigned long, on);
        QFETCH(unsigned long, off);
        QFETCH(int, error);
        QFETCH(int, line);
        adapter = {QFile::encodeName(pty.slave()), on, off, error};
        // Lowering DTR right after the open is refused too; that refusal is
        // the device's, and opening goes on.
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
        int (*const lines[])(int) = {RTS, TXD, DTR};
        lines[line](1);
        PortProblem p = portProblem();
        QCOMPARE(p.reason, PortProblem::LineRefused);
        QCOMPARE(p.line, line);
        QCOMPARE(p.error, error);
        QCOMPARE(p.com, 1);
        QCOMPARE(p.device, pty.slave());
        QCOMPARE(openDescriptors(pty.slave()), 1);

        // Another line works, and the refusal stands.
        lines[(line + 1) % 3](1);
        QCOMPARE(portProblem().reason, PortProblem::LineRefused);
        QCOMPARE(openDescriptors(pty.slave()), 1);
        QVERIFY(checkPort());
    }

    // A pseudo-terminal has no modem lines at all: its refusals are its
    // nature, not a fault.
    void pseudoTerminal_refusesQuietly()
    {
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
        RTS(1);
        DTR(1);
        TXD(1);
        QCOMPARE(portProblem(), PortProblem());
        QCOMPARE(openDescriptors(pty.slave()), 1);
    }
};

QTEST_GUILESS_MAIN(LineRefusalTest)
#include "tst_linerefusal.moc"
