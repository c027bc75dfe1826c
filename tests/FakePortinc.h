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
// What OPENCOM answers.
extern int openResult;
// What portProblem() answers.
extern PortProblem problem;
// What checkPort() answers.
extern bool portThere;
// Run at each call, after it is recorded: lets a test look at the window at
// the moment of the call.
extern std::function<void()> onCall;
} // namespace FakePort
