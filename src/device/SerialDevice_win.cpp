// SPDX-License-Identifier: MIT
#include "SerialDevice.h"

#include "Journal.h"

#include <atomic>
#include <type_traits>
#include <windows.h>

// Windows drives the port through the program's own handle rather than Qt
// Serial Port: Qt puts back at close the settings it found at open, which
// nearly always say DTR_CONTROL_ENABLE and RTS_CONTROL_ENABLE, and the serial
// driver raises both lines on that change, after the exit sequence.

namespace {

// Read from the crash handler, so lock-free.
std::atomic<HANDLE> openHandle {INVALID_HANDLE_VALUE};
static_assert(std::atomic<HANDLE>::is_always_lock_free);

struct Device
{
    HANDLE handle = INVALID_HANDLE_VALUE;
    DCB saved {};               // the settings the port had before
    bool noModemLines = false;  // refuses every DTR and RTS request: Wine on a pseudo-terminal
} device;
// Nothing to run at exit: the port is still open when the exit sequence in
// PORTINC.cpp's destructor reaches it, whichever static goes first.
static_assert(std::is_trivially_destructible_v<Device>);

PortProblem failure(PortProblem::Reason reason, DWORD error)
{
    PortProblem p;
    p.reason = reason;
    p.error = int(error);
    p.systemText = systemWords(int(error));
    return p;
}

PortProblem openFailure(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return failure(PortProblem::Missing, error);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        // Windows opens a COM port exclusively: access is denied while
        // another program has it.
        return failure(PortProblem::Held, error);
    default:
        return failure(PortProblem::Other, error);
    }
}

// What a request on an open handle gets once its device has gone (a USB
// adapter pulled); access denied too, as the handle was open.
bool isGone(DWORD error)
{
    switch (error) {
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_GEN_FAILURE:
    case ERROR_INVALID_HANDLE:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
        return true;
    default:
        return false;
    }
}

// The device's own answer that it cannot do the request.
bool isRefusal(DWORD error)
{
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER;
}

BYTE parityOf(ComSettings::Parity parity)
{
    switch (parity) {
    case ComSettings::NoParity: return NOPARITY;
    case ComSettings::EvenParity: return EVENPARITY;
    case ComSettings::OddParity: return ODDPARITY;
    case ComSettings::MarkParity: return MARKPARITY;
    case ComSettings::SpaceParity: return SPACEPARITY;
    }
    return NOPARITY;
}

BYTE stopBitsOf(ComSettings::StopBits stopBits)
{
    switch (stopBits) {
    case ComSettings::OneStop: return ONESTOPBIT;
    case ComSettings::OneAndHalfStop: return ONE5STOPBITS;
    case ComSettings::TwoStop: return TWOSTOPBITS;
    }
    return ONESTOPBIT;
}

// The port's settings with the settings text's framing, and nothing that
// moves a line by itself: no flow control, DTR and RTS only as the program
// sets them. The program reads nothing, so no error stops the port either.
DCB dcbFor(const ComSettings &settings, DCB dcb)
{
    dcb.BaudRate = DWORD(settings.baudRate);
    dcb.ByteSize = BYTE(settings.dataBits);
    dcb.Parity = parityOf(settings.parity);
    dcb.fParity = settings.parity != ComSettings::NoParity;
    dcb.StopBits = stopBitsOf(settings.stopBits);
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = FALSE;
    return dcb;
}

} // namespace

