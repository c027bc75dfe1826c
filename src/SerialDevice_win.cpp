// SPDX-License-Identifier: MIT
#include "SerialDevice.h"

#include "PORTINC.h"

#include <QtSerialPort/QSerialPort>

#include <atomic>
#include <windows.h>

namespace {

// Read from the crash handler, so lock-free.
std::atomic<HANDLE> openHandle {INVALID_HANDLE_VALUE};
static_assert(std::atomic<HANDLE>::is_always_lock_free);

} // namespace

QString systemComDevice(int port)
{
    // Qt adds the \\.\ prefix that COM10 and above need.
    return QStringLiteral("COM%1").arg(port);
}

void rememberOpenHandle(QSerialPort &serial)
{
    openHandle = serial.handle();
}

void forgetOpenHandle()
{
    openHandle = INVALID_HANDLE_VALUE;
}

void releaseLinesOnCrash()
{
    const HANDLE handle = openHandle;
    if (handle == INVALID_HANDLE_VALUE)
        return;
    ::EscapeCommFunction(handle, CLRBREAK);
    ::EscapeCommFunction(handle, CLRDTR);
    ::EscapeCommFunction(handle, CLRRTS);
}

bool openUnlessBusy(QSerialPort &serial, const QString &)
{
    // Windows opens a COM port exclusively: a busy port fails here by itself.
    // Opened for reading too: Windows's own serial driver takes line requests
    // on a write-only handle, but Wine refuses them, and read access costs
    // nothing here. A one-byte read buffer stops Qt reading after the first
    // stray byte from the board, so that nothing piles up or wakes the window.
    serial.setReadBufferSize(1);
    if (!serial.open(QIODevice::ReadWrite))
        return false;
    // A port's driver raises DTR and RTS at the open where its settings say
    // so (the usual default), which energises relays 1 and 3 until lowered.
    ::EscapeCommFunction(serial.handle(), CLRDTR);
    ::EscapeCommFunction(serial.handle(), CLRRTS);
    return true;
}
