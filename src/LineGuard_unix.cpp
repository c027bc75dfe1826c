// SPDX-License-Identifier: MIT
#include "LineGuard_unix.h"

#include <QtCore/QByteArray>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t guard = 0;
int guardEnd = -1;  // ours: its end sees the end of the stream when this process ends

// Installed, the guard is in libexec (DRAVELSUND_LINEGUARD_DIR, relative to
// the program's folder); in the build tree it is beside the program.
QByteArray guardProgram()
{
    static const QByteArray program = [] {
        char exe[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0)
            return QByteArray();
        QByteArray dir(exe, n);
        dir.truncate(dir.lastIndexOf('/') + 1);
        for (const QByteArray &candidate : {dir + DRAVELSUND_LINEGUARD_DIR "/dravelsund-lineguard",
                                            dir + "dravelsund-lineguard"}) {
            if (::access(candidate.constData(), X_OK) == 0)
                return candidate;
        }
        return QByteArray();
    }();
    return program;
}

} // namespace

void startLineGuard(int fd)
{
    stopLineGuard();
    const QByteArray program = guardProgram();
    int ends[2];
    if (program.isEmpty() || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return;
    // The guard gets them as 3 and 4; copies above both first, so that
    // neither dup2 overwrites the other's source.
    const int port = ::fcntl(fd, F_DUPFD_CLOEXEC, 5);
    const int theirs = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 5);
    ::close(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, port, 3);
    ::posix_spawn_file_actions_adddup2(&actions, theirs, 4);
    ::posix_spawnattr_init(&attributes);
    // A session of its own: a terminal's hang-up or Ctrl+C, and a kill of the
    // window's process group, leave it to outlive the window by its moment.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    char *const argv[] = {const_cast<char *>("dravelsund-lineguard"), nullptr};
    char *const envp[] = {nullptr};
    pid_t pid = 0;
    const bool started = port >= 0 && theirs >= 0
        && ::posix_spawn(&pid, program.constData(), &actions, &attributes, argv, envp) == 0;
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (port >= 0)
        ::close(port);
    if (theirs >= 0)
        ::close(theirs);
    if (!started) {
        ::close(ends[0]);
        return;
    }
    guard = pid;
    guardEnd = ends[0];
}

void stopLineGuard()
{
    if (guard <= 0)
        return;
    const char letGo = 1;
    [[maybe_unused]] const ssize_t sent = ::write(guardEnd, &letGo, 1);
    // Its end closes once it has let go of the port. One that does not answer
    // within a second (stopped by someone) is ended: it must not hold the port.
    pollfd end {guardEnd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&end, 1, 1000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            ::kill(guard, SIGKILL);
        break;
    }
    ::close(guardEnd);
    while (::waitpid(guard, nullptr, 0) < 0 && errno == EINTR) {
    }
    guard = 0;
    guardEnd = -1;
}
