// SPDX-License-Identifier: MIT
// dravelsund-lineguard: releases the relays when the window ends unseen.
//
// The window starts it with each port it opens: descriptor 3 is the window's
// own open port (shared, never opened anew: an open() would raise DTR and
// RTS), descriptor 4 one end of a socket pair whose other end only the window
// holds. A byte from the window means it lets the port go itself: the guard
// lets its copy go at once, so that the window's close is the port's last.
// The end of the stream without a byte means the window has ended without
// letting the port go (SIGKILL, the OOM killer): the guard clears the break
// and lowers DTR and RTS, then closes the port. Many
// USB adapters keep a held break past the last close; HUPCL lowers DTR and
// RTS there anyway.
//
// No Qt, nothing but the C library: it is small, and it starts and ends with
// every port.
#include <cerrno>
#include <csignal>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {
constexpr int ignored[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
}

int main()
{
    constexpr int port = 3, window = 4;
    // It outlives the window by a moment, whatever reaches the window's
    // session or process group; it ends when the window's end of the pair
    // closes, and no sooner.
    for (int sig : ignored)
        ::signal(sig, SIG_IGN);
    // Only the two descriptors, nothing of the window's terminal or files.
    ::close_range(0, port - 1, 0);
    ::close_range(window + 1, ~0U, 0);

    char byte = 0;
    ssize_t n = 0;
    do
        n = ::read(window, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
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
    // The window waits for this end to close before its own close, the last.
    ::close(port);
    ::close(window);
    return 0;
}
