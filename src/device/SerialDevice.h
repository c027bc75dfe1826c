// SPDX-License-Identifier: MIT
#pragma once

#include "ComSettings.h"
#include "PortProblem.h"

#include <QtCore/QString>

// The one open serial device, as each operating system drives it; chosen at
// link time. On failure each fills in the reason, the error and the system's
// words for it (the caller fills in the COM and the device).

// Opens `path` with `settings`, unless another program holds it: a port in
// use elsewhere is left as it is, and where the system tells without an
// open() it is not even opened. DTR and RTS, which an open may raise, are
// lowered right after the open; `lowered` tells whether that was done. Where
// the system can, the device is set to lower them by itself once the process
// is gone, however it ended.
bool openDevice(const QString &path, const ComSettings &settings, PortProblem &problem, bool &lowered);

bool deviceIsOpen();

enum class LineResult {
    Done,
    Refused,  // a pseudo-terminal's answer (known at open): it has no modem lines, and nothing is wrong
    Failed,   // see the problem; a device that has gone is closed, one that refuses the line stays open
};
LineResult writeLine(Line line, bool on, PortProblem &problem);

// RTS and DTR together, in one request where the system can take one. Where
// the device refuses it, each line's own request finds which line it
// refuses; the other is done. `rtsTook` and `dtrTook` tell which line took
// its value, whatever the result.
LineResult writeModemLines(bool rts, bool dtr, PortProblem &problem, bool &rtsTook, bool &dtrTook);

// False, with the problem, when the open device has gone.
bool deviceStillThere(PortProblem &problem);

// Lets the device go with its lines as they are; its earlier settings are put
// back where it is still there.
void closeDevice();
