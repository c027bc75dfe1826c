// SPDX-License-Identifier: MIT
#include "SerialDevice.h"

#include "FakedBreak_unix.h"
#include "FileName_unix.h"
#include "Journal.h"
#include "LineGuard_unix.h"
#include "LockFile_unix.h"
#include "SystemTty_unix.h"
#include "Termios_unix.h"

#include <QtCore/QFile>
#include <QtCore/QList>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Linux drives the port through the program's own descriptor rather than Qt
// Serial Port: every open() raises DTR and RTS, and Qt's open is a second one
// whose set-up runs before the program can lower them again.

namespace {

// Read from signal handlers, so lock-free.
std::atomic<int> openDescriptor {-1};
static_assert(std::atomic<int>::is_always_lock_free);

struct Device
{
    int fd = -1;
    termios2 saved {};      // the settings the port had before
    QByteArray lockFile;    // the UUCP lock file taken, if any
    QByteArray name;        // the device node's own name (ttyUSB0)
    bool pseudoTerminal = false;
    bool breakFaked = false;  // the adapter only pulses TXD for a break (FakedBreak_unix.h)
} device;

PortProblem failure(PortProblem::Reason reason, int error)
{
    PortProblem p;
    p.reason = reason;
    p.error = error;
    p.systemText = systemWords(error);
    return p;
}

// The program behind a PID, as far as /proc tells. Its name is anyone's to
// set, a newline included: read whole, as plain text.
PortProblem heldBy(pid_t pid)
{
    PortProblem p = failure(PortProblem::Held, EBUSY);
    if (pid <= 0)
        return p;
    p.holderPid = pid;
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (comm.open(QIODevice::ReadOnly)) {
        QByteArray name = comm.read(64);
        if (name.endsWith('\n'))
            name.chop(1);
        p.holder = plainText(QString::fromUtf8(name));
    }
    return p;
}

bool isGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV;
}

// The name of the device node itself: a /dev/serial/by-id link leads to ttyUSB0.
QByteArray ownName(const QByteArray &path)
{
    char resolved[PATH_MAX];
    if (!::realpath(path.constData(), resolved))
        return {};
    const char *slash = std::strrchr(resolved, '/');
    return slash ? QByteArray(slash + 1) : QByteArray(resolved);
}

// The serial core's "type" of the port: "0" for one the kernel registered
// with no chip behind it (the 8250 driver lists ttyS0 to ttyS3 on any PC).
// Other drivers have no such file; TIOCGSERIAL is no help there, as cdc_acm
// answers type 0 for every adapter.
bool hasNoChip(const QByteArray &name)
{
    QFile type(QStringLiteral("/sys/class/tty/%1/type").arg(QString::fromLocal8Bit(name)));
    return !name.isEmpty() && type.open(QIODevice::ReadOnly) && type.readAll().trimmed() == "0";
}

// Whether process `pid` has a descriptor open on the device `node`; true
// where that cannot be seen (another user's process, to a normal user). Each
// descriptor's file is looked at with the attributes the system has at hand,
// so that one on a network file system that hangs cannot hang the window.
bool hasOpen(pid_t pid, const struct stat &node)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/fd", int(pid));
    DIR *fds = ::opendir(path);
    if (!fds)
        return errno != ENOENT;
    bool found = false;
    while (const dirent *entry = ::readdir(fds)) {
        struct statx file {};
        if (entry->d_name[0] != '.'
            && ::statx(::dirfd(fds), entry->d_name, AT_STATX_DONT_SYNC, STATX_TYPE, &file) == 0
            && S_ISCHR(file.stx_mode) && makedev(file.stx_rdev_major, file.stx_rdev_minor) == node.st_rdev) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// The holder of a lock on the node, as /proc/locks names it. A flock goes
// with the open file description: the process that took it may have ended
// (its number may be another program's by now), or let go of the port,
// while a process it started holds it: then its PID is told as the one
// that started the holder, with no name.
PortProblem heldByKernelLock(pid_t pid, const struct stat &node)
{
    if (pid <= 0 || hasOpen(pid, node))
        return heldBy(pid);
    PortProblem p = failure(PortProblem::Held, EBUSY);
    p.holderPid = pid;
    p.holderGone = true;
    return p;
}

// A lock another program holds on the device node (flock(), as terminal
// programs take, or a POSIX lock), as /proc/locks lists it: by the device the
// node lives on and its inode. Read without opening the port. Gives the
// holder's PID, -1 when the lock names none (an open file description's
// lock), or 0 when there is no lock.
pid_t lockedInKernel(const struct stat &node)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray self = QByteArray::number(::getpid());
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"; waiters have "->" after the number.
    for (const QByteArray &line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields[1] == "->" || fields[4] == self)
            continue;
        const QList<QByteArray> id = fields[5].split(':');
        if (id.size() != 3)
            continue;
        bool ok[3] = {};
        const bool sameNode = id[0].toUInt(&ok[0], 16) == major(node.st_dev)
            && id[1].toUInt(&ok[1], 16) == minor(node.st_dev) && id[2].toULongLong(&ok[2]) == node.st_ino;
        if (sameNode && ok[0] && ok[1] && ok[2]) {
            const int pid = fields[4].toInt();
            return pid > 0 ? pid : -1;
        }
    }
    return 0;
}

