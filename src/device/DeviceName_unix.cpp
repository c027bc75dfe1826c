// SPDX-License-Identifier: MIT
#include "DeviceName.h"

QString systemDeviceNamePath(const QString &given, DeviceNameFault *fault)
{
    // A bare name is one in /dev; any other relative path would be looked up
    // from wherever the program was started.
    if (!given.contains(QLatin1Char('/'))) {
        if (given == QLatin1String(".") || given == QLatin1String("..")) {
            *fault = DeviceNameFault::Folder;
            return {};
        }
        return QStringLiteral("/dev/") + given;
    }
    if (!given.startsWith(QLatin1Char('/'))) {
        *fault = DeviceNameFault::Relative;
        return {};
    }
    if (given.endsWith(QLatin1Char('/'))) {
        *fault = DeviceNameFault::EndsInSlash;
        return {};
    }
    return given;
}
