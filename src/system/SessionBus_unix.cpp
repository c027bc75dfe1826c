// SPDX-License-Identifier: MIT
#include "SessionBus_unix.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A path as a D-Bus address's value: every byte but a few plain ones %-escaped.
QString addressValue(const QByteArray &path)
{
    QString value;
    for (const char c : path) {
        if (QByteArrayView("-_/.\\*").contains(c) || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')
            || (c >= 'a' && c <= 'z'))
            value += QLatin1Char(c);
        else
            value += QStringLiteral("%%1").arg(uchar(c), 2, 16, QLatin1Char('0'));
    }
    return value;
}

} // namespace

QString sessionBusAddress()
{
    if (const QByteArray given = qgetenv("DBUS_SESSION_BUS_ADDRESS"); !given.isEmpty())
        return QString::fromLocal8Bit(given);
    if (const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR"); !runtime.isEmpty())
        return QStringLiteral("unix:path=") + addressValue(runtime + "/bus");
    const QByteArray path = "/run/user/" + QByteArray::number(::getuid()) + "/bus";
    struct stat st {};
    if (::lstat(path.constData(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid())
        return QStringLiteral("unix:path=") + addressValue(path);
    return {};
}