// Who may use the device, for a user who may not: its group, when the group
// may read and write it and is not root's, and whether the user is a member
// already (listed in the group file, but not in this login's groups).
PortProblem noPermission(int error, const QByteArray &path)
{
    PortProblem p = failure(PortProblem::NoPermission, error);
    const passwd *user = ::getpwuid(::getuid());
    if (user)
        p.user = QString::fromLocal8Bit(user->pw_name);
    struct stat node {};
    if (::stat(path.constData(), &node) != 0 || node.st_gid == 0
        || (node.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return p;
    if (const group *g = ::getgrgid(node.st_gid))
        p.group = QString::fromLocal8Bit(g->gr_name);
    p.inGroup = user && isGroupMember(*user, node.st_gid);
    return p;
}

PortProblem openFailure(int error, const QByteArray &path)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return noPermission(error, path);
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return failure(PortProblem::Missing, error);
    case ENOTDIR:  // a name through a file, or with a slash after a device's
        return failure(PortProblem::NoUart, error);
    case EBUSY:
        return heldBy(0);
    default:
        return failure(PortProblem::Other, error);
    }
}

// A request that moves a line. A USB adapter's stall (EPIPE) may be over at
// once, so it is asked again once, right away; a second EPIPE is the
// driver's answer. Async-signal-safe.
int lineRequest(int fd, unsigned long request, const int *bits = nullptr)
{
    int result = ::ioctl(fd, request, bits);
    if (result != 0 && errno == EPIPE)
        result = ::ioctl(fd, request, bits);
    return result;
}

// A driver's refusal of a request it has no way to carry out: ENOTTY (no
// such operation, as newer kernels' USB serial layer answers a break on a
// driver without one), EINVAL, EPIPE (CDC-ACM, where it comes again at the
// request's second try) or EOPNOTSUPP.
bool isRefusal(int error)
{
    return error == ENOTTY || error == EINVAL || error == EPIPE || error == EOPNOTSUPP;
}

// Every open() of a serial port raises DTR and RTS (the kernel does it, even
// with O_NONBLOCK), which energises relays 1 and 3 until they are lowered.
// Whether both are down now: a device that refuses the request for both
// (one that has no such line) has each lowered alone, and a line it refuses
// is one it cannot raise either. A pseudo-terminal has neither line.
bool lowerModemLines(int fd, bool pseudoTerminal)
{
    const int both = TIOCM_DTR | TIOCM_RTS;
    if (lineRequest(fd, TIOCMBIC, &both) == 0 || pseudoTerminal)
        return true;
    if (!isRefusal(errno))
        return false;
    bool lowered = true;
    for (const int line : {TIOCM_DTR, TIOCM_RTS})
        lowered = (lineRequest(fd, TIOCMBIC, &line) == 0 || isRefusal(errno)) && lowered;
    return lowered;
}

// An exclusive holder (TIOCEXCL) shows only through a descriptor: a normal
// user's open fails with EBUSY before the driver acts, root's goes through.
bool heldExclusively(int fd)
{
    int exclusive = 0;
    return ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive;
}

// EIO and its kin on an open port: an 8250 port with no chip answers so from
// the start, a USB adapter once it is unplugged.
PortProblem requestFailure(int error, const QByteArray &name)
{
    if (isGone(error))
        return failure(hasNoChip(name) ? PortProblem::NoUart : PortProblem::Disconnected, error);
    return failure(PortProblem::Other, error);
}

// Character devices that are terminals of their own, never a serial port:
// the process's controlling terminal (/dev/tty), the system console, and the
// pseudo-terminal multiplexer (/dev/ptmx, whose every open makes a new one).
bool isOwnTerminal(dev_t device)
{
    return major(device) == 5 && minor(device) <= 2;
}

