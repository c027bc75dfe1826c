// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QString>

// One line on stderr, which a desktop session keeps in its journal. A line
// that cannot be written is lost, and never ends the program: stderr may be
// a pipe whose reader has gone. In UTF-8, as everything here writes.
void printLine(const QString &line);

// The system's own words for an error: errno's, or GetLastError()'s on Windows.
QString systemWords(int error);

// Text on stdout, at once: what dravelsundctl answers a script with. A
// Windows console shows it as UTF-8 too.
void printOut(const QString &text);
