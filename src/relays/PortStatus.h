// SPDX-License-Identifier: MIT
#pragma once

#include "PortProblem.h"
#include "RelayRules.h"

#include <QtCore/QString>

#include <array>

// What the window says while the relays cannot be reached, in Serbian: the
// COM and its device as configured, why, and what to do about it.
QString statusText(const PortProblem &problem, const RelayRules &rules = {});

// The same failure as one line for stderr, which a desktop session keeps in
// its journal: the COM, the device and the system's own words for the error.
QString logLine(const PortProblem &problem);

// What the window says of a device chosen for COMn that could not be kept in
// `place`: it holds until the program ends.
QString notKeptText(int com, const QString &place);

// What the window says from the computer's word that it goes to sleep to its
// word that it woke: nothing can be switched on meanwhile. Where a relay
// could not be switched off, the status names it after this.
QString sleepText(bool allOff);

// The relays a request could not switch off, which are on as far as anyone
// can tell, with the system's words for a passing failure.
QString notOffText(const PortProblem &problem, int com, const QString &device, const std::array<bool, 3> &notOff,
                   const RelayRules &rules = {});

// Said after notOffText where a port change kept COMn: it is let go only with
// every relay on it off.
QString portKeptText(int com);

// What the window says of a KEY=VALUE that the rules refuse (RelayRules.h).
QString ruleFaultText(const RuleFault &fault);

// What the window says of the board's rules that could not be kept in `place`.
QString rulesNotKeptText(int com, const QString &place);

// A request that asks two relays of the interlock on at once.
QString interlockedText(const RelayRules &rules, int first, int second);

// A pulse longer than the relay may stay on.
QString pulseTooLongText(const RelayRules &rules, int relay, qint64 milliseconds);

// An interlock that the relays' state breaks: two of its relays are on now.
QString interlockedOnText(const RelayRules &rules, int first, int second);

// The line for stderr when a relay has been on as long as it may.
QString longestReachedText(const RelayRules &rules, int relay);
