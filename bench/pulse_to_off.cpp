// SPDX-License-Identifier: MIT
// Pulse to off: pulses of Re1 asked of the real window, over the real
// serial-line layer on a pseudo-terminal, each timed at the line from its on
// to its off (the RTS requests, wrapped at link time) against the duration
// asked for.
// usage: pulse_to_off [PULSES] [MILLISECONDS]   prints how late the off came,
// median, p99 and the latest, in milliseconds.
#include "Prog01.h"
#include "Relays.h"

#include <QtWidgets/QApplication>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <vector>

extern "C" int __real_ioctl(int fd, unsigned long request, ...);

namespace {

long long on = 0, off = 0;  // when RTS was last asked up and down, ns

long long now()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

} // namespace

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if ((request == TIOCMBIS || request == TIOCMBIC) && *static_cast<const int *>(argument) == TIOCM_RTS)
        (request == TIOCMBIS ? on : off) = now();
    return __real_ioctl(fd, request, argument);
}

int main(int argc, char *argv[])
{
    const int pulses = argc > 1 ? std::atoi(argv[1]) : 200;
    const int milliseconds = argc > 2 ? std::atoi(argv[2]) : 20;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return 2;
    qputenv("DRAVELSUND_COM1", ::ptsname(master));
    qputenv("DRAVELSUND_COM2", "/nonexistent/COM2");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TForm1 form;
    form.FormCreate();  // the window is never shown here

    std::vector<double> late;
    for (int i = 0; i < pulses; ++i) {
        off = 0;
        if (!form.relays().pulse(0, milliseconds).isEmpty())
            return 3;
        while (off == 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        late.push_back(double(off - on) / 1e6 - milliseconds);
    }
    std::sort(late.begin(), late.end());
    std::printf("median_ms=%.3f\np99_ms=%.3f\nmax_ms=%.3f\n", late[late.size() / 2], late[late.size() * 99 / 100],
                late.back());
    return 0;
}
