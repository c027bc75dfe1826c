// SPDX-License-Identifier: MIT
#include "SerialPorts.h"

#include <QtCore/QCollator>
#include <QtSerialPort/QSerialPortInfo>

#include <algorithm>

QString systemComDevice(int port)
{
    // Qt adds the \\.\ prefix that COM10 and above need.
    return QStringLiteral("COM%1").arg(port);
}

// Windows lists its ports from SetupAPI and the registry, without opening
// them, and so does Qt there.
QList<SerialPortInfo> serialPorts(const QString &, const QString &, const QString &)
{
    QList<SerialPortInfo> ports;
    for (const QSerialPortInfo &port : QSerialPortInfo::availablePorts()) {
        QStringList parts;
        for (const QString &part : {port.description(), port.manufacturer(), port.serialNumber()}) {
            if (!part.isEmpty() && !parts.contains(part))
                parts << part;
        }
        ports << SerialPortInfo {port.portName(), port.portName(), parts.join(QStringLiteral(", "))};
    }
    QCollator order;
    order.setNumericMode(true);
    std::sort(ports.begin(), ports.end(),
              [&](const SerialPortInfo &a, const SerialPortInfo &b) { return order.compare(a.name, b.name) < 0; });
    return ports;
}
