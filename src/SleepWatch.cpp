// SPDX-License-Identifier: MIT
#include "SleepWatch.h"

void SleepWatch::holdWhile(bool portOpen)
{
    m_portOpen = portOpen;
    update();
}

void SleepWatch::prepareForSleep(bool start)
{
    // elogind sends each of these twice, as a window may see Windows's.
    if (start == m_asleep)
        return;
    m_asleep = start;
    if (start)
        emit sleeping();
    update();  // the relays are let go: the lock goes, or comes back after the sleep
}
