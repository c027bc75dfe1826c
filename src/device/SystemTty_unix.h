// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <sys/types.h>

struct passwd;

// What the system itself uses a terminal for, known without opening it: a
// console or a login takes no lock that a terminal program would see.

// The system's console is on the terminal named `name` (ttyS0): listed in
// /sys/class/tty/console/active or /proc/consoles (here under the names
// given, for a test's own).
bool isSystemConsole(const QByteArray &name, const QString &sysClassTty = QStringLiteral("/sys/class/tty"),
                     const QString &procConsoles = QStringLiteral("/proc/consoles"));

// A pseudo-terminal's slave side (/dev/pts/N), by its device number: it has
// no modem lines.
bool isPseudoTerminal(dev_t device);

// A process whose controlling terminal is `device` (a getty, login, a shell),
// as /proc/<pid>/stat tells: the session's leader where it can be seen.
struct TerminalUser
{
    pid_t pid = 0;  // 0: none
    QString name;   // as plain text (plainText())
};
TerminalUser controllingProcess(dev_t device);

// Whether `user` is a member of `group` as the group database has it (its
// primary group included), whatever the groups of this login are.
bool isGroupMember(const passwd &user, gid_t group);
