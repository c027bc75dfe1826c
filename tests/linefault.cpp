// SPDX-License-Identifier: MIT
// A USB adapter under load, for the real program: preloaded (LD_PRELOAD), it
// plays the board's lines on the pseudo-terminals that stand for COM1 and
// COM2. On their descriptors it keeps line levels of its own (a
// pseudo-terminal has no modem lines), raises DTR and RTS at each open as
// the kernel does on a serial port, and fails a chosen line request with
// ETIMEDOUT, as an adapter that misses a control transfer does. A failed
// request leaves the line as it was, unless the choice says it reached the
// line. Each request on them is logged with its time, its result and the
// levels after it:
//
//   1734355200.123456 COM1 TIOCMBIS DTR = ETIMEDOUT; RTS=0 TXD=0 DTR=0
//
// LINEFAULT_COM1, LINEFAULT_COM2: the pseudo-terminals (/dev/pts/N).
// LINEFAULT_LOG: the log, appended to.
// LINEFAULT_CONTROL: a file the test writes while the program runs, "DTR 1"
// (the next request that raises DTR fails) or "RTS 0" (the next that lowers
// RTS), for RTS, TXD or DTR. It is removed once a request has failed. After
// the level, "always": every such request fails until the test removes the
// file (an adapter that stays unanswering); "reached": the request fails
// and the line takes its value all the same (a control transfer that timed
// out after the adapter had carried it out).

// open() is defined here; fortification declares it inline.
#undef _FORTIFY_SOURCE

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int TxdBreak = 0x10000;  // TXD held as a break, beside the modem lines' bits
constexpr int ModemLines = TIOCM_RTS | TIOCM_DTR;

// The lines of COM1 and COM2, as the board sees them.
int levels[2];

template <typename Function>
Function *real(const char *name)
{
    return reinterpret_cast<Function *>(::dlsym(RTLD_NEXT, name));
}

int realOpen(const char *path, int flags, int mode = 0)
{
    static auto *open = real<int(const char *, int, ...)>("open");
    return open(path, flags, mode);
}

// 0 or 1 for COM1 or COM2 where `fd` is open on its pseudo-terminal, else -1.
int comOf(int fd)
{
    char link[32], target[256];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0)
        return -1;
    target[length] = '\0';
    for (int com = 0; com < 2; ++com) {
        const char *path = std::getenv(com == 0 ? "LINEFAULT_COM1" : "LINEFAULT_COM2");
        if (path && std::strcmp(path, target) == 0)
            return com;
    }
    return -1;
}

// The requests on the lines, which this adapter answers itself.
bool isLineRequest(unsigned long request)
{
    return request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET || request == TIOCMGET
        || request == TIOCSBRK || request == TIOCCBRK;
}

// Whether `request` drives `line` to `level`; TIOCMSET drives both modem lines.
bool drives(unsigned long request, int bits, int line, int level)
{
    switch (request) {
    case TIOCMBIS:
        return level == 1 && (bits & line);
    case TIOCMBIC:
        return level == 0 && (bits & line);
    case TIOCMSET:
        return line != TxdBreak && ((bits & line) != 0) == (level == 1);
    case TIOCSBRK:
        return line == TxdBreak && level == 1;
    case TIOCCBRK:
        return line == TxdBreak && level == 0;
    default:
        return false;
    }
}

enum class Choice { None, Fails, Reaches };

