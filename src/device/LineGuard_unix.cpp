// SPDX-License-Identifier: MIT
#include "LineGuard_unix.h"

#include <QtCore/QByteArray>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Guard
{
    pid_t pid = 0;
    int pidfd = -1;  // readable once it has ended, its copy of the port closed
    LineGuardShared *shared = nullptr;
} guard;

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

// The shared memory, `held` taken by this thread (the main one, which lives
// as long as the process).
LineGuardShared *share(int memory)
{
    if (::ftruncate(memory, sizeof(LineGuardShared)) != 0)
        return nullptr;
    void *mapped = ::mmap(nullptr, sizeof(LineGuardShared), PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    auto *shared = static_cast<LineGuardShared *>(mapped);
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    const bool held = ::pthread_mutex_init(&shared->held, &attributes) == 0
        && ::pthread_mutex_lock(&shared->held) == 0;
    ::pthread_mutexattr_destroy(&attributes);
    if (!held) {
        ::munmap(mapped, sizeof(LineGuardShared));
        return nullptr;
    }
    shared->letGo = 0;
    return shared;
}

// `held` given up and the memory let go. A robust mutex is on its thread's
// list through the mutex itself: it must not be unmapped while held.
void unshare(LineGuardShared *shared)
{
    shared->letGo = 1;
    ::pthread_mutex_unlock(&shared->held);
    ::munmap(shared, sizeof(LineGuardShared));
}

// The guard, with the port as its descriptor 3 and the shared memory as 4.
pid_t spawn(const QByteArray &program, int port, int memory)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, port, 3);
    ::posix_spawn_file_actions_adddup2(&actions, memory, 4);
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
    if (::posix_spawn(&pid, program.constData(), &actions, &attributes, argv, envp) != 0)
        pid = 0;
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace

void startLineGuard(int fd)
{
    stopLineGuard();
    const QByteArray program = guardProgram();
    if (program.isEmpty())
        return;
    const int memory = ::memfd_create("dravelsund-lineguard", MFD_CLOEXEC);
    // Copies above 4 first, so that neither dup2 overwrites the other's source.
    const int port = ::fcntl(fd, F_DUPFD_CLOEXEC, 5);
    const int shared = memory < 0 ? -1 : ::fcntl(memory, F_DUPFD_CLOEXEC, 5);
    if (memory >= 0)
        ::close(memory);
    if (port >= 0 && shared >= 0 && (guard.shared = share(shared))) {
        guard.pid = spawn(program, port, shared);
        // Glibc 2.36's <sys/pidfd.h> cannot be included from C++.
        guard.pidfd = guard.pid > 0 ? int(::syscall(SYS_pidfd_open, guard.pid, 0)) : -1;
    }
    if (port >= 0)
        ::close(port);
    if (shared >= 0)
        ::close(shared);
    if (guard.pid <= 0 && guard.shared)
        unshare(guard.shared);
    if (guard.pid <= 0)
        guard = {};
}

void stopLineGuard()
{
    if (guard.pid <= 0)
        return;
    guard.shared->letGo = 1;
    ::pthread_mutex_unlock(&guard.shared->held);
    // It ends once it has let go of the port. One that does not within a
    // second (stopped by someone) is ended: it must not hold the port.
    // (Without a pidfd, before Linux 5.3, it is waited for all the same.)
    pollfd ended {guard.pidfd, POLLIN, 0};
    int ready = guard.pidfd < 0 ? 1 : -1;
    while (ready < 0) {
        ready = ::poll(&ended, 1, 1000);
        if (ready < 0 && errno != EINTR)
            ready = 1;
    }
    if (ready == 0)
        ::kill(guard.pid, SIGKILL);
    while (::waitpid(guard.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (guard.pidfd >= 0)
        ::close(guard.pidfd);
    ::munmap(guard.shared, sizeof(LineGuardShared));
    guard = {};
}
