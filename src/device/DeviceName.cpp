// SPDX-License-Identifier: MIT
#include "DeviceName.h"

// The system's own rules for a name that passed the common ones.
QString systemDeviceNamePath(const QString &given, DeviceNameFault *fault);

QString deviceNamePath(const QString &given, DeviceNameFault *fault)
{
    DeviceNameFault found = DeviceNameFault::None;
    QString path;
    if (given.isEmpty())
        found = DeviceNameFault::Empty;
    else if (given.contains(QChar(0)))
        found = DeviceNameFault::Nul;
    else if (given.size() > 1024)
        found = DeviceNameFault::TooLong;
    else
        path = systemDeviceNamePath(given, &found);
    if (fault)
        *fault = found;
    return path;
}
