// SPDX-License-Identifier: MIT
// A device that refuses a line: a USB adapter whose driver has no break (newer
// kernels answer ENOTTY, CDC-ACM devices EPIPE), or one that refuses DTR; and
// one that stalls for a moment (EPIPE once). A pseudo-terminal plays the
// adapter: the system calls the serial-line layer makes are wrapped at link
// time (-Wl,--wrap), so that the node looks like a USB serial device's and
// its driver keeps modem lines of its own and answers as the row says.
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

// TXD held as a break, beside the modem lines' bits.
constexpr int TxdBreak = 0x10000;

struct Adapter
{
    QByteArray node;   // the pseudo-terminal playing it
    int refused = 0;   // the lines whose every request it refuses: TIOCM_RTS, TIOCM_DTR, TxdBreak
    int error = 0;
    int times = -1;    // how many of those requests it refuses before it takes them; -1: all
    int attempts = 0;  // the requests it has had on those lines
    int lines = 0;     // its lines as they stand
    int raised = 0;    // every line that has been up since the test last cleared it
} adapter;

bool isAdapter(int fd)
{
    return !adapter.node.isEmpty() && QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd)) == adapter.node;
}

// The lines a request moves: TIOCMSET sets both modem lines.
int linesOf(unsigned long request, const int *bits)
{
    switch (request) {
    case TIOCMBIS:
    case TIOCMBIC:
        return *bits & (TIOCM_RTS | TIOCM_DTR);
    case TIOCMSET:
        return TIOCM_RTS | TIOCM_DTR;
    case TIOCSBRK:
    case TIOCCBRK:
        return TxdBreak;
    default:
        return 0;
    }
}

void set(int lines)
{
    adapter.lines = lines;
    adapter.raised |= lines;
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

// Its driver has modem lines and a break, and refuses what the row says.
extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (!isAdapter(fd))
        return __real_ioctl(fd, request, argument);
    int *bits = static_cast<int *>(argument);
    if (linesOf(request, bits) & adapter.refused) {
        ++adapter.attempts;
        if (adapter.times != 0) {
            adapter.times -= adapter.times > 0 ? 1 : 0;
            errno = adapter.error;
            return -1;
        }
    }
    const int breakOn = adapter.lines & TxdBreak;
    switch (request) {
    case TIOCMGET:
        *bits = adapter.lines & ~TxdBreak;
        return 0;
    case TIOCMSET:
        set((*bits & (TIOCM_RTS | TIOCM_DTR)) | breakOn);
        return 0;
    case TIOCMBIS:
        set(adapter.lines | (*bits & (TIOCM_RTS | TIOCM_DTR)));
        return 0;
    case TIOCMBIC:
        set(adapter.lines & ~*bits);
        return 0;
    case TIOCSBRK:
        set(adapter.lines | TxdBreak);
        return 0;
    case TIOCCBRK:
        set(adapter.lines & ~TxdBreak);
        return 0;
    default:
        return __real_ioctl(fd, request, argument);
    }
}

