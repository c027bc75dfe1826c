// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QString>

// A device's name as a user gives it (the chooser's dialog, dravelsundctl
// device), checked before anything is looked at: one set of rules for the
// window and for dravelsundctl, each of which says why in its own words.

enum class DeviceNameFault {
    None,
    Empty,
    Nul,          // a NUL character in it
    TooLong,      // over 1024 characters
    Folder,       // . or ..
    Relative,     // would be looked up from wherever the program was started
    EndsInSlash,
};

// The name to open the device by: on Linux a bare name is one in /dev.
// Empty, with the fault, where `given` cannot name a device.
QString deviceNamePath(const QString &given, DeviceNameFault *fault = nullptr);
