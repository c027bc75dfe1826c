// SPDX-License-Identifier: MIT
// Open to lowered: an LD_PRELOAD library timing, inside the program and
// without a tracer's cost per call, how long DTR and RTS stay raised after
// each open() of a port. Every open of a serial port raises both lines; the
// time runs until TIOCMBIC (or TIOCMSET) has cleared both on that device,
// through any descriptor.
//   OPEN_TO_LOWERED_DEVICES  device paths to watch, separated by ':'
//   OPEN_TO_LOWERED_LOG      file that gets "<device> <n> <nanoseconds>" for
//                            the process's n-th open of the device
// A pseudo-terminal refuses the requests (it has no modem lines); the request
// is what is timed, as on a real port it is what lowers the lines.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

struct Device
{
    std::string path;
    int opens = 0;
    std::vector<std::pair<int, long long>> raisedAt;  // opens (n, time) whose lines are not yet both cleared
    int raised = 0;                   // TIOCM_DTR | TIOCM_RTS still up
};

std::mutex lock;
std::vector<Device> devices;
int fdDevice[1024];  // 1 + index into devices, by descriptor

long long now()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void init()
{
    const char *list = std::getenv("OPEN_TO_LOWERED_DEVICES");
    for (std::string rest = list ? list : ""; !rest.empty();) {
        const size_t colon = rest.find(':');
        devices.push_back({rest.substr(0, colon), 0, {}, 0});
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
}

int opened(const char *path, int fd);
void lineRequest(int fd, unsigned long request, const void *arg);

using OpenFn = int (*)(const char *, int, ...);
using OpenAtFn = int (*)(int, const char *, int, ...);
using Open2Fn = int (*)(const char *, int);

// The C library's own functions, looked up once before main() so that no
// lookup lands inside a timed span.
struct
{
    OpenFn open, open64;
    Open2Fn open_2, open64_2;
    OpenAtFn openat, openat64;
    int (*ioctl)(int, unsigned long, ...);
} real;

[[gnu::constructor]] void resolve()
{
    real.open = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "open"));
    real.open64 = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "open64"));
    real.open_2 = reinterpret_cast<Open2Fn>(::dlsym(RTLD_NEXT, "__open_2"));
    real.open64_2 = reinterpret_cast<Open2Fn>(::dlsym(RTLD_NEXT, "__open64_2"));
    real.openat = reinterpret_cast<OpenAtFn>(::dlsym(RTLD_NEXT, "openat"));
    real.openat64 = reinterpret_cast<OpenAtFn>(::dlsym(RTLD_NEXT, "openat64"));
    real.ioctl = reinterpret_cast<int (*)(int, unsigned long, ...)>(::dlsym(RTLD_NEXT, "ioctl"));
    init();
    // Once through the timed paths, so that the first timed open does not
    // pay for this library's own first page faults.
    const int bits = 0;
    lineRequest(0, TIOCMBIC, &bits);
    opened("", -1);
    now();
}

void log(const std::string &device, int n, long long ns)
{
    const char *path = std::getenv("OPEN_TO_LOWERED_LOG");
    if (!path)
        return;
    const int fd = real.open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string line = device + " " + std::to_string(n) + " " + std::to_string(ns) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

// The kernel raises the lines as the last step of open(), so the time runs
// from its return.
int opened(const char *path, int fd)
{
    const long long t = now();
    if (fd < 0 || fd >= int(sizeof fdDevice / sizeof *fdDevice))
        return fd;
    std::lock_guard guard(lock);
    fdDevice[fd] = 0;
    for (size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].path == path) {
            fdDevice[fd] = int(i) + 1;
            devices[i].raisedAt.emplace_back(++devices[i].opens, t);
            devices[i].raised = TIOCM_DTR | TIOCM_RTS;
        }
    }
    return fd;
}

void lineRequest(int fd, unsigned long request, const void *arg)
{
    if (fd < 0 || fd >= int(sizeof fdDevice / sizeof *fdDevice) || (request != TIOCMBIC && request != TIOCMSET))
        return;
    const long long t = now();
    std::lock_guard guard(lock);
    if (fdDevice[fd] == 0 || !arg)
        return;
    Device &d = devices[fdDevice[fd] - 1];
    const int bits = *static_cast<const int *>(arg);
    d.raised &= request == TIOCMBIC ? ~bits : bits;
    if (d.raised & (TIOCM_DTR | TIOCM_RTS))
        return;
    for (const auto &[n, at] : d.raisedAt)
        log(d.path, n, t - at);
    d.raisedAt.clear();
}

mode_t modeArgument(va_list ap)
{
    return va_arg(ap, mode_t);
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArgument(ap);
    va_end(ap);
    return opened(path, real.open(path, flags, mode));
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArgument(ap);
    va_end(ap);
    return opened(path, real.open64(path, flags, mode));
}

int __open_2(const char *path, int flags)
{
    return opened(path, real.open_2(path, flags));
}

int __open64_2(const char *path, int flags)
{
    return opened(path, real.open64_2(path, flags));
}

int openat(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArgument(ap);
    va_end(ap);
    return opened(path, real.openat(dir, path, flags, mode));
}

int openat64(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = modeArgument(ap);
    va_end(ap);
    return opened(path, real.openat64(dir, path, flags, mode));
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    const int result = real.ioctl(fd, request, arg);
    lineRequest(fd, request, arg);
    return result;
}

} // extern "C"
