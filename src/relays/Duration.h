// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QString>

#include <optional>

// Durations as people give them to every way in: a pulse, a relay's longest
// on-time, the interlock's wait. One reading for all of them.

// The longest duration any of them may have.
inline constexpr qint64 aDay = 24 * 60 * 60 * 1000;  // ms

// Why a text is no duration.
enum class DurationFault {
    None,
    NotDuration,
    NoUnit,        // a bare number
    NotWhole,      // a fraction of a millisecond: 1.5ms
    OutOfRange,    // outside what it is for
};

// "500ms", "2s", "1.5s", "1m" or "1h", in any case, in milliseconds from
// `least` to `most`; none, with the fault, where it is no such duration. A
// decimal point counts where the milliseconds stay whole.
std::optional<qint64> durationMilliseconds(const QString &text, qint64 least, qint64 most,
                                           DurationFault *fault = nullptr);

// A duration in its shortest unit that keeps it whole: 2s, 400ms, 1m, 90s.
QString durationText(qint64 milliseconds);
