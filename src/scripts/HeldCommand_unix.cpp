// SPDX-License-Identifier: MIT
#include "HeldCommand.h"

#include "Journal.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStandardPaths>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// The signal handlers' one way out: each signal as it came, read in the
// event loop. Non-blocking, so that a handler never waits, and closed at
// exec, so that the command has none of it.
int told[2] = {-1, -1};

struct Told
{
    int signal;
    int code;  // siginfo's si_code: who sent it
};

void tell(int signal, siginfo_t *info, void *)
{
    const int saved = errno;
    const Told t {signal, info ? info->si_code : SI_USER};
    [[maybe_unused]] const ssize_t written = ::write(told[1], &t, sizeof t);
    errno = saved;
}

// The signals a command gets back as the system's own where this process
// took or ignored them: those taken here, and SIGPIPE, which the bus's
// library ignores for itself. One ignored when this process started stays
// ignored, as a shell leaves it (nohup, a command started with &).
constexpr int handedOn[] = {SIGINT, SIGTERM, SIGCHLD, SIGPIPE};

} // namespace

struct HeldCommand::Private
{
    pid_t child = 0;
    sigset_t maskAtStart;
    sigset_t ignoredAtStart;
    std::unique_ptr<QSocketNotifier> notifier;
};

HeldCommand::HeldCommand()
    : d(std::make_unique<Private>())
{
    ::sigemptyset(&d->ignoredAtStart);
    ::sigprocmask(SIG_SETMASK, nullptr, &d->maskAtStart);
    for (int signal : handedOn) {
        struct sigaction now {};
        if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
            ::sigaddset(&d->ignoredAtStart, signal);
    }
    if (::pipe2(told, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    d->notifier = std::make_unique<QSocketNotifier>(told[0], QSocketNotifier::Read);
    connect(d->notifier.get(), &QSocketNotifier::activated, this, [this] {
        Told t {};
        while (::read(told[0], &t, sizeof t) == sizeof t) {
            if (t.signal == SIGCHLD) {
                int status = 0;
                if (d->child > 0 && ::waitpid(d->child, &status, WNOHANG) == d->child) {
                    d->child = 0;
                    emit ended(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
                }
                continue;
            }
            // The terminal's Ctrl+C (from the kernel) has reached the command
            // in the same process group already; one sent by a process to this
            // one is passed on. One sent to the whole group by a process
            // reaches the command twice: nothing tells it from one sent here.
            if (d->child > 0 && t.code <= 0)
                ::kill(d->child, t.signal);
            emit interrupted(t.signal);
        }
    });
    struct sigaction taken {};
    taken.sa_sigaction = tell;
    taken.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&taken.sa_mask);
    for (int signal : {SIGINT, SIGTERM}) {
        if (!::sigismember(&d->ignoredAtStart, signal))
            ::sigaction(signal, &taken, nullptr);
    }
    taken.sa_flags |= SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &taken, nullptr);
}

HeldCommand::~HeldCommand() = default;

QString HeldCommand::programOf(const QString &name)
{
    // A name with a slash is a path, as a shell takes it.
    if (name.contains(u'/')) {
        const QFileInfo file(name);
        return file.exists() && !file.isDir() ? name : QString();
    }
    return name.isEmpty() ? QString() : QStandardPaths::findExecutable(name);
}

bool HeldCommand::start(const QString &program, const QStringList &command, int *status, QString *why)
{
    std::vector<QByteArray> arguments;
    for (const QString &argument : command)
        arguments.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t defaults;
    ::sigemptyset(&defaults);
    for (int signal : handedOn) {
        if (!::sigismember(&d->ignoredAtStart, signal))
            ::sigaddset(&defaults, signal);
    }
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setsigmask(&attributes, &d->maskAtStart);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t child = 0;
    const int error = ::posix_spawn(&child, QFile::encodeName(program).constData(), nullptr, &attributes,
                                    argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        *status = error == ENOENT ? 127 : 126;
        *why = systemWords(error);
        return false;
    }
    // Its SIGCHLD, however soon it comes, is read in the event loop, after this.
    d->child = child;
    return true;
}

bool HeldCommand::isRunning() const
{
    return d->child > 0;
}
