// SPDX-License-Identifier: MIT
#include "LockFile_unix.h"

#include "FileName_unix.h"
#include "Journal.h"
#include "SystemTty_unix.h"

#include <QtCore/QList>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

const char lockDirectory[] = "/var/lock";  // on Debian it leads to /run/lock

// The lock file taken, for the crash path and the line guard, which may not
// allocate: valid while `crashCopyValid` is set.
LockFileCopy crashCopy {};
std::atomic<bool> crashCopyValid {false};
static_assert(std::atomic<bool>::is_always_lock_free);

// What a UUCP lock file holds: the PID on its first line in ASCII as nearly
// every program writes it (ten characters and a newline; Qt's lock files add
// more lines), or in four bytes from the oldest ones. A lock with no PID that
// was written in the last few seconds may be one another program is writing
// still: it counts as held. Only a regular file is read: anyone may put a
// FIFO in the lock directory, and reading it would block.
struct LockFile
{
    pid_t pid = 0;
    bool fresh = false;  // no PID, and written just now
    uid_t owner = 0;     // the file's
};

bool justWritten(const struct stat &file)
{
    const time_t age = ::time(nullptr) - file.st_mtime;
    return age >= 0 && age < 5;
}

LockFile readLockFile(const QByteArray &lockPath)
{
    LockFile lock;
    const int fd = ::open(lockPath.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat file {};
    if (fd < 0) {
        lock.fresh = errno != ENOENT && ::lstat(lockPath.constData(), &file) == 0 && justWritten(file);
        lock.owner = file.st_uid;
        return lock;
    }
    char content[64];
    ssize_t length = -1;
    if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode))
        length = ::read(fd, content, sizeof content);
    ::close(fd);
    lock.owner = file.st_uid;
    if (length == sizeof lock.pid && std::memchr(content, '\0', sizeof lock.pid)) {
        // The binary form: a PID's high byte is always 0, while text has no
        // NUL. Its low bytes may be anything, a sign and digits included.
        std::memcpy(&lock.pid, content, sizeof lock.pid);
        lock.pid = std::max(lock.pid, 0);
    } else if (length > 0) {
        const QByteArray first = QByteArray(content, length).split('\n').value(0).trimmed();
        const bool digits = !first.isEmpty() && std::all_of(first.begin(), first.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        const qint64 pid = digits ? first.toLongLong() : 0;
        lock.pid = pid > 0 && pid <= INT_MAX ? pid_t(pid) : 0;
    }
    lock.fresh = lock.pid == 0 && justWritten(file);
    return lock;
}

bool isAlive(pid_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

QByteArray lockPathFor(const QByteArray &name)
{
    return QByteArray(lockDirectory) + "/LCK.." + name;
}

// Whether the user `owner` could use the device `node`.
bool couldUse(uid_t owner, const struct stat &node)
{
    if (owner == 0 || owner == node.st_uid || owner == ::geteuid()
        || (node.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH))
        return true;
    const passwd *user = ::getpwuid(owner);
    return user && isGroupMember(*user, node.st_gid);
}

// The name of the user `uid`, or its number.
QString userName(uid_t uid)
{
    const passwd *user = ::getpwuid(uid);
    return user ? plainText(QString::fromUtf8(user->pw_name)) : QString::number(uid);
}

// Whether a lock that would hold the port counts: one whose owner could not
// use the device is said once, and ignored.
bool counts(const LockFile &lock, const QByteArray &lockPath, const struct stat &node)
{
    if (couldUse(lock.owner, node))
        return true;
    static QList<std::pair<QByteArray, uid_t>> said;
    if (!said.contains(std::pair(lockPath, lock.owner))) {
        said.append(std::pair(lockPath, lock.owner));
        printLine(QStringLiteral("Dravelsund: %1: zaključavanje se ne uzima u obzir: napisao ga je korisnik %2, "
                                 "koji ne može da koristi uređaj")
                      .arg(plainText(decodeFileName(lockPath)), userName(lock.owner)));
    }
    return false;
}

// A stale lock that is not ours to remove (another user's, in the sticky
// lock directory) is said once.
void sayLockNotRemoved(const QByteArray &lock, pid_t pid, int error)
{
    static QList<QByteArray> said;
    if (said.contains(lock))
        return;
    said << lock;
    printLine(QStringLiteral("Dravelsund: %1: zastarelo zaključavanje (PID %2) ne može da se ukloni (%3); port se "
                             "koristi bez fajla zaključavanja")
                  .arg(plainText(decodeFileName(lock)), QString::number(pid), systemWords(error)));
}

void keepForCrash(const QByteArray &lock, const char *content, int length, const struct stat &file)
{
    if (lock.size() >= qsizetype(sizeof crashCopy.path) || length > int(sizeof crashCopy.content))
        return;
    std::memcpy(crashCopy.path, lock.constData(), size_t(lock.size()) + 1);
    std::memcpy(crashCopy.content, content, size_t(length));
    crashCopy.length = length;
    crashCopy.device = file.st_dev;
    crashCopy.inode = file.st_ino;
    crashCopyValid = true;
}

} // namespace

