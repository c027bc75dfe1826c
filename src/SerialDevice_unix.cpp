// SPDX-License-Identifier: MIT
#include "SerialDevice.h"

#include "PORTINC.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>
#include <QtSerialPort/QSerialPort>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

QString systemComDevice(int port)
{
    return QStringLiteral("/dev/ttyS%1").arg(port - 1);
}

namespace {

// Read from signal handlers, so lock-free.
std::atomic<int> openDescriptor {-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Every open() of a serial port raises DTR and RTS (the kernel does it, even
// with O_NONBLOCK), which energises relays 1 and 3 until they are lowered.
// Done on each descriptor right after its open, before anything else.
void lowerModemLines(int fd)
{
    const int bits = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMBIC, &bits);
}

// A look at the device through a descriptor of our own, before Qt touches its
// settings: root opens straight through another program's TIOCEXCL, and Qt
// ignores flock(), which terminal programs use to claim a port.
bool heldElsewhere(int fd)
{
#ifdef TIOCGEXCL
    int exclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive)
        return true;
#endif
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return true;
    ::flock(fd, LOCK_UN);
    return false;
}

// A UUCP-style lock file ("LCK..ttyUSB0" holding a PID) left by a terminal
// program that is still running, under the name the port was given or the
// device's own (a /dev/serial/by-id link leads to ttyUSB0). Qt honours only
// its own lock files and takes older foreign ones for stale.
bool lockedByLiveProgram(const QString &path)
{
    QStringList names{QFileInfo(path).fileName()};
    if (const QString own = QFileInfo(path).canonicalFilePath().section('/', -1); !names.contains(own))
        names << own;
    for (const QString &name : std::as_const(names)) {
        // /var/lock is where such programs write (on Debian it leads to /run/lock).
        QFile lock(QStringLiteral("/var/lock/LCK..") + name);
        if (name.isEmpty() || !lock.open(QIODevice::ReadOnly))
            continue;
        bool ok = false;
        const qint64 pid = lock.readLine(32).trimmed().toLongLong(&ok);
        if (ok && pid > 0 && pid != ::getpid() && (::kill(pid_t(pid), 0) == 0 || errno == EPERM))
            return true;
    }
    return false;
}

// A lock another program holds on the device node (flock(), as terminal
// programs take, or a POSIX lock), as /proc/locks lists it: by the device the
// node lives on and its inode. Read without opening the port.
bool lockedInKernel(const struct stat &node)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return false;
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
        if (sameNode && ok[0] && ok[1] && ok[2])
            return true;
    }
    return false;
}

// HUPCL makes the kernel lower DTR and RTS at the last close of the device,
// which is all that is left when the process is killed outright (SIGKILL, the
// OOM killer). Qt keeps whatever the device had, and `stty -hupcl` from an
// earlier program persists. Qt restores the earlier settings at a normal close.
void hangUpOnLastClose(int fd)
{
    termios attrs {};
    if (::tcgetattr(fd, &attrs) == 0 && !(attrs.c_cflag & HUPCL)) {
        attrs.c_cflag |= HUPCL;
        ::tcsetattr(fd, TCSANOW, &attrs);
    }
}

} // namespace

void rememberOpenHandle(QSerialPort &serial)
{
    openDescriptor = serial.handle();
}

void forgetOpenHandle()
{
    openDescriptor = -1;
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

bool openUnlessBusy(QSerialPort &serial, const QString &path)
{
    // Whatever can be known without an open() is asked first: opening a port
    // another program holds would switch its lines.
    const QByteArray device = QFile::encodeName(path);
    struct stat node {};
    if (::stat(device.constData(), &node) != 0 || lockedByLiveProgram(path) || lockedInKernel(node))
        return false;

    // Kept open until Qt has its own descriptor: TIOCEXCL can only be read
    // through one.
    const int probe = ::open(device.constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0)
        return false;
    lowerModemLines(probe);

    bool opened = false;
    if (!heldElsewhere(probe) && serial.open(QIODevice::WriteOnly)) {
        const int fd = int(serial.handle());
        lowerModemLines(fd);
        opened = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (opened)
            hangUpOnLastClose(fd);
        else
            serial.close();
    }
    ::close(probe);
    return opened;
}
