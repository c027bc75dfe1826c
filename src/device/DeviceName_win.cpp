// SPDX-License-Identifier: MIT
#include "DeviceName.h"

// A port's name, as Windows knows it (COM7, or \\.\COM7).
QString systemDeviceNamePath(const QString &given, DeviceNameFault *)
{
    return given;
}
