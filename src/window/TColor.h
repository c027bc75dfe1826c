// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QtGlobal>
#include <QtGui/QColor>

// A colour as the relay logic sees it: 0x00BBGGRR, red in the low byte.
using TColor = quint32;

inline constexpr TColor clWhite = 0x00FFFFFF;
inline constexpr TColor clRed = 0x000000FF;
inline constexpr TColor clLime = 0x0000FF00;
inline constexpr TColor clYellow = 0x0000FFFF;
inline constexpr TColor clNavy = 0x00800000;
inline constexpr TColor clGreen = 0x00008000;

inline QColor toQColor(TColor c)
{
    return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}

inline TColor toTColor(const QColor &c)
{
    return TColor(c.red()) | TColor(c.green()) << 8 | TColor(c.blue()) << 16;
}
