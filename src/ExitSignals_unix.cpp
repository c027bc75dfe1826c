// SPDX-License-Identifier: MIT
#include "ExitSignals.h"

#include "PORTINC.h"

#include <QtCore/QSocketNotifier>
#include <QtWidgets/QWidget>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

// Only async-signal-safe work here: one byte into the pipe.
void onExitSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

// Signals whose default action ends the process. SIGTRAP, SIGPROF and
// SIGVTALRM are left to debuggers and profilers.
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGABRT, SIGQUIT, SIGSYS,
                                SIGXCPU, SIGXFSZ, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2};

struct sigaction previousAction[NSIG];

void onFatalSignal(int sig)
{
    releaseLinesOnCrash();
    // Whatever handled the signal before (the system's default, or a
    // sanitizer's report) handles it again once this handler returns.
    ::sigaction(sig, &previousAction[sig], nullptr);
    ::raise(sig);
}

// Installs `handler` for `sig` unless the program was started with the signal
// ignored, as nohup and background jobs of a shell do.
void handle(int sig, void (*handler)(int), int flags)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = flags;
    struct sigaction previous = {};
    if (::sigaction(sig, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
        return;
    previousAction[sig] = previous;
    ::sigaction(sig, &action, nullptr);
}

} // namespace

void closeOnExitSignals(QWidget *window)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;

    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        char bytes[16];
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        window->close();
    });

    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        handle(sig, onExitSignal, SA_RESTART);
}

void releaseLinesOnFatalSignals()
{
    for (int sig : fatalSignals)
        handle(sig, onFatalSignal, 0);
}
