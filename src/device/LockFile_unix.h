// SPDX-License-Identifier: MIT
#pragma once

#include "LockFileCopy_unix.h"

#include <QtCore/QByteArray>

#include <sys/stat.h>
#include <sys/types.h>

// The UUCP lock files in /var/lock (LCK..ttyUSB0) by which terminal programs
// claim a port: read, taken and removed. Anyone may write in /var/lock, so a
// lock counts only where its owner could use the device `node` (root, the
// node's owner, a member of its group, or anyone where anyone may read and
// write it; our own user, who may, through an ACL too); another is ignored,
// and that is said once on stderr.

// A UUCP lock file of a program that is still running, under the name the
// port was given (`path`'s last part) or the device's own (`name`): the PID
// holding it, -1 for a holder whose lock names none yet, or 0.
pid_t lockedByLiveProgram(const QByteArray &path, const QByteArray &name, const struct stat &node);

// Takes the lock file for the device named `name`, `taken` set to its path
// once it is ours. Gives the PID of a live holder, -1 for a holder whose PID
// is not known, or 0 once the lock is ours, or when no lock can be had here.
pid_t takeLockFile(const QByteArray &name, const struct stat &node, QByteArray &taken);

// Removes the lock file `taken`, if it is still ours, and clears `taken`.
void removeLockFile(QByteArray &taken);

// The lock file taken, for the line guard to remove after a SIGKILL; its
// length is 0 where none is held.
const LockFileCopy &takenLockFile();

// The same for the ends that never reach a close (a crash, a fatal signal,
// Qt's _exit), so that no later program finds the lock naming a PID that may
// have been given to another program by then: async-signal-safe, the lock's
// path and content prepared when it was taken. Only while it is still ours.
void removeLockFileOnCrash();
