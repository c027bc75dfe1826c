// SPDX-License-Identifier: MIT
#include "PortChoice.h"

#include "SerialPorts.h"

#include <QtCore/QHash>
#include <QtCore/QSettings>

// The system's own rules for a name that passed the common ones.
QString systemDevicePath(const QString &given, QString *why);

namespace {

QString key(int port)
{
    return QStringLiteral("devices/COM%1").arg(port);
}

// What was chosen in this session and could not be kept, by COM: it holds
// all the same until the program ends.
QHash<int, QString> &sessionChoices()
{
    static QHash<int, QString> choices;
    return choices;
}

} // namespace

QString devicePath(const QString &given, QString *why)
{
    QString reason;
    QString path;
    if (given.isEmpty())
        reason = QStringLiteral("ime je prazno");
    else if (given.contains(QChar(0)))
        reason = QStringLiteral("ime sadrži znak NUL");
    else if (given.size() > 1024)
        reason = QStringLiteral("ime je duže od 1024 znaka");
    else
        path = systemDevicePath(given, &reason);
    if (why)
        *why = reason;
    return path;
}

QString chosenDevice(int port)
{
    if (const auto chosen = sessionChoices().constFind(port); chosen != sessionChoices().constEnd())
        return *chosen;
    QString place;
    const std::unique_ptr<QSettings> settings = userSettings(&place);
    if (!settings)
        return {};
    // What Qt can read of a garbled file is taken as it comes: QSettings tells
    // of a bad file only at its first reading in a process, so its status
    // would make the choice change under the program's feet.
    const QVariant value = settings->value(key(port));
    if (value.typeId() != QMetaType::QString)
        return {};
    const QString device = value.toString();
    const QString path = devicePath(device);
    return path.isEmpty() ? device : path;
}

QString keepChoice(int port, const QString &device)
{
    // The system's own name is no choice: nothing is kept for it.
    const QString kept = device == systemComDevice(port) ? QString() : device;
    QString place;
    if (const std::unique_ptr<QSettings> settings = userSettings(&place)) {
        if (kept.isEmpty())
            settings->remove(key(port));
        else
            settings->setValue(key(port), kept);
        settings->sync();
        if (settings->status() == QSettings::NoError) {
            sessionChoices().remove(port);
            return {};
        }
    }
    sessionChoices().insert(port, kept);
    return place;
}

ComDevice comDevice(int port)
{
    ComDevice device;
    if (const QString mapped = environmentDevice(port); !mapped.isEmpty()) {
        device.given = mapped;
        device.fromEnvironment = true;
    } else if (const QString chosen = chosenDevice(port); !chosen.isEmpty()) {
        device.given = chosen;
    } else {
        device.given = systemComDevice(port);
    }
    device.path = devicePath(device.given, &device.whyUnusable);
    return device;
}
