// SPDX-License-Identifier: MIT
// An adapter that only fakes a held break: the ch341 driver on a CH340
// without a break register answers TIOCSBRK with one NUL byte at 46 baud,
// which shows in the output queue (TIOCOUTQ) right after. A pseudo-terminal
// plays the adapter: the system calls the serial-line layer makes are wrapped
// at link time (-Wl,--wrap), so that its node looks like a USB serial
// device's, and every request on it is written down.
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
    QByteArray node;           // the pseudo-terminal playing it
    int queuedByBreak = 0;     // what TIOCSBRK leaves in the output queue
    int queued = 0;
    QStringList requests;      // its line requests and output-queue reads, in order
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

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (isAdapter(fd)) {
        switch (request) {
        case TIOCMBIS:
        case TIOCMBIC: {
            const int bits = *static_cast<const int *>(argument);
            adapter.requests << QStringLiteral("%1 %2").arg(request == TIOCMBIS ? "TIOCMBIS" : "TIOCMBIC").arg(bits);
            return 0;
        }
        case TIOCSBRK:
            adapter.requests << "TIOCSBRK";
            adapter.queued = adapter.queuedByBreak;
            return 0;
        case TIOCCBRK:
            adapter.requests << "TIOCCBRK";
            adapter.queued = 0;  // the driver waits until its byte has gone
            return 0;
        case TIOCOUTQ:
            adapter.requests << "TIOCOUTQ";
            *static_cast<int *>(argument) = adapter.queued;
            return 0;
        }
    }
    return __real_ioctl(fd, request, argument);
}

class FakedBreakTest : public QObject
{
    Q_OBJECT

    Pty pty;

    const QString rts = QStringLiteral("TIOCMBIS %1").arg(TIOCM_RTS);
    const QString dtr = QStringLiteral("TIOCMBIS %1").arg(TIOCM_DTR);

    void open(int queuedByBreak)
    {
        adapter = {QFile::encodeName(pty.slave()), queuedByBreak, 0, {}};
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
        adapter.requests.clear();
    }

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

    // The break is cleared at once (the driver puts the speed back), relay 2
    // is refused and the adapter named; later breaks are not even asked for,
    // and the other two relays go on working.
    void faked()
    {
        open(1);
        TXD(1);
        QCOMPARE(adapter.requests, QStringList({"TIOCSBRK", "TIOCOUTQ", "TIOCCBRK"}));
        PortProblem p = portProblem();
        QCOMPARE(p.reason, PortProblem::LineRefused);
        QCOMPARE(p.line, int(LineTxd));
        QVERIFY(!p.adapter.isEmpty());
        QCOMPARE(openDescriptors(pty.slave()), 1);

        adapter.requests.clear();
        TXD(1);
        RTS(1);
        DTR(1);
        TXD(0);  // the exit sequence's: asked (it restores the speed), and the refusal stands
        QCOMPARE(adapter.requests, QStringList({rts, dtr, "TIOCCBRK"}));
        QCOMPARE(portProblem(), p);
        QVERIFY(checkPort());

        // A port opened anew is asked again.
        open(1);
        TXD(1);
        QCOMPARE(adapter.requests, QStringList({"TIOCSBRK", "TIOCOUTQ", "TIOCCBRK"}));
        QCOMPARE(portProblem().reason, PortProblem::LineRefused);
    }

    // A real break queues nothing: it holds, and nothing more is asked.
    void held()
    {
        open(0);
        TXD(1);
        RTS(1);
        TXD(0);
        TXD(1);
        QCOMPARE(adapter.requests, QStringList({"TIOCSBRK", "TIOCOUTQ", rts, "TIOCCBRK", "TIOCSBRK", "TIOCOUTQ"}));
        QCOMPARE(portProblem(), PortProblem());
    }
};

QTEST_GUILESS_MAIN(FakedBreakTest)
#include "tst_fakedbreak.moc"