// The adapter's bit for each Line.
constexpr int bitOf[] = {TIOCM_RTS, TxdBreak, TIOCM_DTR};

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
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("line");
        QTest::newRow("no break in the driver (ENOTTY)") << ENOTTY << int(LineTxd);
        QTest::newRow("CDC-ACM, or a PL2303 that stalls at every break (EPIPE)") << EPIPE << int(LineTxd);
        QTest::newRow("DTR refused (EINVAL)") << EINVAL << int(LineDtr);
    }
    void refused()
    {
        QFETCH(int, error);
        QFETCH(int, line);
        adapter = {QFile::encodeName(pty.slave()), bitOf[line], error};
        // Lowering DTR right after the open is refused too; that refusal is
        // the device's, and opening goes on. The line it refuses is one it
        // cannot raise: no line counts as up.
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
        QVERIFY(!anyLineUp());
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
        const int other = (line + 1) % 3;
        lines[other](1);
        QCOMPARE(adapter.lines, bitOf[other]);
        QCOMPARE(portProblem().reason, PortProblem::LineRefused);
        QCOMPARE(portProblem().line, line);
        QCOMPARE(openDescriptors(pty.slave()), 1);
        QVERIFY(checkPort());
    }

    // A USB stall (EPIPE) may last a moment: the request is made again at
    // once, and only a second EPIPE is the device's refusal. Any other
    // refusal is not asked twice.
    void stall_data()
    {
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("times");     // refusals before the adapter takes the request
        QTest::addColumn<int>("attempts");  // requests made
        QTest::addColumn<bool>("refused");
        QTest::newRow("a break stalls once: done") << int(LineTxd) << EPIPE << 1 << 2 << false;
        QTest::newRow("RTS stalls once: done") << int(LineRts) << EPIPE << 1 << 2 << false;
        QTest::newRow("DTR stalls once: done") << int(LineDtr) << EPIPE << 1 << 2 << false;
        QTest::newRow("a break stalls twice: refused") << int(LineTxd) << EPIPE << 2 << 2 << true;
        QTest::newRow("no break (ENOTTY) once: refused, not asked again") << int(LineTxd) << ENOTTY << 1 << 1 << true;
    }
    void stall()
    {
        QFETCH(int, line);
        QFETCH(int, error);
        QFETCH(int, times);
        QFETCH(int, attempts);
        QFETCH(bool, refused);
        adapter.node = QFile::encodeName(pty.slave());
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
        adapter.refused = bitOf[line];
        adapter.error = error;
        adapter.times = times;
        int (*const lines[])(int) = {RTS, TXD, DTR};
        lines[line](1);
        QCOMPARE(adapter.attempts, attempts);
        QCOMPARE(adapter.lines, refused ? 0 : bitOf[line]);
        const PortProblem p = portProblem();
        QCOMPARE(p.reason, refused ? PortProblem::LineRefused : PortProblem::None);
        QCOMPARE(p.line, refused ? line : -1);
        QCOMPARE(p.error, refused ? error : 0);
    }

    // The open raises DTR and RTS, and lowers them at once; where that lower
    // fails (a USB adapter under load), both count as up until each has been
    // lowered, so that the sleep is held back and the end lowers them.
    void openLowerFailed_linesUpUntilLowered()
    {
        adapter = {QFile::encodeName(pty.slave()), TIOCM_RTS | TIOCM_DTR, ETIMEDOUT, 1};
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
        QCOMPARE(adapter.attempts, 1);
        QVERIFY(anyLineUp());
        QCOMPARE(RTS(0), 1);
        QVERIFY(anyLineUp());  // DTR still
        QCOMPARE(DTR(0), 1);
        QVERIFY(!anyLineUp());
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);  // lowered at the open this time
        QVERIFY(!anyLineUp());
    }

    // RTS and DTR in one request, which a device that refuses one of them
    // refuses whole: each line's own request finds the one it refuses, the
    // other is done, and no line goes up that was not asked up.
    void combined_data()
    {
        QTest::addColumn<int>("refused");  // the lines the adapter refuses
        QTest::addColumn<int>("error");
        QTest::addColumn<int>("times");
        QTest::addColumn<bool>("rts");
        QTest::addColumn<bool>("dtr");
        QTest::addColumn<int>("line");     // the refused line told, -1: none
        QTest::addColumn<int>("after");    // the adapter's lines after
        QTest::addColumn<int>("took");     // what RTSDTR answers: the lines that took their values
        const int R = TIOCM_RTS, D = TIOCM_DTR, both = RTSDTR_RTS | RTSDTR_DTR;
        QTest::newRow("both up, DTR refused") << D << EINVAL << -1 << true << true << int(LineDtr) << R << int(RTSDTR_RTS);
        QTest::newRow("both up, RTS refused") << R << EINVAL << -1 << true << true << int(LineRts) << D << int(RTSDTR_DTR);
        QTest::newRow("RTS up, DTR down, DTR refused") << D << EINVAL << -1 << true << false << int(LineDtr) << R
                                                       << int(RTSDTR_RTS);
        QTest::newRow("RTS down, DTR up, DTR refused") << D << ENOTTY << -1 << false << true << int(LineDtr) << 0
                                                       << int(RTSDTR_RTS);
        QTest::newRow("RTS down, DTR up, RTS refused") << R << ENOTTY << -1 << false << true << int(LineRts) << D
                                                       << int(RTSDTR_DTR);
        // Neither took: a relay shown on for DTR would be a failure shown as done.
        QTest::newRow("both up, both refused: RTS told") << (R | D) << EINVAL << -1 << true << true << int(LineRts) << 0
                                                          << 0;
        QTest::newRow("both up, a stall once") << (R | D) << EPIPE << 1 << true << true << -1 << (R | D) << both;
        QTest::newRow("both up, refused once: each line takes its own") << (R | D) << EINVAL << 1 << true << true << -1
                                                                         << (R | D) << both;
    }
    void combined()
    {
        QFETCH(int, refused);
        QFETCH(int, error);
        QFETCH(int, times);
        QFETCH(bool, rts);
        QFETCH(bool, dtr);
        QFETCH(int, line);
        QFETCH(int, after);
        QFETCH(int, took);
        adapter.node = QFile::encodeName(pty.slave());
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
        adapter.refused = refused;
        adapter.error = error;
        adapter.times = times;
        adapter.raised = 0;
        QCOMPARE(RTSDTR(rts, dtr), took);
        QCOMPARE(adapter.lines, after);
        const int asked = (rts ? TIOCM_RTS : 0) | (dtr ? TIOCM_DTR : 0);
        QCOMPARE(adapter.raised & ~asked, 0);
        const PortProblem p = portProblem();
        QCOMPARE(p.reason, line < 0 ? PortProblem::None : PortProblem::LineRefused);
        QCOMPARE(p.line, line);
        QCOMPARE(p.error, line < 0 ? 0 : error);
        QCOMPARE(openDescriptors(pty.slave()), 1);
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
