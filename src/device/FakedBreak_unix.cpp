// SPDX-License-Identifier: MIT
#include "FakedBreak_unix.h"

#include "SerialPorts.h"

#include <QtCore/QFileInfo>

#include <sys/ioctl.h>

bool breakIsFaked(int fd)
{
    int queued = 0;
    return ::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0;
}

QString adapterName(const QByteArray &name)
{
    const QString tty = QString::fromLocal8Bit(name);
    QString adapter = tty;
    for (const SerialPortInfo &port : serialPorts()) {
        if (port.name == tty)
            adapter = port.description;
    }
    const QString driver = QFileInfo(QStringLiteral("/sys/class/tty/%1/device/driver").arg(tty)).symLinkTarget();
    return driver.isEmpty() ? adapter : QStringLiteral("%1 (%2)").arg(adapter, QFileInfo(driver).fileName());
}
