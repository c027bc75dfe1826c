// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QString>

// One line on stderr, which a desktop session keeps in its journal. A line
// that cannot be written is lost, and never ends the program: stderr may be
// a pipe whose reader has gone.
void printLine(const QString &line);