pid_t lockedByLiveProgram(const QByteArray &path, const QByteArray &name, const struct stat &node)
{
    QList<QByteArray> names {path.mid(path.lastIndexOf('/') + 1)};
    if (!names.contains(name))
        names << name;
    for (const QByteArray &n : std::as_const(names)) {
        if (n.isEmpty())
            continue;
        const QByteArray lockPath = lockPathFor(n);
        const LockFile lock = readLockFile(lockPath);
        const bool live = lock.pid != ::getpid() && isAlive(lock.pid);
        if ((live || lock.fresh) && counts(lock, lockPath, node))
            return live ? lock.pid : -1;
    }
    return 0;
}

// Takes the port's UUCP lock file (/var/lock/LCK..ttyUSB0 holding our PID as
// ten characters and a newline), so that terminal programs leave the port
// alone. Written in full under a name of its own first and then linked into
// place, so that no reader ever finds it empty. A lock whose program has gone
// is replaced, and so is one that does not count; another program that found
// it stale too may replace ours in the same moment, so it is read back. Gives the PID of a live holder, -1 for
// a holder whose PID is not known, or 0 once the lock is ours, or when no
// lock can be had here (the lock directory cannot be written, a stale lock
// cannot be removed): the flock and TIOCEXCL remain.
pid_t takeLockFile(const QByteArray &name, const struct stat &node, QByteArray &taken)
{
    const QByteArray lock = lockPathFor(name);
    QByteArray temporary = QByteArray(lockDirectory) + "/LTMP.XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return 0;
    char content[16];
    const int length = std::snprintf(content, sizeof content, "%10d\n", int(::getpid()));
    struct stat file {};  // the lock's own, once linked into place
    const bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, content, size_t(length)) == length
        && ::fstat(fd, &file) == 0;
    ::close(fd);
    pid_t holder = 0;
    for (int attempt = 0; written && attempt < 2; ++attempt) {
        if (::link(temporary.constData(), lock.constData()) == 0) {
            const pid_t pid = readLockFile(lock).pid;
            if (pid == ::getpid()) {
                taken = lock;
                keepForCrash(lock, content, length, file);
            } else {
                holder = pid > 0 ? pid : -1;
            }
            break;
        }
        if (errno != EEXIST)
            break;
        const LockFile found = readLockFile(lock);
        const bool live = found.pid != ::getpid() && isAlive(found.pid);
        if ((live || found.fresh) && counts(found, lock, node)) {
            holder = live ? found.pid : -1;
            break;
        }
        // Stale (its program has gone), or ignored, which has been said.
        if (::unlink(lock.constData()) != 0) {
            if (errno != ENOENT) {
                if (!live && !found.fresh)
                    sayLockNotRemoved(lock, found.pid, errno);
                break;
            }
        }
    }
    ::unlink(temporary.constData());
    return holder;
}

void removeLockFile(QByteArray &taken)
{
    crashCopyValid = false;
    // Only our own: another program may have taken the name since.
    if (!taken.isEmpty() && readLockFile(taken).pid == ::getpid())
        ::unlink(taken.constData());
    taken.clear();
}

const LockFileCopy &takenLockFile()
{
    static const LockFileCopy none {};
    return crashCopyValid ? crashCopy : none;
}

void removeLockFileOnCrash()
{
    if (!crashCopyValid)
        return;
    const int savedErrno = errno;
    // Only our own, as at a close: the file we wrote, holding what we wrote.
    removeIfStillOurs(crashCopy);
    errno = savedErrno;
}
