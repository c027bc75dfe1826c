// SPDX-License-Identifier: MIT
#include "PortChoice.h"

#include <QtCore/QSettings>

bool isPseudoTerminal(const QString &)
{
    return false;
}

QString environmentDevice(int port)
{
    return qEnvironmentVariable("DRAVELSUND_COM" + QByteArray::number(port));
}

std::unique_ptr<QSettings> userSettings(QString *place)
{
    auto settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                                QStringLiteral("Dravelsund"), QStringLiteral("Dravelsund"));
    *place = settings->fileName();
    return settings;
}
