// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QByteArray>

#include <sys/types.h>

// The UUCP lock files in /var/lock (LCK..ttyUSB0) by which terminal programs
// claim a port: read, taken and removed.

// A UUCP lock file of a program that is still running, under the name the
// port was given (`path`'s last part) or the device's own (`name`): the PID
// holding it, -1 for a holder whose lock names none yet, or 0.
pid_t lockedByLiveProgram(const QByteArray &path, const QByteArray &name);

// Takes the lock file for the device named `name`, `taken` set to its path
// once it is ours. Gives the PID of a live holder, -1 for a holder whose PID
// is not known, or 0 once the lock is ours, or when no lock can be had here.
pid_t takeLockFile(const QByteArray &name, QByteArray &taken);

// Removes the lock file `taken`, if it is still ours, and clears `taken`.
void removeLockFile(QByteArray &taken);

// The same for the ends that never reach a close (a crash, a fatal signal,
// Qt's _exit), so that no later program finds the lock naming a PID that may
// have been given to another program by then: async-signal-safe, the lock's
// path and content prepared when it was taken. Only while it is still ours.
void removeLockFileOnCrash();
