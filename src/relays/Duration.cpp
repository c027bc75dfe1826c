// SPDX-License-Identifier: MIT
#include "Duration.h"

#include <QtCore/QRegularExpression>

#include <array>
#include <utility>

std::optional<qint64> durationMilliseconds(const QString &text, qint64 least, qint64 most, DurationFault *fault)
{
    static const QRegularExpression form(QStringLiteral("^([0-9]+)(?:\\.([0-9]+))?(ms|s|m|h)?$"),
                                         QRegularExpression::CaseInsensitiveOption);
    DurationFault ignored;
    fault = fault ? fault : &ignored;
    const QRegularExpressionMatch m = form.match(text);
    *fault = !m.hasMatch() ? DurationFault::NotDuration : !m.hasCaptured(3) ? DurationFault::NoUnit
                                                                              : DurationFault::None;
    if (*fault != DurationFault::None)
        return std::nullopt;
    const QString unit = m.captured(3).toLower();
    const qint64 scale = unit == QLatin1String("ms") ? 1 : unit == QLatin1String("s") ? 1000
        : unit == QLatin1String("m") ? 60'000 : 3'600'000;
    // Ten whole digits are past a day in any unit; a fraction of more than
    // nine digits, its trailing zeros aside, is never a whole millisecond.
    const QString whole = m.captured(1);
    QString fraction = m.captured(2);
    while (fraction.endsWith(u'0'))
        fraction.chop(1);
    if (whole.size() > 9) {
        *fault = DurationFault::OutOfRange;
        return std::nullopt;
    }
    qint64 power = 1;  // ten to the fraction's digits
    for (qsizetype i = 0; i < fraction.size() && i < 10; ++i)
        power *= 10;
    const qint64 part = fraction.size() > 9 ? 0 : fraction.toLongLong() * scale;
    if (fraction.size() > 9 || part % power != 0) {
        *fault = DurationFault::NotWhole;
        return std::nullopt;
    }
    const qint64 milliseconds = whole.toLongLong() * scale + part / power;
    if (milliseconds < least || milliseconds > most) {
        *fault = DurationFault::OutOfRange;
        return std::nullopt;
    }
    return milliseconds;
}

QString durationText(qint64 milliseconds)
{
    static constexpr std::array<std::pair<qint64, const char *>, 3> units {
        {{3'600'000, "h"}, {60'000, "m"}, {1000, "s"}}};
    for (const auto &[scale, unit] : units) {
        if (milliseconds != 0 && milliseconds % scale == 0)
            return QString::number(milliseconds / scale) + QLatin1String(unit);
    }
    return QString::number(milliseconds) + QStringLiteral("ms");
}
