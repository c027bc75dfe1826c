// SPDX-License-Identifier: MIT
#pragma once

// The line guard (dravelsund-lineguard): a small process that shares the open
// port's descriptor and, should this process end without letting the port go
// (SIGKILL, the OOM killer), clears the break and lowers DTR and RTS before
// the port's last close. It is found beside the program, or where an
// installation puts it; without it the port is driven all the same.

// Starts a guard for `fd`, once the port is set up with its lines down.
void startLineGuard(int fd);

// Lets the guard go, and waits until it has let its copy of the port go, so
// that the close that follows is the port's last (HUPCL, the settings put
// back) and nothing holds the port after it.
void stopLineGuard();
