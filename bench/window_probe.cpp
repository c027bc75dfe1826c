// SPDX-License-Identifier: MIT
// Starts a program on the X server and times it from outside: exec to the
// window mapped, to the first paint (a pixel inside the window stops being the
// black of an unpainted window on "Xvfb -br"), memory a second later, context
// switches over 5 idle seconds, system calls over 5 more (strace -c), and
// WM_DELETE_WINDOW to process exit; memory, switches and calls of the
// processes it started (the line guard) included. Prints key=value lines.
// usage: window_probe X Y PROGRAM [ARG...]
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <dirent.h>

using Clock = std::chrono::steady_clock;

static double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

static long statusField(const std::string &file, const char *key)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

static long contextSwitches(pid_t pid)
{
    long total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string status = dir + "/" + e->d_name + "/status";
            total += statusField(status, "voluntary_ctxt_switches:") + statusField(status, "nonvoluntary_ctxt_switches:");
        }
        closedir(d);
    }
    return total;
}

// The program and the processes it started (the line guard), whose memory and
// wake-ups count as its own.
static std::vector<pid_t> family(pid_t pid)
{
    std::vector<pid_t> pids {pid};
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; children >> child;)
        pids.push_back(child);
    return pids;
}

static long summed(const std::vector<pid_t> &pids, const char *file, const char *key)
{
    long total = 0;
    for (pid_t p : pids)
        total += statusField("/proc/" + std::to_string(p) + "/" + file, key);
    return total;
}

static xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    auto *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    free(r);
    return a;
}

int main(int argc, char *argv[])
{
    if (argc < 4)
        return 2;
    const int px = std::atoi(argv[1]), py = std::atoi(argv[2]);
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 3;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);

    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[3], argv + 3);
        _exit(127);
    }

    xcb_window_t window = 0;
    while (!window) {
        xcb_generic_event_t *e = xcb_wait_for_event(c);
        if (!e)
            return 4;
        if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
            auto *m = reinterpret_cast<xcb_map_notify_event_t *>(e);
            if (!m->override_redirect)
                window = m->window;
        }
        free(e);
    }
    const double mapped = msSince(t0);

    double painted = -1;
    while (msSince(t0) < 10000) {
        auto *img = xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, px, py, 1, 1, ~0u), nullptr);
        const bool lit = img && xcb_get_image_data_length(img) >= 3
            && (xcb_get_image_data(img)[0] | xcb_get_image_data(img)[1] | xcb_get_image_data(img)[2]);
        free(img);
        if (lit) {
            painted = msSince(t0);
            break;
        }
    }

    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::vector<pid_t> pids = family(pid);
    const long rss = summed(pids, "status", "VmRSS:");
    const long pss = summed(pids, "smaps_rollup", "Pss:");

    long cs0 = 0, cs1 = 0;
    for (pid_t p : pids)
        cs0 += contextSwitches(p);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    for (pid_t p : pids)
        cs1 += contextSwitches(p);
    const long idleSwitches = cs1 - cs0;

    const std::string log = "/tmp/window_probe_strace." + std::to_string(getpid());
    std::string traced;
    for (pid_t p : pids)
        traced += " -p " + std::to_string(p);
    const std::string cmd = "timeout -s INT 5 strace -f -qq -c -o " + log + traced + " >/dev/null 2>&1";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
    long idleSyscalls = 0;
    {
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line))
            if (line.find("total") != std::string::npos) {
                std::istringstream fields(line);
                std::string pct, secs, usecs, calls;
                fields >> pct >> secs >> usecs >> calls;
                idleSyscalls = std::atol(calls.c_str());
            }
        std::remove(log.c_str());
    }

    xcb_client_message_event_t close {};
    close.response_type = XCB_CLIENT_MESSAGE;
    close.format = 32;
    close.window = window;
    close.type = atom(c, "WM_PROTOCOLS");
    close.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    close.data.data32[1] = XCB_CURRENT_TIME;
    const auto tc = Clock::now();
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&close));
    xcb_flush(c);
    int status = 0;
    waitpid(pid, &status, 0);
    const double closed = msSince(tc);

    std::printf("map_ms=%.2f\npaint_ms=%.2f\nrss_kb=%ld\npss_kb=%ld\nidle_ctxsw=%ld\nidle_syscalls=%ld\nclose_ms=%.2f\nexit=%d\n"
                "processes=%zu\n",
                mapped, painted, rss, pss, idleSwitches, idleSyscalls, closed,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), pids.size());
    xcb_disconnect(c);
    return 0;
}
