// SPDX-License-Identifier: MIT
#include "PortChoice.h"

#include "DeviceName.h"
#include "SerialPorts.h"

#include <QtCore/QHash>
#include <QtCore/QSettings>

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

// The same for each board's rules, by device.
QHash<QString, RelayRules> &sessionRules()
{
    static QHash<QString, RelayRules> rules;
    return rules;
}

// Each board's rules are an entry of the array "boards": its device, and
// every rule that is not the default, under the keys dravelsundctl config
// prints.
constexpr char boards[] = "boards";

QHash<QString, QList<std::pair<QString, QString>>> readBoards(QSettings &settings)
{
    QHash<QString, QList<std::pair<QString, QString>>> kept;
    const int size = settings.beginReadArray(QLatin1String(boards));
    for (int i = 0; i < size; ++i) {
        settings.setArrayIndex(i);
        const QVariant device = settings.value(QStringLiteral("device"));
        if (device.typeId() != QMetaType::QString)
            continue;
        QList<std::pair<QString, QString>> rules;
        for (const QString &key : ruleKeys()) {
            const QVariant value = settings.value(key);
            if (value.typeId() == QMetaType::QString)
                rules.append({key, value.toString()});
        }
        kept.insert(device.toString(), rules);
    }
    settings.endArray();
    return kept;
}

// Why a name cannot be a device's, in the window's words.
QString faultText(DeviceNameFault fault)
{
    switch (fault) {
    case DeviceNameFault::None:
        break;
    case DeviceNameFault::Empty:
        return QStringLiteral("ime je prazno");
    case DeviceNameFault::Nul:
        return QStringLiteral("ime sadrži znak NUL");
    case DeviceNameFault::TooLong:
        return QStringLiteral("ime je duže od 1024 znaka");
    case DeviceNameFault::Folder:
        return QStringLiteral("to je ime direktorijuma");
    case DeviceNameFault::Relative:
        return QStringLiteral("relativna putanja; navedite celu putanju (/dev/…) ili samo ime (ttyUSB0)");
    case DeviceNameFault::EndsInSlash:
        return QStringLiteral("putanja se završava kosom crtom");
    }
    return {};
}

} // namespace

QString devicePath(const QString &given, QString *why)
{
    DeviceNameFault fault = DeviceNameFault::None;
    const QString path = deviceNamePath(given, &fault);
    if (why)
        *why = faultText(fault);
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

RelayRules keptRules(const QString &device)
{
    if (const auto rules = sessionRules().constFind(device); rules != sessionRules().constEnd())
        return *rules;
    QString place;
    const std::unique_ptr<QSettings> settings = userSettings(&place);
    if (!settings)
        return {};
    // A garbled value makes the whole board's rules none: half of them could
    // leave an interlock without its wait.
    return withSettings({}, readBoards(*settings).value(device)).value_or(RelayRules());
}

QString keepRules(const QString &device, const RelayRules &rules)
{
    QString place;
    if (const std::unique_ptr<QSettings> settings = userSettings(&place)) {
        QHash<QString, QList<std::pair<QString, QString>>> kept = readBoards(*settings);
        QList<std::pair<QString, QString>> changed;
        for (const auto &[key, value] : ruleSettings(rules)) {
            if (value != ruleValue(RelayRules(), key))
                changed.append({key, value});
        }
        if (changed.isEmpty())
            kept.remove(device);
        else
            kept.insert(device, changed);
        // Written in the order of the devices, so that a change moves no other board.
        QStringList devices = kept.keys();
        devices.sort();
        settings->remove(QLatin1String(boards));
        settings->beginWriteArray(QLatin1String(boards), int(devices.size()));
        for (int i = 0; i < devices.size(); ++i) {
            settings->setArrayIndex(i);
            settings->setValue(QStringLiteral("device"), devices.at(i));
            for (const auto &[key, value] : kept.value(devices.at(i)))
                settings->setValue(key, value);
        }
        settings->endArray();
        settings->sync();
        if (settings->status() == QSettings::NoError) {
            sessionRules().remove(device);
            return {};
        }
    }
    sessionRules().insert(device, rules);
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
