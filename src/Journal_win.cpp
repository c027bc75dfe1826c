// SPDX-License-Identifier: MIT
#include "Journal.h"

#include <cstdio>

void printLine(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stderr);
    std::fflush(stderr);
}
