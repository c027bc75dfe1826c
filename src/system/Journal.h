// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QString>

// One line on stderr, which a desktop session keeps in its journal. A line
// that cannot be written is lost, and never ends the program: stderr may be
// a pipe whose reader has gone. In UTF-8, as everything here writes.
void printLine(const QString &line);

// Text another user chose (a process's name, a device's path) as plain data:
// every control, format and line or paragraph separator character, C1
// included, becomes U+FFFD, so that nothing in it can end a line, move a
// terminal about or turn the text around where it is shown.
QString plainText(const QString &text);

// The system's own words for an error: errno's, or GetLastError()'s on Windows.
QString systemWords(int error);

// Text on stdout, at once: what dravelsundctl answers a script with. A
// Windows console shows it as UTF-8 too.
void printOut(const QString &text);
