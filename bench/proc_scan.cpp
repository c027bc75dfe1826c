// SPDX-License-Identifier: MIT
// The scan for a login on a port: every process's stat file read, as the
// held-port checks read them before an open, for a terminal nobody has.
// usage: proc_scan [RUNS]   prints the processes seen and the median and
// the slowest scan, in microseconds.
#include "SystemTty_unix.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <stdlib.h>
#include <sys/sysmacros.h>
#include <vector>

int main(int argc, char *argv[])
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
    int processes = 0;
    if (DIR *proc = ::opendir("/proc")) {
        while (const dirent *entry = ::readdir(proc))
            processes += entry->d_name[0] >= '1' && entry->d_name[0] <= '9';
        ::closedir(proc);
    }
    std::vector<double> us;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const TerminalUser user = controllingProcess(makedev(136, 999999));
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (user.pid != 0)
            return 3;
    }
    std::sort(us.begin(), us.end());
    std::printf("processes=%d\nmedian_us=%.0f\nmax_us=%.0f\n", processes, us[us.size() / 2], us.back());
    return 0;
}
