// SPDX-License-Identifier: MIT
#pragma once

#include "ComSettings.h"

// The kernel's own termios, which carries any speed (BOTHER); glibc's
// <termios.h> cannot be included beside it.
#include <asm/termbits.h>

#include <optional>

// `current` set up for the relay board: raw, with the settings text's speed,
// parity, data and stop bits, the modem lines ignored (CLOCAL), the receiver
// on (CREAD) and DTR and RTS lowered at the last close (HUPCL); whatever else
// the port had is kept. A standard speed keeps its own code, so that every
// program reads it back; any other goes as BOTHER. Nothing when the settings
// cannot be had (1.5 stop bits, which termios cannot say).
std::optional<termios2> termiosFor(const ComSettings &settings, const termios2 &current);

// The settings `earlier` the port had before, as the close puts them back:
// without hardware flow control (CRTSCTS), under which an FTDI adapter
// raises RTS by itself once the exit sequence has lowered it, and with HUPCL,
// so that the last close lowers DTR and RTS whatever raised them.
termios2 termiosPutBack(const termios2 &earlier);
