// SPDX-License-Identifier: MIT
#pragma once

#include "Duration.h"

#include <QtCore/QString>

// Where scripts reach a running window, and the names both sides use. The
// application's ID is reverse-DNS, as D-Bus names and AppStream ask for; the
// project owns no domain, and .invalid is one that no one can ever own.
namespace ScriptInterface {

inline constexpr char appId[] = "invalid.dravelsund.Dravelsund";
inline constexpr char objectPath[] = "/invalid/dravelsund/Dravelsund";
inline constexpr char interfaceName[] = "invalid.dravelsund.Dravelsund";

// Errors a request may end in.
inline constexpr char unknownRelay[] = "invalid.dravelsund.Dravelsund.Error.UnknownRelay";
inline constexpr char repeatedRelay[] = "invalid.dravelsund.Dravelsund.Error.RepeatedRelay";
inline constexpr char badDuration[] = "invalid.dravelsund.Dravelsund.Error.BadDuration";
inline constexpr char unknownPort[] = "invalid.dravelsund.Dravelsund.Error.UnknownPort";
inline constexpr char unreachable[] = "invalid.dravelsund.Dravelsund.Error.Unreachable";
inline constexpr char otherPort[] = "invalid.dravelsund.Dravelsund.Error.OtherPort";
inline constexpr char badDevice[] = "invalid.dravelsund.Dravelsund.Error.BadDevice";
inline constexpr char tooLate[] = "invalid.dravelsund.Dravelsund.Error.TooLate";
// The board's rules refuse the request (an interlock's two relays on at once,
// a pulse longer than the relay may stay on): nothing moved.
inline constexpr char ruleRefused[] = "invalid.dravelsund.Dravelsund.Error.RuleRefused";
// A KEY=VALUE that is none of the rules, or an interlock the relays break now: nothing kept.
inline constexpr char badRule[] = "invalid.dravelsund.Dravelsund.Error.BadRule";

// The object at objectPath takes requests for whichever COM is in use; the
// same object at objectPath + "/COM1" or "/COM2" only those for that COM.
inline constexpr char comPath[] = "/invalid/dravelsund/Dravelsund/COM%1";

// Now on the system's monotonic clock, in microseconds: CLOCK_MONOTONIC on
// Linux, QueryPerformanceCounter on Windows (QDeadlineTimer's clock). Every
// process reads the same clock, so a window can tell whether the caller of a
// request still waits for it.
quint64 monotonicMicroseconds();

// Each rule (RelayRules.h's key) as the bus names its property: Re1Name,
// Re1Longest, Re1Confirm, ..., Interlock, InterlockWait.
QString ruleProperty(const QString &key);

// A relay by its name, Re1 to Re3 or 1 to 3, in any case: 0 to 2, or -1.
int relayNumber(const QString &name);

// COM1 or COM2, in any case: 1 or 2, or 0.
int comNumber(const QString &name);

// What the window and dravelsundctl say of a bad word.
QString unknownRelayText(const QString &name);
QString unknownPortText(const QString &name);
QString badDurationText(const QString &duration);
QString repeatedRelayText(int relay);
QString otherPortText(int windowCom, int requestCom);
QString badDeviceText(const QString &device, const QString &why);
QString forcedDeviceText(int com, const QString &device);
QString tooLateText();

} // namespace ScriptInterface
