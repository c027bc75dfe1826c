// SPDX-License-Identifier: MIT
#include "PortChoice.h"

#include "FileName_unix.h"
#include "SystemTty_unix.h"

#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>

#include <sys/stat.h>

bool isPseudoTerminal(const QString &device)
{
    // stat() follows a link (ser2net's, socat's) to the node it names.
    struct stat node;
    return ::stat(encodeFileName(device).constData(), &node) == 0 && S_ISCHR(node.st_mode)
        && isPseudoTerminal(node.st_rdev);
}

QString environmentDevice(int port)
{
    return decodeFileName(qgetenv("DRAVELSUND_COM" + QByteArray::number(port)));
}

std::unique_ptr<QSettings> userSettings(QString *place)
{
    // The file QSettings's native format names, given by its path: QSettings
    // would read it, and files beside it, the moment it is made.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    *place = config + QStringLiteral("/Dravelsund/Dravelsund.conf");
    const QFileInfo file(*place);
    if (config.isEmpty() || (file.exists() && !file.isFile()))
        return nullptr;
    return std::make_unique<QSettings>(*place, QSettings::IniFormat);
}
