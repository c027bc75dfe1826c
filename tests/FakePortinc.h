// SPDX-License-Identifier: MIT
#pragma once

#include "PORTINC.h"

#include <QtCore/QStringList>

#include <functional>

// Recording stand-in for the serial-line operations, linked in place of the
// real ones: every call lands in calls() as text, e.g. "OPENCOM(COM1:1200,N,8,1)"
// or "RTS(1)".
namespace FakePort {
QStringList &calls();
void reset();
// What OPENCOM answers, and the problem it leaves when that is 0 (with the
// COM filled in, and the device unless it names one).
extern int openResult;
// Whether the open lowered the DTR and RTS it raised; else both count as up.
extern bool openLowers;
extern PortProblem openFailure;
// What portProblem() answers: set by OPENCOM, checkPort() and failed line
// calls, or by a test.
extern PortProblem problem;
// What checkPort() answers; false leaves the device disconnected.
extern bool portThere;
// What portDevice() answers: "fake-COMn" after OPENCOM of COMn, or the
// device openFailure names.
extern QString device;
// The next line call made as `call` ("DTR(1)", "RTSDTR(1,0)") fails with
// `problem`: it returns 0, and a device that is gone is closed.
void failNext(const QString &call, PortProblem problem);
// Run at each call, after it is recorded: lets a test look at the window at
// the moment of the call.
extern std::function<void()> onCall;
} // namespace FakePort
