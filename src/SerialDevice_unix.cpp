// SPDX-License-Identifier: MIT
#include "SerialDevice.h"

#include "Termios_unix.h"

#include <QtCore/QFile>
#include <QtCore/QList>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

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
} device;

const char lockDirectory[] = "/var/lock";  // on Debian it leads to /run/lock

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

PortProblem failure(PortProblem::Reason reason, int error)
{
    PortProblem p;
    p.reason = reason;
    p.error = error;
    p.systemText = systemText(error);
    return p;
}

// The program behind a PID, as far as /proc tells.
PortProblem heldBy(pid_t pid)
{
    PortProblem p = failure(PortProblem::Held, EBUSY);
    if (pid <= 0)
        return p;
    p.holderPid = pid;
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (comm.open(QIODevice::ReadOnly))
        p.holder = QString::fromLocal8Bit(comm.readLine(64).trimmed());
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

// The PID a UUCP lock file holds: on its first line in ASCII as nearly every
// program writes it (ten characters and a newline; Qt's lock files add more
// lines), or in four bytes from the oldest ones. 0 when it holds none.
pid_t lockFilePid(const QByteArray &lockPath)
{
    QFile lock(QFile::decodeName(lockPath));
    if (!lock.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray content = lock.read(64);
    bool ascii = false;
    const qint64 pid = content.split('\n').value(0).trimmed().toLongLong(&ascii);
    if (ascii)
        return pid > 0 && pid <= INT_MAX ? pid_t(pid) : 0;
    // Not a number in text: the binary form, whose bytes may be anything.
    pid_t binary = 0;
    if (content.size() == sizeof binary)
        std::memcpy(&binary, content.constData(), sizeof binary);
    return binary > 0 ? binary : 0;
}

bool isAlive(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

QByteArray lockPathFor(const QByteArray &name)
{
    return QByteArray(lockDirectory) + "/LCK.." + name;
}

// A UUCP lock file left by a program that is still running, under the name
// the port was given or the device's own: the PID holding it, or 0.
pid_t lockedByLiveProgram(const QByteArray &path, const QByteArray &name)
{
    QList<QByteArray> names {path.mid(path.lastIndexOf('/') + 1)};
    if (!names.contains(name))
        names << name;
    for (const QByteArray &n : std::as_const(names)) {
        const pid_t pid = n.isEmpty() ? 0 : lockFilePid(lockPathFor(n));
        if (pid != ::getpid() && isAlive(pid))
            return pid;
    }
    return 0;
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
    if (user) {
        int count = 64;
        std::vector<gid_t> groups(count);
        if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
            groups.resize(count);
            ::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count);
        }
        groups.resize(std::max(count, 0));
        p.inGroup = std::find(groups.begin(), groups.end(), node.st_gid) != groups.end();
    }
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
    case ENOTDIR:
        return failure(PortProblem::Missing, error);
    case EBUSY:
        return heldBy(0);
    default:
        return failure(PortProblem::Other, error);
    }
}

// Takes the port's UUCP lock file (/var/lock/LCK..ttyUSB0 holding our PID as
// ten characters and a newline), so that terminal programs leave the port
// alone. Written in full under another name first and then linked into place,
// so that no reader ever finds it empty. A lock whose program has gone is
// replaced. Gives the PID of a live holder, or 0 once the lock is ours, or
// when the lock directory cannot be written (the flock and TIOCEXCL remain).
pid_t takeLockFile(const QByteArray &name, QByteArray &taken)
{
    const QByteArray lock = lockPathFor(name);
    const QByteArray temporary = QByteArray(lockDirectory) + "/LTMP." + QByteArray::number(::getpid());
    char content[16];
    const int length = std::snprintf(content, sizeof content, "%10d\n", int(::getpid()));
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    const bool written = ::write(fd, content, size_t(length)) == length;
    ::close(fd);
    pid_t holder = 0;
    for (int attempt = 0; written && attempt < 2; ++attempt) {
        if (::link(temporary.constData(), lock.constData()) == 0) {
            taken = lock;
            break;
        }
        if (errno != EEXIST)
            break;
        const pid_t pid = lockFilePid(lock);
        if (pid != ::getpid() && isAlive(pid)) {
            holder = pid;
            break;
        }
        ::unlink(lock.constData());  // stale: its program has gone
    }
    ::unlink(temporary.constData());
    return holder;
}

void removeLockFile()
{
    // Only our own: another program may have taken the name since.
    if (!device.lockFile.isEmpty() && lockFilePid(device.lockFile) == ::getpid())
        ::unlink(device.lockFile.constData());
    device.lockFile.clear();
}

// Every open() of a serial port raises DTR and RTS (the kernel does it, even
// with O_NONBLOCK), which energises relays 1 and 3 until they are lowered.
void lowerModemLines(int fd)
{
    const int bits = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &bits);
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

} // namespace

bool openDevice(const QString &path, const ComSettings &settings, PortProblem &problem)
{
    // Whatever can be known without an open() is asked first: opening a port
    // another program holds would switch its lines.
    const QByteArray node = QFile::encodeName(path);
    struct stat status {};
    if (::stat(node.constData(), &status) != 0) {
        problem = openFailure(errno, node);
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
    if (const pid_t pid = lockedByLiveProgram(node, name)) {
        problem = heldBy(pid);
        return false;
    }
    if (const pid_t pid = lockedInKernel(status)) {
        problem = heldBy(pid);
        return false;
    }

    const int fd = ::open(node.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        problem = openFailure(errno, node);
        return false;
    }
    lowerModemLines(fd);

    termios2 saved {};
    std::optional<termios2> wanted;
    if (heldExclusively(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        problem = heldBy(0);
    } else if (::ioctl(fd, TCGETS2, &saved) != 0) {
        problem = requestFailure(errno, name);
    } else if (!(wanted = termiosFor(settings, saved))) {
        problem = failure(PortProblem::Other, EINVAL);
    } else if (const pid_t holder = takeLockFile(name, device.lockFile)) {
        problem = heldBy(holder);
    } else if (::ioctl(fd, TCSETS2, &*wanted) != 0) {
        problem = failure(PortProblem::Other, errno);
        removeLockFile();
    } else {
        ::ioctl(fd, TIOCEXCL);
        device.fd = fd;
        device.saved = saved;
        device.name = name;
        openDescriptor = fd;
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
        result = ::ioctl(device.fd, on ? TIOCMBIS : TIOCMBIC, &bits);
        break;
    }
    case LineTxd:
        result = ::ioctl(device.fd, on ? TIOCSBRK : TIOCCBRK);
        break;
    }
    if (result == 0)
        return LineResult::Done;
    const int error = errno;
    // A pseudo-terminal has no modem lines: that is its answer, not a fault.
    if (error == ENOTTY || error == EINVAL)
        return LineResult::Refused;
    problem = requestFailure(error, device.name);
    if (isGone(error))
        closeDevice();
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
    // As Qt did: the earlier settings back, and the port no longer exclusive
    // (on a pseudo-terminal the flag outlives the descriptor).
    ::ioctl(device.fd, TCSETS2, &device.saved);
    ::ioctl(device.fd, TIOCNXCL);
    ::close(device.fd);
    device.fd = -1;
    removeLockFile();
}

void releaseLinesOnCrash()
{
    const int fd = openDescriptor;
    if (fd < 0)
        return;
    const int savedErrno = errno;
    const int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    ::ioctl(fd, TIOCCBRK);
    ::ioctl(fd, TIOCMBIC, &dtr);
    ::ioctl(fd, TIOCMBIC, &rts);
    errno = savedErrno;
}
