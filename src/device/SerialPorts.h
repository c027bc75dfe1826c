// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

// The serial ports this computer has, as each system names them. Listed
// without opening any: an open raises DTR and RTS.

// The system's own device name for COMn: /dev/ttyS<n-1>, or COMn.
QString systemComDevice(int port);

struct SerialPortInfo
{
    QString device;       // the name to keep and open: on Linux the stable /dev/serial/by-id name where there is one
    QString name;         // the system's short name: ttyUSB0, COM3
    QString description;  // what a user recognises: product, maker and serial number of a USB adapter
    bool console = false; // the system's console is on it: no port for the relays

    friend bool operator==(const SerialPortInfo &, const SerialPortInfo &) = default;
};

// The serial devices present, in the system's order of names. On Linux from
// sysfs (`sysClassTty`) and the by-id links (`byId`): ports the kernel lists
// with no chip behind them are left out; the console is known from
// `sysClassTty`'s console/active and from `procConsoles`.
QList<SerialPortInfo> serialPorts(const QString &sysClassTty = QStringLiteral("/sys/class/tty"),
                                  const QString &byId = QStringLiteral("/dev/serial/by-id"),
                                  const QString &procConsoles = QStringLiteral("/proc/consoles"));
