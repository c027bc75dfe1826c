// SPDX-License-Identifier: MIT
#pragma once

#include "Duration.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <array>
#include <optional>
#include <utility>

// Each relay's own rules on one board: what it is called, how long it may
// stay on, whether a press asks before it goes on, and which relays may
// never be on together. They are the board's, kept with the device behind
// its COM (PortChoice.h), and the relays enforce them for every way in. The
// defaults are no rules: every relay then behaves as it always has.
struct RelayRules
{
    static constexpr qsizetype longestName = 64;     // characters
    static constexpr qint64 longestOnTime = aDay;    // ms
    static constexpr qint64 longestWait = 10'000;    // ms

    std::array<QString, 3> name;        // empty: none
    std::array<qint64, 3> longest {};   // ms it may stay on at a time; 0: no limit
    std::array<bool, 3> confirm {};     // a press that would switch it on asks first
    std::array<bool, 3> interlocked {}; // never on together: none, or two or three of them
    qint64 wait = 0;                    // ms from one's off to another's on

    // Whether `relay` is one of an interlock (two or three relays).
    bool isInterlocked(int relay) const;
    bool hasInterlock() const;

    friend bool operator==(const RelayRules &, const RelayRules &) = default;
};

// Why a KEY=VALUE cannot be one of the rules.
struct RuleFault
{
    enum Kind {
        None,
        UnknownKey,
        RepeatedKey,    // given twice in one step
        NameTooLong,    // over RelayRules::longestName characters
        NameControl,    // a control, format, line or paragraph separator character
        BadDuration,    // `duration` says why; `least` and `most` give the range
        NotYesNo,
        UnknownRelay,   // in the interlock's list: `relay`
        RelayTwice,     // in the interlock's list: `relay`
        OneRelay,       // an interlock of one relay
    };

    Kind kind = None;
    QString key;
    QString value;
    DurationFault duration = DurationFault::None;
    qint64 least = 0;   // BadDuration: ms
    qint64 most = 0;    // BadDuration: ms
    QString relay;      // UnknownRelay, RelayTwice
};

// The keys, in the order they are printed: Re1.name, Re1.longest,
// Re1.confirm, the same for Re2 and Re3, interlock, interlock.wait.
const QStringList &ruleKeys();

// A key as the rules know it (Re1.name for re1.NAME or 1.name), or empty.
QString ruleKey(const QString &given);

// A rule's value as printed: a name as given, a duration in its shortest
// unit (2s, 400ms), yes or no, the interlock as Re1,Re3; empty for none.
QString ruleValue(const RelayRules &rules, const QString &key);

// The rules with `settings` (KEY=VALUE) applied in one step; or none, with
// `fault` naming the first bad key or value, and nothing applied.
std::optional<RelayRules> withSettings(const RelayRules &rules, const QList<std::pair<QString, QString>> &settings,
                                       RuleFault *fault = nullptr);

// The rules as KEY=VALUE, every key in order.
QList<std::pair<QString, QString>> ruleSettings(const RelayRules &rules);

// "Re1", or "Re1 („Garage up“)" where it has a name: how a text names a relay.
QString relayCalled(const RelayRules &rules, int relay);
