// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QString>

// Which device COM1 and COM2 stand for: $DRAVELSUND_COM<n> first, then the
// device the user chose, kept per user (QSettings: on Linux
// $XDG_CONFIG_HOME/Dravelsund/Dravelsund.conf, on Windows the user's
// registry), then the system's own name.
QString comDevicePath(int port);

// $DRAVELSUND_COM<n>, or empty.
QString environmentDevice(int port);

// The kept choice, or empty for the system's own. A missing or unreadable
// settings file, or a value that cannot name a device (what is left of a
// garbled file included), reads as empty.
QString chosenDevice(int port);

// Keeps `device` for COMn; empty goes back to the system's own.
void keepChoice(int port, const QString &device);
