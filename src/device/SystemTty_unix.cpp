// SPDX-License-Identifier: MIT
#include "SystemTty_unix.h"

#include "Journal.h"

#include <QtCore/QFile>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

bool listed(const QString &file, const QByteArray &name, bool firstWordOfEachLine)
{
    QFile list(file);
    if (!list.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : list.read(4096).split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (firstWordOfEachLine ? words.value(0) == name : words.contains(name))
            return true;
    }
    return false;
}

// A device number as /proc/<pid>/stat gives a controlling terminal.
unsigned int ttyNumber(dev_t device)
{
    const unsigned int maj = major(device), min = minor(device);
    return (min & 0xFF) | (maj << 8) | ((min & ~0xFFu) << 12);
}

} // namespace

bool isSystemConsole(const QByteArray &name, const QString &sysClassTty, const QString &procConsoles)
{
    return !name.isEmpty()
        && (listed(sysClassTty + QStringLiteral("/console/active"), name, false) || listed(procConsoles, name, true));
}

bool isPseudoTerminal(dev_t device)
{
    return major(device) >= 136 && major(device) <= 143;
}

TerminalUser controllingProcess(dev_t device)
{
    // Every process is looked at: this is the cost of the check, so it reads
    // each stat file with one read into one buffer, and parses no more of it
    // than it needs.
    TerminalUser found;
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return found;
    DIR *entries = ::fdopendir(::dup(proc));
    const unsigned int wanted = ttyNumber(device);
    const pid_t self = ::getpid();
    while (const dirent *entry = entries ? ::readdir(entries) : nullptr) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        char path[sizeof entry->d_name + 8];
        std::snprintf(path, sizeof path, "%s/stat", entry->d_name);
        const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char stat[512];
        const ssize_t length = ::read(fd, stat, sizeof stat - 1);
        ::close(fd);
        if (length <= 0)
            continue;
        stat[length] = '\0';
        // "pid (comm) state ppid pgrp session tty_nr ..."; comm may hold anything, ')' included.
        const char *open = std::strchr(stat, '('), *close = std::strrchr(stat, ')');
        if (!open || !close || close < open)
            continue;
        char state = 0;
        long ppid = 0, group = 0, session = 0;
        unsigned int tty = 0;
        if (std::sscanf(close + 1, " %c %ld %ld %ld %u", &state, &ppid, &group, &session, &tty) != 5
            || tty != wanted)
            continue;
        const pid_t pid = pid_t(std::atol(entry->d_name));
        if (pid == self)
            continue;
        if (found.pid == 0 || pid == session) {
            found.pid = pid;
            found.name = plainText(QString::fromUtf8(open + 1, close - open - 1));
        }
        if (pid == session)
            break;
    }
    if (entries)
        ::closedir(entries);
    ::close(proc);
    return found;
}

bool isGroupMember(const passwd &user, gid_t group)
{
    int count = 64;
    std::vector<gid_t> groups(count);
    if (::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) < 0) {
        groups.resize(count);
        ::getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count);
    }
    groups.resize(std::max(count, 0));
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}
