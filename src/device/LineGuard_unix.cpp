// SPDX-License-Identifier: MIT
#include "LineGuard_unix.h"

#include "FileName_unix.h"
#include "Journal.h"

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
#include <utility>

namespace {

struct Guard
{
    pid_t pid = 0;
    int pidfd = -1;  // readable once it has ended, its copy of the port closed
    LineGuardShared *shared = nullptr;
} guard;

// The guard's program, or the one that cannot be started and why.
struct GuardProgram
{
    QByteArray path;
    int error = 0;  // 0 with no path: none is installed here (a test's program)
};

// Installed, the guard is in libexec (DRAVELSUND_LINEGUARD_DIR, relative to
// the program's folder); in the build tree it is beside the program. One
// there that this user cannot reach (a folder on the way closed to it, the
// program not executable) is the one named, the last such.
const GuardProgram &guardProgram()
{
    static const GuardProgram program = [] {
        GuardProgram found;
        char exe[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0)
            return GuardProgram {"/proc/self/exe", n < 0 ? errno : ENOENT};
        QByteArray dir(exe, n);
        dir.truncate(dir.lastIndexOf('/') + 1);
        for (const QByteArray &candidate : {dir + DRAVELSUND_LINEGUARD_DIR "/dravelsund-lineguard",
                                            dir + "dravelsund-lineguard"}) {
            if (::access(candidate.constData(), X_OK) == 0)
                return GuardProgram {candidate, 0};
            if (errno != ENOENT && errno != ENOTDIR)
                found = {candidate, errno};
        }
        return found;
    }();
    return program;
}

// A port driven without a guard is said once: after a SIGKILL, a USB
// adapter would keep a held break (relay 2) past the port's last close.
void sayNotStarted(const QByteArray &program, int error)
{
    static bool said = false;
    if (!std::exchange(said, true))
        printLine(QStringLiteral("Dravelsund: čuvar linija ne može da se pokrene (%1: %2): ako program bude ubijen "
                                 "(SIGKILL), relej 2 može da ostane uključen")
                      .arg(plainText(decodeFileName(program)), systemWords(error)));
}

// The shared memory, `held` taken by this thread (the main one, which lives
// as long as the process), with the port's lock file. errno says why not.
LineGuardShared *share(int memory, const LockFileCopy &lock)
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
    int error = ::pthread_mutex_init(&shared->held, &attributes);
    if (error == 0)
        error = ::pthread_mutex_lock(&shared->held);
    ::pthread_mutexattr_destroy(&attributes);
    if (error != 0) {
        ::munmap(mapped, sizeof(LineGuardShared));
        errno = error;
        return nullptr;
    }
    shared->letGo = 0;
    shared->lock = lock;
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

// The guard, with the port as its descriptor 3 and the shared memory as 4:
// 0, or why it did not start (glibc's posix_spawn gives exec's error too).
int spawn(const QByteArray &program, int port, int memory, pid_t &pid)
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
    const int error = ::posix_spawn(&pid, program.constData(), &actions, &attributes, argv, envp);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    return error;
}

// The guard for `fd`, started: 0, or the error that kept it from starting.
int start(const QByteArray &program, int fd, const LockFileCopy &lock)
{
    const int memory = ::memfd_create("dravelsund-lineguard", MFD_CLOEXEC);
    if (memory < 0)
        return errno;
    // Copies above 4 first, so that neither dup2 overwrites the other's source.
    const int shared = ::fcntl(memory, F_DUPFD_CLOEXEC, 5);
    int error = shared < 0 ? errno : 0;
    ::close(memory);
    const int port = error != 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 5);
    if (error == 0 && port < 0)
        error = errno;
    if (error == 0 && !(guard.shared = share(shared, lock)))
        error = errno;
    if (error == 0)
        error = spawn(program, port, shared, guard.pid);
    if (error == 0) {
        // Glibc 2.36's <sys/pidfd.h> cannot be included from C++.
        guard.pidfd = int(::syscall(SYS_pidfd_open, guard.pid, 0));
    } else {
        if (guard.shared)
            unshare(guard.shared);
        guard = {};
    }
    if (port >= 0)
        ::close(port);
    if (shared >= 0)
        ::close(shared);
    return error;
}

} // namespace

void startLineGuard(int fd, const LockFileCopy &lock)
{
    stopLineGuard();
    const GuardProgram &program = guardProgram();
    const int error = program.error != 0 || program.path.isEmpty() ? program.error : start(program.path, fd, lock);
    if (error != 0)
        sayNotStarted(program.path, error);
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
