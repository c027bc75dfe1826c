// SPDX-License-Identifier: MIT
#include "SerialPorts.h"

#include "SystemTty_unix.h"

#include <QtCore/QCollator>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

#include <algorithm>

// Qt's own list (QSerialPortInfo) opens every port of the 8250 platform
// driver to ask its type, which raises its DTR and RTS. Everything here comes
// from sysfs and the by-id links, which tell without an open.

QString systemComDevice(int port)
{
    return QStringLiteral("/dev/ttyS%1").arg(port - 1);
}

namespace {

QString attribute(const QString &directory, const char *name)
{
    QFile f(directory + QLatin1Char('/') + QLatin1String(name));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.read(256)).trimmed() : QString();
}

// The USB device a port belongs to: the nearest directory above it with a
// vendor ID (the interface's parent for ttyUSB and ttyACM alike).
QString usbDevice(const QString &portDevice)
{
    QString directory = portDevice;
    for (int up = 0; up < 4 && directory.size() > 1; ++up) {
        if (QFile::exists(directory + QStringLiteral("/idVendor")))
            return directory;
        directory = QFileInfo(directory).absolutePath();
    }
    return {};
}

QString describe(const QString &portDevice)
{
    if (const QString usb = usbDevice(portDevice); !usb.isEmpty()) {
        QStringList parts;
        for (const char *name : {"product", "manufacturer", "serial"}) {
            if (const QString value = attribute(usb, name); !value.isEmpty())
                parts << value;
        }
        if (!parts.isEmpty())
            return parts.join(QStringLiteral(", "));
        return QStringLiteral("USB %1:%2").arg(attribute(usb, "idVendor"), attribute(usb, "idProduct"));
    }
    return QStringLiteral("serijski port računara");
}

} // namespace

QList<SerialPortInfo> serialPorts(const QString &sysClassTty, const QString &byId, const QString &procConsoles)
{
    // The stable names, by the node they lead to.
    QHash<QString, QString> stable;
    const QDir links(byId);
    for (const QFileInfo &link : links.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        if (const QString node = link.canonicalFilePath(); !node.isEmpty())
            stable.insert(QFileInfo(node).fileName(), link.absoluteFilePath());
    }

    QList<SerialPortInfo> ports;
    const QDir ttys(sysClassTty);
    for (const QString &name : ttys.entryList(QDir::Dirs | QDir::System | QDir::NoDotAndDotDot)) {
        const QString entry = ttys.filePath(name);
        // Only a tty with a device behind it is a port: consoles and
        // pseudo-terminals have none.
        const QString portDevice = QFileInfo(entry + QStringLiteral("/device")).canonicalFilePath();
        if (portDevice.isEmpty())
            continue;
        // A port the serial core registered with no chip behind it.
        if (attribute(entry, "type") == QLatin1String("0"))
            continue;
        ports << SerialPortInfo {stable.value(name, QStringLiteral("/dev/") + name), name, describe(portDevice),
                                 isSystemConsole(QFile::encodeName(name), sysClassTty, procConsoles)};
    }

    QCollator order;
    order.setNumericMode(true);
    std::sort(ports.begin(), ports.end(),
              [&](const SerialPortInfo &a, const SerialPortInfo &b) { return order.compare(a.name, b.name) < 0; });
    return ports;
}