// Whether the test chose this request to fail, and whether it reaches the
// line all the same; a choice but "always" is used up.
Choice chosen(unsigned long request, int bits)
{
    const char *control = std::getenv("LINEFAULT_CONTROL");
    if (!control)
        return Choice::None;
    const int fd = realOpen(control, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Choice::None;
    char text[32] = {};
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    char name[4] = {}, how[8] = {};
    int level = -1;
    if (length <= 0 || std::sscanf(text, "%3s %d %7s", name, &level, how) < 2)
        return Choice::None;
    const int line = std::strcmp(name, "RTS") == 0 ? TIOCM_RTS
        : std::strcmp(name, "DTR") == 0           ? TIOCM_DTR
        : std::strcmp(name, "TXD") == 0           ? TxdBreak
                                                  : 0;
    if (!line || !drives(request, bits, line, level))
        return Choice::None;
    if (std::strcmp(how, "always") != 0)
        ::unlink(control);
    return std::strcmp(how, "reached") == 0 ? Choice::Reaches : Choice::Fails;
}

// "TIOCMBIS RTS|DTR", "TIOCMSET 0", "TIOCSBRK".
void describe(char *what, size_t size, unsigned long request, int asked)
{
    static const char *const bits[] = {"0", "RTS", "DTR", "RTS|DTR"};
    const char *name = request == TIOCMBIS ? "TIOCMBIS" : request == TIOCMBIC ? "TIOCMBIC"
        : request == TIOCMSET ? "TIOCMSET" : request == TIOCMGET ? "TIOCMGET"
        : request == TIOCSBRK ? "TIOCSBRK" : "TIOCCBRK";
    const int which = (asked & TIOCM_RTS ? 1 : 0) | (asked & TIOCM_DTR ? 2 : 0);
    if (request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET)
        std::snprintf(what, size, "%s %s", name, bits[which]);
    else
        std::snprintf(what, size, "%s", name);
}

void log(int com, const char *what, int error)
{
    const char *path = std::getenv("LINEFAULT_LOG");
    if (!path)
        return;
    const int lines = levels[com];
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char line[160];
    const int length = std::snprintf(line, sizeof line, "%lld.%06ld COM%d %s = %s; RTS=%d TXD=%d DTR=%d\n",
                                     static_cast<long long>(now.tv_sec), now.tv_nsec / 1000, com + 1, what,
                                     error ? strerrorname_np(error) : "0", (lines & TIOCM_RTS) != 0,
                                     (lines & TxdBreak) != 0, (lines & TIOCM_DTR) != 0);
    const int fd = realOpen(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (::write(fd, line, length) != length)
        std::perror("linefault: log");
    ::close(fd);
}

// Opened: the kernel raises DTR and RTS on a serial port.
int opened(int fd)
{
    const int com = fd >= 0 ? comOf(fd) : -1;
    if (com >= 0) {
        levels[com] |= ModemLines;
        log(com, "open", 0);
    }
    return fd;
}

int modeOf(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

} // namespace

extern "C" int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int mode = modeOf(flags, args);
    va_end(args);
    return opened(realOpen(path, flags, mode));
}

extern "C" int openat(int directory, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const int mode = modeOf(flags, args);
    va_end(args);
    static auto *openat = real<int(int, const char *, int, ...)>("openat");
    return opened(openat(directory, path, flags, mode));
}

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    static auto *ioctl = real<int(int, unsigned long, ...)>("ioctl");
    const int com = isLineRequest(request) ? comOf(fd) : -1;
    if (com < 0)
        return ioctl(fd, request, argument);

    int *bits = static_cast<int *>(argument);
    const int asked = request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET ? *bits : 0;
    char what[32];
    describe(what, sizeof what, request, asked);
    const Choice choice = request == TIOCMGET ? Choice::None : chosen(request, asked);
    if (choice == Choice::Fails) {
        log(com, what, ETIMEDOUT);
        errno = ETIMEDOUT;
        return -1;
    }
    int &lines = levels[com];
    switch (request) {
    case TIOCMGET:
        *bits = lines & ModemLines;
        break;
    case TIOCMSET:
        lines = (lines & TxdBreak) | (asked & ModemLines);
        break;
    case TIOCMBIS:
        lines |= asked & ModemLines;
        break;
    case TIOCMBIC:
        lines &= ~(asked & ModemLines);
        break;
    case TIOCSBRK:
        lines |= TxdBreak;
        break;
    case TIOCCBRK:
        lines &= ~TxdBreak;
        break;
    }
    if (choice == Choice::Reaches) {
        log(com, what, ETIMEDOUT);
        errno = ETIMEDOUT;
        return -1;
    }
    log(com, what, 0);
    return 0;
}
