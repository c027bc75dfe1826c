// SPDX-License-Identifier: MIT
#include "PortChoice.h"

#include "SerialPorts.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSettings>

namespace {

QString key(int port)
{
    return QStringLiteral("devices/COM%1").arg(port);
}

QSettings userSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Dravelsund"),
                     QStringLiteral("Dravelsund"));
}

// A device name as a user would give one, of a sane length and with no NUL:
// where devices are files (Linux), a full path, as anything else would be
// looked up from wherever the program was started; on Windows a port's name.
bool namesDevice(const QString &device)
{
    const bool devicesAreFiles = systemComDevice(1).startsWith(QLatin1Char('/'));
    return !device.isEmpty() && device.size() <= 1024 && !device.contains(QChar(0))
        && (QDir::isAbsolutePath(device) || !devicesAreFiles);
}

} // namespace

QString environmentDevice(int port)
{
    return QFile::decodeName(qgetenv("DRAVELSUND_COM" + QByteArray::number(port)));
}

QString chosenDevice(int port)
{
    // What Qt can read of a garbled file is taken as it comes, and must name
    // a device like any other value: QSettings tells of a bad file only at
    // its first reading in a process, so its status would make the choice
    // change under the program's feet.
    const QVariant value = userSettings().value(key(port));
    if (value.typeId() != QMetaType::QString)
        return {};
    const QString device = value.toString();
    return namesDevice(device) ? device : QString();
}

void keepChoice(int port, const QString &device)
{
    QSettings settings = userSettings();
    if (device.isEmpty())
        settings.remove(key(port));
    else
        settings.setValue(key(port), device);
}

QString comDevicePath(int port)
{
    if (const QString mapped = environmentDevice(port); !mapped.isEmpty())
        return mapped;
    if (const QString chosen = chosenDevice(port); !chosen.isEmpty())
        return chosen;
    return systemComDevice(port);
}
