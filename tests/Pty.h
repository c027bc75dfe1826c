// SPDX-License-Identifier: MIT
#pragma once

// Pseudo-terminals standing in for serial ports, and the COM map pointing at
// them. Tests never reach a real port: mapComPort() is the only way they name
// one, and requireMappedToPty() fails a test whose map points anywhere else.

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

class Pty
{
public:
    Pty()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0)
            m_slave = QString::fromLocal8Bit(::ptsname(m_master));
    }
    ~Pty() { hangUp(); }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    bool isValid() const { return m_master >= 0 && m_slave.startsWith(QLatin1String("/dev/pts/")); }
    QString slave() const { return m_slave; }
    int master() const { return m_master; }

    // Closing the master hangs the slave up, as unplugging a USB adapter does.
    void hangUp()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

private:
    int m_master = -1;
    QString m_slave;
};

inline void mapComPort(int n, const QString &device)
{
    qputenv("DRAVELSUND_COM" + QByteArray::number(n), QFile::encodeName(device));
}

// True when COMn is mapped to a pseudo-terminal or to a place inside `scratch`
// (a test's own folder, for symlinks and missing devices).
inline bool isSafelyMapped(int n, const QString &scratch = {})
{
    const QString device = qEnvironmentVariable("DRAVELSUND_COM" + QByteArray::number(n));
    if (device.startsWith(QLatin1String("/dev/pts/")) || device.startsWith(QLatin1String("/nonexistent/")))
        return true;
    return !scratch.isEmpty() && device.startsWith(scratch + QLatin1Char('/'));
}

// The UUCP lock file a program takes for the port while it has it open.
inline QString lockFileOf(const Pty &pty)
{
    return QStringLiteral("/var/lock/LCK..") + QFileInfo(pty.slave()).fileName();
}

// A program killed with the port open leaves its lock file behind, for the
// next program to find stale; a test that kills one clears it, so that the
// pseudo-terminal's number comes free for later tests.
inline void removeLockFile(const Pty &pty)
{
    QFile::remove(lockFileOf(pty));
}

// The name a pseudo-terminal gets was another's before: a lock file that a
// program killed with it open left behind (one without the line guard) is
// removed first, where no live process holds it. Gives the PID of a live
// holder, whose file is left alone, or 0.
inline qint64 clearStaleLockFile(const Pty &pty)
{
    const QByteArray lock = QFile::encodeName(lockFileOf(pty));
    struct stat file {};
    if (::lstat(lock.constData(), &file) != 0)
        return 0;
    qint64 pid = 0;
    const int fd = S_ISREG(file.st_mode) ? ::open(lock.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd >= 0) {
        char content[64];
        const ssize_t length = ::read(fd, content, sizeof content);
        ::close(fd);
        pid = length > 0 ? QByteArray(content, length).split('\n').value(0).trimmed().toLongLong() : 0;
    }
    if (pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM))
        return pid;
    ::unlink(lock.constData());
    return 0;
}

// The PID of a process that has ended, as a stale lock file holds one.
inline pid_t deadPid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// How many of this process's descriptors are open on `device`.
inline int openDescriptors(const QString &device)
{
    const QString target = QFileInfo(device).canonicalFilePath();
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files))
        if (QFile::symLinkTarget(fds.filePath(fd)) == target)
            ++count;
    return count;
}
