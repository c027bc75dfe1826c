#include "SerialDevice.h"

#include <QtSerialPort/QSerialPort>

QString systemComDevice(int port)
{
    // Qt adds the \\.\ prefix that COM10 and above need.
    return QStringLiteral("COM%1").arg(port);
}

bool openUnlessBusy(QSerialPort &serial, const QString &)
{
    // Windows opens a COM port exclusively: a busy port fails here by itself.
    return serial.open(QIODevice::WriteOnly);
}
