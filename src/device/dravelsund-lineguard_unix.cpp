// SPDX-License-Identifier: MIT
// dravelsund-lineguard: releases the relays when the window ends unseen.
//
// The window starts it with each port it opens: descriptor 3 is the window's
// own open port (shared, never opened anew: an open() would raise DTR and
// RTS), descriptor 4 memory the two share, with a robust mutex that the
// window's main thread holds while the port is open (LineGuard_unix.h). The
// window gives it up with `letGo` set when it lets the port go itself: the
// guard lets its copy go at once, so that the window's close is the port's
// last. Where the window's main thread dies holding it (SIGKILL, the OOM
// killer), the kernel hands it on with EOWNERDEAD as that thread ends, before
// the rest of the process is torn down: the guard clears the break and
// lowers DTR and RTS, then closes the port. Many USB adapters keep a held
// break past the last close; HUPCL lowers DTR and RTS there anyway. Last it
// removes the port's UUCP lock file, which the window's own ends remove
// but a SIGKILL leaves, naming a PID that may soon be another program's:
// only while it is still the file the window wrote (LockFileCopy_unix.h).
//
// No Qt, nothing but the C library: it is small, and it starts and ends with
// every port.
#include "LineGuard_unix.h"

#include <csignal>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

namespace {
constexpr int ignored[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
}

int main()
{
    constexpr int port = 3, memory = 4;
    // It outlives the window by a moment, whatever reaches the window's
    // session or process group, and ends once the window is done with it.
    for (int sig : ignored)
        ::signal(sig, SIG_IGN);
    // Only the two descriptors, nothing of the window's terminal or files.
    ::close_range(0, port - 1, 0);
    ::close_range(memory + 1, ~0U, 0);
    void *mapped = ::mmap(nullptr, sizeof(LineGuardShared), PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    ::close(memory);

    auto *shared = mapped == MAP_FAILED ? nullptr : static_cast<LineGuardShared *>(mapped);
    const bool abandoned = !shared || ::pthread_mutex_lock(&shared->held) != 0 || !shared->letGo;
    if (abandoned) {
        // Two requests, each a control transfer on a USB adapter: the break
        // first, then DTR and RTS together, as the 8250's own close drops them.
        const int lines = TIOCM_DTR | TIOCM_RTS;
        ::ioctl(port, TIOCCBRK);
        ::ioctl(port, TIOCMBIC, &lines);
        // The exclusive mark belongs to the terminal: where another
        // descriptor keeps it open (the master of a pseudo-terminal that
        // stands for a network serial port), it would outlive the window.
        ::ioctl(port, TIOCNXCL);
    }
    // The window waits for this end before its own close, the last. Nothing
    // is left to flush, nor any handler to run (a sanitizer's leak check
    // would write to a standard error that is closed).
    ::close(port);
    if (abandoned && shared)
        removeIfStillOurs(shared->lock);
    ::_exit(0);
}
