// SPDX-License-Identifier: MIT
#pragma once

#include "RelayRules.h"

#include <QtCore/QString>

#include <memory>

class QSettings;

// Which device COM1 and COM2 stand for: $DRAVELSUND_COM<n> first, then the
// device the user chose (for the session at once, and kept per user: on
// Linux in $XDG_CONFIG_HOME/Dravelsund/Dravelsund.conf, on Windows in the
// user's registry), then the system's own name.
struct ComDevice
{
    QString given;                 // as configured
    QString path;                  // the device to open; empty when `given` cannot name one
    QString whyUnusable;           // then why, in the window's words
    bool fromEnvironment = false;  // `given` is $DRAVELSUND_COM<n>
};
ComDevice comDevice(int port);

// A device as a user gives it, as the name to open it by: on Linux a bare
// name means /dev/<name>. Empty, with `why`, when it cannot name a device.
QString devicePath(const QString &given, QString *why = nullptr);

// A pseudo-terminal (a network serial port's, a test's), or a link to one,
// known without opening it: it has no modem lines, so no relay moves through
// it. Windows has none.
bool isPseudoTerminal(const QString &device);

// $DRAVELSUND_COM<n>, or empty.
QString environmentDevice(int port);

// The choice, as it would be opened where it can be, or empty for the
// system's own. What a garbled settings file holds that is no text reads as
// empty.
QString chosenDevice(int port);

// Chooses `device` (empty: the system's own) for COMn: for this session at
// once, and kept in the user's settings where it can be. Gives the place it
// could not be kept in, or empty once it is kept.
QString keepChoice(int port, const QString &device);

// The rules of the board behind `device` (the path a COM opens), as kept
// with the device choice: for this session, and per user where they can be.
// None kept, or what cannot be read as rules, is no rules.
RelayRules keptRules(const QString &device);

// Keeps `rules` for the board behind `device`; gives the place they could
// not be kept in (they hold for the session all the same), or empty.
QString keepRules(const QString &device, const RelayRules &rules);

// The user's settings, where the choice is kept, and that place's name; none
// where the place is not a settings file (reading a FIFO would block).
std::unique_ptr<QSettings> userSettings(QString *place);
