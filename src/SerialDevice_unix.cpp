// SPDX-License-Identifier: MIT
#include "SerialDevice.h"

#include "PORTINC.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtSerialPort/QSerialPort>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

QString systemComDevice(int port)
{
    return QStringLiteral("/dev/ttyS%1").arg(port - 1);
}

namespace {

// Read from signal handlers, so lock-free.
std::atomic<int> openDescriptor {-1};
static_assert(std::atomic<int>::is_always_lock_free);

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
// program that is still running. Qt honours only its own lock files and takes
// older foreign ones for stale.
bool lockedByLiveProgram(const QString &path)
{
    // /var/lock is where such programs write (on Debian it leads to /run/lock).
    QFile lock(QStringLiteral("/var/lock/LCK..") + QFileInfo(path).fileName());
    if (!lock.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    const qint64 pid = lock.readLine(32).trimmed().toLongLong(&ok);
    return ok && pid > 0 && pid != ::getpid() && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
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
    // Kept open until Qt has its own descriptor, so that the device sees one
    // first open, not two (each first open raises DTR and RTS).
    const int probe = ::open(QFile::encodeName(path).constData(),
                             O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0)
        return false;

    bool opened = false;
    if (!heldElsewhere(probe) && !lockedByLiveProgram(path) && serial.open(QIODevice::WriteOnly)) {
        opened = ::flock(int(serial.handle()), LOCK_EX | LOCK_NB) == 0;
        if (opened)
            hangUpOnLastClose(int(serial.handle()));
        else
            serial.close();
    }
    ::close(probe);
    return opened;
}
