// SPDX-License-Identifier: MIT
#pragma once

#include "LockFileCopy_unix.h"

#include <pthread.h>

// The line guard (dravelsund-lineguard): a small process that shares the open
// port's descriptor and, should this process end without letting the port go
// (SIGKILL, the OOM killer), clears the break and lowers DTR and RTS before
// the port's last close, and then removes the port's lock file. It is found
// beside the program, or where an installation puts it; without it the port
// is driven all the same. One found that cannot be started (a folder on its
// way that this user may not enter) is said once on stderr.

// Starts a guard for `fd`, once the port is set up with its lines down and
// `lock` taken (a length of 0 for none).
void startLineGuard(int fd, const LockFileCopy &lock);

// Lets the guard go, and waits until it has let its copy of the port go, so
// that the close that follows is the port's last (HUPCL, the settings put
// back) and nothing holds the port after it.
void stopLineGuard();

// What the window and its guard share, in memory of their own (the guard's
// descriptor 4). The window's main thread holds `held` while the port is
// open: a robust mutex, which the kernel hands on as soon as that thread
// dies, before the rest of the process is torn down. The guard waits for it.
struct LineGuardShared
{
    pthread_mutex_t held;
    int letGo;  // set before `held` is given up: the window lets the port go itself
    LockFileCopy lock;  // the port's lock file, removed after the lines are let go
};
