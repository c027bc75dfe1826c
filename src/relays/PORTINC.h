// SPDX-License-Identifier: MIT
#pragma once

#include "PortProblem.h"

#include <QtCore/QString>

// The serial-line operations the relay board is driven with. One port is open
// at a time; it is owned here. Nothing is printed here: why a port cannot be
// reached is kept for the window (portProblem()).

// Opens the port a settings text such as "COM1:1200,N,8,1" names, after
// driving the previously open port's lines to 0 and releasing it.
// Returns 1 when the port is open and configured, otherwise 0 (and then no
// port is open).
int OPENCOM(const char *settings);

// 1 asserts the line, 0 clears it; the line holds the value until the next
// call. TXD(1) holds a break. Each returns 1 when the line took the value (a
// pseudo-terminal, which has no modem lines, takes every value), else 0:
// no port is open, or the request failed and portProblem() says why.
int RTS(int value);
int TXD(int value);
int DTR(int value);

// RTS and DTR at the same moment, in one request where the system can take
// one, so that relays 1 and 3 move together. Returns which lines took their
// values: RTSDTR_RTS, RTSDTR_DTR, both or neither (and then portProblem()
// says why: a refusal names a line, and with both refused it is RTS's).
enum { RTSDTR_RTS = 1, RTSDTR_DTR = 2 };
int RTSDTR(int rts, int dtr);

// Whether a port is open, whatever portProblem() says: a request may fail
// on a port that stays open.
bool portIsOpen();

// Whether a line of the open port may be up: one was last set, or a request
// to set it failed and it may have gone up; DTR and RTS where the open could
// not lower them.
bool anyLineUp();

// Why the relays cannot be reached, if they cannot.
PortProblem portProblem();

// The device the last OPENCOM named, as configured: the path opened.
QString portDevice();

// The same as it is shown: anyone may put a control character or a NUL in a
// device's name, and nothing shown may hold one (plainText()).
QString portDeviceShown();

// A hint that devices came or went: false, with portProblem() saying so, when
// the open port's device has gone (its lines are gone with it, and the port
// is let go); true while the port is open and there.
bool checkPort();

// The last act on the port, for the ends that never reach the window's exit
// sequence: the exit sequence (TXD, DTR, RTS to 0) if any of these lines is
// still up, then the port is closed and later line calls do nothing. It runs
// by itself when the process ends through exit().
void releasePort();

// The same three requests straight to the system, for a crash handler, where
// nothing else is safe: async-signal-safe, no allocation, no Qt. Written
// whether or not a line is up.
void releaseLinesOnCrash();
