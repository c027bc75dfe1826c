// SPDX-License-Identifier: MIT
#include "SerialDevice.h"

#include <QtSerialPort/QSerialPort>

#include <atomic>
#include <windows.h>

namespace {

// Read from the crash handler, so lock-free.
std::atomic<HANDLE> openHandle {INVALID_HANDLE_VALUE};
static_assert(std::atomic<HANDLE>::is_always_lock_free);

QSerialPort &serial()
{
    static QSerialPort port;
    return port;
}

QSerialPort::Parity parityOf(ComSettings::Parity parity)
{
    switch (parity) {
    case ComSettings::NoParity: return QSerialPort::NoParity;
    case ComSettings::EvenParity: return QSerialPort::EvenParity;
    case ComSettings::OddParity: return QSerialPort::OddParity;
    case ComSettings::MarkParity: return QSerialPort::MarkParity;
    case ComSettings::SpaceParity: return QSerialPort::SpaceParity;
    }
    return QSerialPort::NoParity;
}

QSerialPort::StopBits stopBitsOf(ComSettings::StopBits stopBits)
{
    switch (stopBits) {
    case ComSettings::OneStop: return QSerialPort::OneStop;
    case ComSettings::OneAndHalfStop: return QSerialPort::OneAndHalfStop;
    case ComSettings::TwoStop: return QSerialPort::TwoStop;
    }
    return QSerialPort::OneStop;
}

// Qt keeps only its own error kinds; the system's code is read right after
// the failed call, and its text is what Qt reports (FormatMessage's).
PortProblem failure(const QSerialPort &port, DWORD error)
{
    PortProblem p;
    switch (port.error()) {
    case QSerialPort::DeviceNotFoundError:
        p.reason = PortProblem::Missing;
        break;
    case QSerialPort::PermissionError:
        // Windows opens a COM port exclusively: access is denied while
        // another program has it.
        p.reason = PortProblem::Held;
        break;
    case QSerialPort::ResourceError:
        p.reason = PortProblem::Disconnected;
        break;
    default:
        p.reason = PortProblem::Other;
        break;
    }
    p.error = int(error);
    p.systemText = port.errorString();
    return p;
}

// A failed request on a device that has gone (unplugged) reports a resource
// error; anything else, such as a line a pseudo-terminal lacks under Wine, is
// the device's own answer and leaves the port as it is.
bool isGone(const QSerialPort &port)
{
    return port.error() == QSerialPort::ResourceError;
}

} // namespace


bool openDevice(const QString &path, const ComSettings &settings, PortProblem &problem)
{
    QSerialPort &port = serial();
    port.setPortName(path);
    port.setBaudRate(settings.baudRate);
    port.setParity(parityOf(settings.parity));
    port.setDataBits(QSerialPort::DataBits(settings.dataBits));
    port.setStopBits(stopBitsOf(settings.stopBits));
    port.setFlowControl(QSerialPort::NoFlowControl);
    // Windows opens a COM port exclusively: a busy port fails here by itself.
    // Opened for reading too: Windows's own serial driver takes line requests
    // on a write-only handle, but Wine refuses them, and read access costs
    // nothing here. A one-byte read buffer stops Qt reading after the first
    // stray byte from the board, so that nothing piles up or wakes the window.
    port.setReadBufferSize(1);
    port.clearError();
    if (!port.open(QIODevice::ReadWrite)) {
        problem = failure(port, ::GetLastError());
        return false;
    }
    // A port's driver raises DTR and RTS at the open where its settings say
    // so (the usual default), which energises relays 1 and 3 until lowered.
    ::EscapeCommFunction(port.handle(), CLRDTR);
    ::EscapeCommFunction(port.handle(), CLRRTS);
    openHandle = port.handle();
    return true;
}

bool deviceIsOpen()
{
    return serial().isOpen();
}

LineResult writeLine(Line line, bool on, PortProblem &problem)
{
    QSerialPort &port = serial();
    port.clearError();
    bool done = false;
    switch (line) {
    case LineRts: done = port.setRequestToSend(on); break;
    case LineTxd: done = port.setBreakEnabled(on); break;
    case LineDtr: done = port.setDataTerminalReady(on); break;
    }
    if (done)
        return LineResult::Done;
    if (!isGone(port))
        return LineResult::Refused;
    problem = failure(port, ::GetLastError());
    closeDevice();
    return LineResult::Failed;
}

bool deviceStillThere(PortProblem &problem)
{
    QSerialPort &port = serial();
    port.clearError();
    port.pinoutSignals();
    if (!isGone(port))
        return true;
    problem = failure(port, ::GetLastError());
    return false;
}

void closeDevice()
{
    openHandle = INVALID_HANDLE_VALUE;
    serial().close();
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
