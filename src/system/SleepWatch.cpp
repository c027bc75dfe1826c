// SPDX-License-Identifier: MIT
#include "SleepWatch.h"

void SleepWatch::holdWhile(bool wanted)
{
    m_wanted = wanted;
    update();
}

void SleepWatch::prepareForSleep(bool start)
{
    emit sleeping(start);
}
