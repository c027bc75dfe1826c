// SPDX-License-Identifier: MIT
#include "WindowLink.h"

#include "ScriptInterface.h"

using namespace ScriptInterface;

WindowLink::Result WindowLink::resultOf(const QString &errorName)
{
    const auto is = [&](const char *name) { return errorName == QLatin1String(name); };
    if (is(unreachable) || is(otherPort))
        return Unreachable;
    if (is(unknownRelay) || is(repeatedRelay) || is(badDuration) || is(unknownPort) || is(badDevice))
        return Usage;
    // The bus's words for a window that has gone.
    if (is("org.freedesktop.DBus.Error.ServiceUnknown") || is("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return NotRunning;
    return Failed;
}
