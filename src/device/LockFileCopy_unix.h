// SPDX-License-Identifier: MIT
#pragma once

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// The UUCP lock file the window wrote, as the ends that may not allocate
// need it: the window's own crash path, and its line guard after a SIGKILL,
// which gets it in the memory the two share. Nothing but the C library.
struct LockFileCopy
{
    char path[PATH_MAX];
    char content[16];  // the PID in ten characters and a newline
    int length;        // 0: no lock file taken
    dev_t device;      // the file written, not one put in its place since
    ino_t inode;
};

// Removes the lock file while it is still the file written and holds what
// was written: anyone may write in /var/lock, and another program may have
// taken the name over since. A symbolic link is never followed, and
// unlink() removes a link, never its target. The file stays open until
// after the unlink, so that no new file can come under its inode number
// meanwhile; the moment between the last look and the unlink cannot be
// closed (UUCP locks have no lock of their own), but once our program has
// gone, only one that found the lock stale in that very moment would lose
// its own. Async-signal-safe.
inline void removeIfStillOurs(const LockFileCopy &lock)
{
    if (lock.length <= 0 || lock.length > int(sizeof lock.content) || !std::memchr(lock.path, '\0', sizeof lock.path))
        return;
    const int fd = ::open(lock.path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat file {}, now {};
    char content[sizeof lock.content + 1];
    const bool same = ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && file.st_dev == lock.device
        && file.st_ino == lock.inode;
    const ssize_t length = same ? ::read(fd, content, sizeof content) : -1;
    if (length == lock.length && std::memcmp(content, lock.content, size_t(length)) == 0
        && ::lstat(lock.path, &now) == 0 && now.st_dev == file.st_dev && now.st_ino == file.st_ino)
        ::unlink(lock.path);
    ::close(fd);
}
