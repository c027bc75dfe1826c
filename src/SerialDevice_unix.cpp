#include "SerialDevice.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtSerialPort/QSerialPort>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

QString systemComDevice(int port)
{
    return QStringLiteral("/dev/ttyS%1").arg(port - 1);
}

namespace {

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

} // namespace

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
        if (!opened)
            serial.close();
    }
    ::close(probe);
    return opened;
}
