// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QString>

class QSerialPort;

// What differs between operating systems, chosen at link time.

// The system's own device name for COMn.
QString systemComDevice(int port);

// The system handle releaseLinesOnCrash() works on: the open `serial`'s, or
// none.
void rememberOpenHandle(QSerialPort &serial);
void forgetOpenHandle();

// Opens `serial` (already named and configured) write-only, unless another
// program holds the device; a port in use elsewhere is left as it is, and
// where the system tells without an open() it is not even opened. DTR and
// RTS, which an open may raise, are lowered right after each open. Where the
// system can, the device is set to lower them by itself once the process is
// gone, however it ended.
bool openUnlessBusy(QSerialPort &serial, const QString &path);
