#pragma once

#include <QtCore/QString>

class QSerialPort;

// What differs between operating systems, chosen at link time.

// The system's own device name for COMn.
QString systemComDevice(int port);

// Opens `serial` (already named and configured) write-only, unless another
// program holds the device; a port in use elsewhere is left as it is.
bool openUnlessBusy(QSerialPort &serial, const QString &path);