bool openDevice(const QString &path, const ComSettings &settings, PortProblem &problem, bool &lowered)
{
    // COM10 and above open only as \\.\COMn.
    const QString name = path.startsWith(QLatin1String("\\\\.\\")) ? path : QLatin1String("\\\\.\\") + path;
    // Not shared: Windows opens a COM port exclusively anyway, so a busy port
    // fails here. For reading too: Windows's own serial driver takes line
    // requests on a write-only handle, but Wine refuses them.
    const HANDLE handle = ::CreateFileW(reinterpret_cast<const wchar_t *>(name.utf16()), GENERIC_READ | GENERIC_WRITE,
                                        0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        problem = openFailure(::GetLastError());
        return false;
    }
    // The driver raises DTR and RTS at the open where the port's settings say
    // so (the usual default), which energises relays 1 and 3 until lowered.
    // A device with no modem lines at all refuses the first request already.
    // A line the device refuses is one it cannot raise either.
    const bool dtrLowered = ::EscapeCommFunction(handle, CLRDTR);
    const DWORD dtrError = dtrLowered ? 0 : ::GetLastError();
    const bool noModemLines = dtrError == ERROR_NOT_SUPPORTED;
    const bool rtsLowered = ::EscapeCommFunction(handle, CLRRTS) || isRefusal(::GetLastError());
    lowered = (dtrLowered || isRefusal(dtrError)) && rtsLowered;

    DCB saved {};
    saved.DCBlength = sizeof saved;
    if (::GetCommState(handle, &saved)) {
        DCB wanted = dcbFor(settings, saved);
        if (::SetCommState(handle, &wanted)) {
            device.handle = handle;
            device.saved = saved;
            device.noModemLines = noModemLines;
            openHandle = handle;
            return true;
        }
    }
    problem = failure(PortProblem::Other, ::GetLastError());
    ::CloseHandle(handle);
    return false;
}

bool deviceIsOpen()
{
    return device.handle != INVALID_HANDLE_VALUE;
}

LineResult writeLine(Line line, bool on, PortProblem &problem)
{
    DWORD function = 0;
    switch (line) {
    case LineRts: function = on ? SETRTS : CLRRTS; break;
    case LineTxd: function = on ? SETBREAK : CLRBREAK; break;
    case LineDtr: function = on ? SETDTR : CLRDTR; break;
    }
    if (::EscapeCommFunction(device.handle, function))
        return LineResult::Done;
    const DWORD error = ::GetLastError();
    if (device.noModemLines && line != LineTxd && isRefusal(error))
        return LineResult::Refused;
    if (isGone(error)) {
        problem = failure(PortProblem::Disconnected, error);
        closeDevice();
    } else if (isRefusal(error)) {
        // The other lines may still work: the port stays open for them.
        problem = failure(PortProblem::LineRefused, error);
        problem.line = line;
    } else {
        problem = failure(PortProblem::Other, error);
    }
    return LineResult::Failed;
}

// Windows takes one line per request: RTS first, then DTR at once after it.
LineResult writeModemLines(bool rts, bool dtr, PortProblem &problem, bool &rtsTook, bool &dtrTook)
{
    const LineResult result = writeLine(LineRts, rts, problem);
    rtsTook = result != LineResult::Failed;
    dtrTook = false;
    if (!rtsTook && !deviceIsOpen())
        return result;
    PortProblem dtrProblem;
    dtrTook = writeLine(LineDtr, dtr, dtrProblem) != LineResult::Failed;
    if (rtsTook && dtrTook)
        return LineResult::Done;
    // Where only DTR failed, the problem is its; where both did, RTS's,
    // unless DTR found the device gone.
    if (rtsTook || (!dtrTook && dtrProblem.reason != PortProblem::LineRefused))
        problem = dtrProblem;
    return LineResult::Failed;
}

bool deviceStillThere(PortProblem &problem)
{
    DWORD errors = 0;
    COMSTAT status {};
    if (::ClearCommError(device.handle, &errors, &status))
        return true;
    const DWORD error = ::GetLastError();
    if (!isGone(error))
        return true;
    problem = failure(PortProblem::Disconnected, error);
    return false;
}

void closeDevice()
{
    if (device.handle == INVALID_HANDLE_VALUE)
        return;
    openHandle = INVALID_HANDLE_VALUE;
    // The earlier settings back, but with DTR and RTS still the program's:
    // the driver raises a line whose control turns to enable, and the next
    // open would find it so.
    DCB restored = device.saved;
    restored.fDtrControl = DTR_CONTROL_DISABLE;
    restored.fRtsControl = RTS_CONTROL_DISABLE;
    ::SetCommState(device.handle, &restored);
    ::CloseHandle(device.handle);
    device.handle = INVALID_HANDLE_VALUE;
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