// Relay 2 through an adapter that only fakes a held break: refused, and the
// adapter named.
LineResult refuseFakedBreak(PortProblem &problem)
{
    problem = failure(PortProblem::LineRefused, EOPNOTSUPP);
    problem.line = LineTxd;
    problem.adapter = adapterName(device.name);
    return LineResult::Failed;
}

// What a failed line request means; `line` is the one refused, if it is.
LineResult answer(int error, Line line, PortProblem &problem)
{
    // A pseudo-terminal has no modem lines: that is its answer, not a fault.
    if (device.pseudoTerminal && isRefusal(error))
        return LineResult::Refused;
    if (isRefusal(error)) {
        problem = failure(PortProblem::LineRefused, error);
        problem.line = line;
        return LineResult::Failed;
    }
    problem = requestFailure(error, device.name);
    if (isGone(error))
        closeDevice();
    return LineResult::Failed;
}

} // namespace

bool openDevice(const QString &path, const ComSettings &settings, PortProblem &problem, bool &lowered)
{
    // Whatever can be known without an open() is asked first: opening a port
    // another program holds would switch its lines.
    const QByteArray node = encodeFileName(path);
    struct stat status {};
    if (::stat(node.constData(), &status) != 0) {
        problem = openFailure(errno, node);
        return false;
    }
    // Only a character device can be a serial port; opening anything else (a
    // FIFO, say) may block or do something of its own.
    if (!S_ISCHR(status.st_mode) || isOwnTerminal(status.st_rdev)) {
        problem = failure(PortProblem::NoUart, ENOTTY);
        return false;
    }
    const QByteArray name = ownName(node);
    if (hasNoChip(name)) {
        problem = failure(PortProblem::NoUart, EIO);
        return false;
    }
    if (::faccessat(AT_FDCWD, node.constData(), R_OK | W_OK, AT_EACCESS) != 0) {
        problem = openFailure(errno, node);
        return false;
    }
    if (isSystemConsole(name)) {
        problem = failure(PortProblem::Console, EBUSY);
        problem.terminal = QString::fromLocal8Bit(name);
        return false;
    }
    if (const pid_t pid = lockedByLiveProgram(node, name, status)) {
        problem = heldBy(pid);
        return false;
    }
    if (const pid_t pid = lockedInKernel(status)) {
        problem = heldByKernelLock(pid, status);
        return false;
    }
    // The dearest check last: it reads every process's stat file.
    if (const TerminalUser login = controllingProcess(status.st_rdev); login.pid > 0) {
        problem = failure(PortProblem::Login, EBUSY);
        problem.holder = login.name;
        problem.holderPid = login.pid;
        problem.terminal = QString::fromLocal8Bit(name);
        return false;
    }

    const int fd = ::open(node.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        problem = openFailure(errno, node);
        return false;
    }
    const bool pseudoTerminal = isPseudoTerminal(status.st_rdev);
    lowered = lowerModemLines(fd, pseudoTerminal);

    termios2 saved {};
    std::optional<termios2> wanted;
    if (heldExclusively(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        problem = heldBy(0);
    } else if (::ioctl(fd, TCGETS2, &saved) != 0) {
        // A character device with no terminal settings (/dev/null) is no serial port.
        problem = errno == ENOTTY ? failure(PortProblem::NoUart, errno) : requestFailure(errno, name);
    } else if (!(wanted = termiosFor(settings, saved))) {
        problem = failure(PortProblem::Other, EINVAL);
    } else if (const pid_t holder = takeLockFile(name, status, device.lockFile)) {
        problem = heldBy(holder);
    } else if (::ioctl(fd, TCSETS2, &*wanted) != 0) {
        problem = failure(PortProblem::Other, errno);
        removeLockFile(device.lockFile);
    } else {
        // A port its last user left at speed 0 has its lines down; the
        // kernel raises DTR and RTS when the speed is set from 0.
        if ((saved.c_cflag & CBAUD) == B0)
            lowered = lowerModemLines(fd, pseudoTerminal);
        ::ioctl(fd, TIOCEXCL);
        device.fd = fd;
        device.saved = saved;
        device.name = name;
        device.pseudoTerminal = pseudoTerminal;
        device.breakFaked = false;
        openDescriptor = fd;
        startLineGuard(fd, takenLockFile());
        return true;
    }
    ::close(fd);
    return false;
}

bool deviceIsOpen()
{
    return device.fd >= 0;
}

LineResult writeLine(Line line, bool on, PortProblem &problem)
{
    int result = 0;
    switch (line) {
    case LineRts:
    case LineDtr: {
        const int bits = line == LineRts ? TIOCM_RTS : TIOCM_DTR;
        result = lineRequest(device.fd, on ? TIOCMBIS : TIOCMBIC, &bits);
        break;
    }
    case LineTxd:
        if (on && device.breakFaked)
            return refuseFakedBreak(problem);
        result = lineRequest(device.fd, on ? TIOCSBRK : TIOCCBRK);
        if (result == 0 && (device.breakFaked || (on && breakIsFaked(device.fd)))) {
            // Cleared at once: the driver puts the speed back once its byte
            // has gone (it waits for that, a quarter of a second).
            if (on)
                ::ioctl(device.fd, TIOCCBRK);
            device.breakFaked = true;
            return refuseFakedBreak(problem);
        }
        break;
    }
    return result == 0 ? LineResult::Done : answer(errno, line, problem);
}

LineResult writeModemLines(bool rts, bool dtr, PortProblem &problem, bool &rtsTook, bool &dtrTook)
{
    rtsTook = dtrTook = false;
    int result = 0;
    if (rts == dtr) {
        const int bits = TIOCM_RTS | TIOCM_DTR;
        result = lineRequest(device.fd, rts ? TIOCMBIS : TIOCMBIC, &bits);
    } else {
        // One up, one down: the whole set of modem bits at once, the others
        // (OUT2, which an 8250 needs for its interrupts) as they are.
        int bits = 0;
        result = lineRequest(device.fd, TIOCMGET, &bits);
        if (result == 0) {
            bits = (bits & ~(TIOCM_RTS | TIOCM_DTR)) | (rts ? TIOCM_RTS : 0) | (dtr ? TIOCM_DTR : 0);
            result = lineRequest(device.fd, TIOCMSET, &bits);
        }
    }
    if (result == 0) {
        rtsTook = dtrTook = true;
        return LineResult::Done;
    }
    if (!isRefusal(errno) || device.pseudoTerminal) {
        const LineResult whole = answer(errno, LineRts, problem);
        rtsTook = dtrTook = whole != LineResult::Failed;  // a pseudo-terminal's answer: nothing is wrong
        return whole;
    }
    // A device that refuses one line refuses the request for both: each
    // line's own request finds which, and the other line is done. Only what
    // was asked goes up.
    const LineResult rtsResult = writeLine(LineRts, rts, problem);
    rtsTook = rtsResult != LineResult::Failed;
    if (!rtsTook && problem.reason != PortProblem::LineRefused)
        return rtsResult;  // not a refusal: the device may have gone
    PortProblem dtrProblem;
    const LineResult dtrResult = writeLine(LineDtr, dtr, dtrProblem);
    dtrTook = dtrResult != LineResult::Failed;
    if (dtrTook)
        return rtsResult;
    // Both refused: the problem holds one line, RTS's. A device gone goes first.
    if (rtsTook || dtrProblem.reason != PortProblem::LineRefused)
        problem = dtrProblem;
    return LineResult::Failed;
}

bool deviceStillThere(PortProblem &problem)
{
    termios2 attrs {};
    if (::ioctl(device.fd, TCGETS2, &attrs) == 0 || !isGone(errno))
        return true;
    problem = requestFailure(errno, device.name);
    return false;
}

void closeDevice()
{
    if (device.fd < 0)
        return;
    openDescriptor = -1;
    // The earlier settings back, but for the two that would move the lines
    // after us, and the port no longer exclusive (on a pseudo-terminal the
    // flag outlives the descriptor).
    const termios2 back = termiosPutBack(device.saved);
    ::ioctl(device.fd, TCSETS2, &back);
    ::ioctl(device.fd, TIOCNXCL);
    stopLineGuard();
    ::close(device.fd);
    device.fd = -1;
    removeLockFile(device.lockFile);
}

void releaseLinesOnCrash()
{
    const int fd = openDescriptor;
    if (fd < 0)
        return;
    const int savedErrno = errno;
    const int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    lineRequest(fd, TIOCCBRK);
    lineRequest(fd, TIOCMBIC, &dtr);
    lineRequest(fd, TIOCMBIC, &rts);
    // The exclusive flag belongs to the terminal and would outlive the
    // process wherever another descriptor keeps the terminal open (the
    // master of a pseudo-terminal that stands for a network serial port).
    ::ioctl(fd, TIOCNXCL);
    errno = savedErrno;
}
