// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

// A held break that the adapter only fakes. The ch341 driver, on a CH340
// without a break register, answers TIOCSBRK by sending one NUL byte at 46
// baud (TXD low for 196 ms, once) and reports success; relay 2 would click
// and fall back while the window showed it on. The byte shows in the output
// queue right after the request. No driver queues anything for a real break,
// and the program never writes data, so nothing else puts a byte there.

// Whether the break just set on `fd` is such a fake.
bool breakIsFaked(int fd);

// The adapter behind a port (ttyUSB0), as a user recognises it: its product,
// maker and serial number as the chooser lists them, and its driver.
QString adapterName(const QByteArray &name);
