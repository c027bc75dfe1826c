// SPDX-License-Identifier: MIT
#include "WindowLink.h"

#include "ScriptInterface.h"

#include <QtCore/QCoreApplication>

using namespace ScriptInterface;

WindowLink::Result WindowLink::resultOf(const QString &errorName)
{
    const auto is = [&](const char *name) { return errorName == QLatin1String(name); };
    if (is(unreachable) || is(otherPort))
        return Unreachable;
    // A request the window read after its deadline: it moved nothing.
    if (is(tooLate))
        return Failed;
    if (is(unknownRelay) || is(repeatedRelay) || is(badDuration) || is(unknownPort) || is(badDevice)
        || is(ruleRefused) || is(badRule))
        return Usage;
    // The bus's words for a window that has gone.
    if (is("org.freedesktop.DBus.Error.ServiceUnknown") || is("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return NotRunning;
    return Failed;
}

QString WindowLink::unanswered()
{
    return QCoreApplication::translate("WindowLink", "the window did not answer in %1 s; it will not begin this "
                                                     "request later").arg(replyTimeout / 1000);
}

QString WindowLink::olderWindow(const QString &method)
{
    return QCoreApplication::translate("WindowLink", "the window does not know %1: it is older than dravelsundctl. "
                                                     "Close it and start it again").arg(method);
}
