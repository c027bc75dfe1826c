// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QString>

// The user's session bus, found as sd-bus finds it: $DBUS_SESSION_BUS_ADDRESS,
// then $XDG_RUNTIME_DIR/bus, then /run/user/<uid>/bus where that is a socket
// of this user's. Cron, a system service and `env -i` set neither variable.
// The window and the programs that reach it look alike, so that a script
// finds the window wherever the window could be found. (libdbus's own search
// would go on to start a bus of its own for an X display, where no script
// looks.) Empty where there is none.
QString sessionBusAddress();
