// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QString>

// The three output lines the relays follow, in channel order.
enum Line { LineRts, LineTxd, LineDtr };

// Why the relays cannot be reached: what the last OPENCOM, or a line request
// since, ran into. The reason is None while the port is open and answering.
struct PortProblem
{
    enum Reason {
        None,
        NoPermission,  // the user may not open the device
        Missing,       // no such device: not plugged in
        Disconnected,  // the open port's device went away
        NoUart,        // no serial port there: a name with no chip behind it, or a device that is no serial port
        Held,          // another program has the port
        Other,
        LineRefused,   // the open device refuses `line`: its relay cannot be switched through it
        BadName,       // what COMn is set to cannot name a device; `systemText` says why
        Console,       // the port is the system's console
        Login,         // a login runs on the port: `holder`, `holderPid`
    };

    Reason reason = None;
    int com = 0;             // n of COMn
    QString device;          // as configured, a link as given, as plain text (plainText()): only to be shown
    int error = 0;           // errno, or GetLastError() on Windows
    QString systemText;      // the system's own words for `error`
    QString holder;          // Held, Login: the holding program's name, where known
    qint64 holderPid = 0;    // Held, Login: its PID, where known
    QString group;           // NoPermission: the group whose members may use the device
    bool inGroup = false;    // NoPermission: the user is in it, but not in this login
    QString user;            // NoPermission: the user's login name
    int line = -1;           // LineRefused: the Line refused
    bool fromEnvironment = false;  // BadName: the name is $DRAVELSUND_COM<n>'s
    QString terminal;        // Console, Login: the terminal's own name (ttyS0)
    bool holderGone = false; // Held: holderPid took the lock and no longer has the port; one it started does
    QString adapter;         // LineRefused on TXD: an adapter that only fakes a held break (a pulse), by name

    friend bool operator==(const PortProblem &, const PortProblem &) = default;
};
