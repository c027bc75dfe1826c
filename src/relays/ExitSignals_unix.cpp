// SPDX-License-Identifier: MIT
#include "ExitSignals.h"

#include "LockFile_unix.h"
#include "PORTINC.h"

#include <QtCore/QSocketNotifier>
#include <QtWidgets/QWidget>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

// The process that opens the port. A child forked from it shares the port's
// open file description, and must never touch its lines.
pid_t mainProcess = 0;

// Qt's main thread and its Wayland event thread may both find the connection
// broken and both call _exit(): the first writes the exit sequence, and the
// process ends only once it has.
enum { Running, Lowering, Lowered };
std::atomic<int> endState {Running};
static_assert(std::atomic<int>::is_always_lock_free);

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
    // A forked child shares the port and must never touch its lines.
    if (::getpid() == mainProcess) {
        releaseLinesOnCrash();
        removeLockFileOnCrash();
    }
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
    mainProcess = ::getpid();
    // A stack overflow's SIGSEGV finds no stack left to run the handler on.
    static char alternateStack[64 * 1024];
    stack_t stack {};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    const int onStack = ::sigaltstack(&stack, nullptr) == 0 ? SA_ONSTACK : 0;
    for (int sig : fatalSignals)
        handle(sig, onFatalSignal, onStack);
}

// Qt's Wayland client ends the process with _exit(1) when the compositor goes
// away (a crash, or a log-out that ends the compositor first), past exit()'s
// handlers and the window's exit sequence. The dynamic linker gives Qt's call
// this _exit in place of the C library's (the program exports it), so the
// lines drop first, with the crash path's async-signal-safe requests, and the
// lock file goes. The C library's own exit() does not come here.
extern "C" void _exit(int status)
{
    if (mainProcess != 0 && ::getpid() == mainProcess) {
        int running = Running;
        if (endState.compare_exchange_strong(running, Lowering)) {
            releaseLinesOnCrash();
            removeLockFileOnCrash();
            endState = Lowered;
        } else {
            // Another thread is at it; a second at most.
            const timespec millisecond {0, 1000000};
            for (int i = 0; i < 1000 && endState != Lowered; ++i)
                ::nanosleep(&millisecond, nullptr);
        }
    }
    ::syscall(SYS_exit_group, status);
    __builtin_unreachable();
}
