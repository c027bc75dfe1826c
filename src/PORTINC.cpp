// SPDX-License-Identifier: MIT
#include "PORTINC.h"

#include "ComSettings.h"
#include "SerialDevice.h"

#include <QtCore/QFile>
#include <QtSerialPort/QSerialPort>

#include <array>

namespace {

enum Line { LineRts, LineTxd, LineDtr };

struct Port
{
    QSerialPort serial;
    QString path;                   // device the last OPENCOM named
    ComSettings settings;
    bool lost = false;              // was open, then the device went away
    std::array<bool, 3> levels {};  // last value written to RTS, TXD, DTR

    // Every exit() ends here: a return from main, and Qt's own exit(1) when
    // the display connection breaks, which never reaches the window's exit
    // sequence.
    ~Port();
};

Port &port()
{
    static Port p;
    return p;
}

bool writeLine(QSerialPort &serial, Line line, bool on)
{
    serial.clearError();
    switch (line) {
    case LineRts: return serial.setRequestToSend(on);
    case LineTxd: return serial.setBreakEnabled(on);
    case LineDtr: return serial.setDataTerminalReady(on);
    }
    return false;
}

// A failed request on a device that has gone (unplugged, hung up) reports a
// resource error; anything else, such as a line a pseudo-terminal lacks, is
// the device's own answer and leaves the port as it is.
bool deviceGone(const QSerialPort &serial)
{
    return serial.error() == QSerialPort::ResourceError;
}

void closeDevice(Port &p)
{
    forgetOpenHandle();
    p.serial.close();
}

bool openDevice(Port &p)
{
    p.serial.setPortName(p.path);
    p.serial.setBaudRate(p.settings.baudRate);
    p.serial.setParity(p.settings.parity);
    p.serial.setDataBits(p.settings.dataBits);
    p.serial.setStopBits(p.settings.stopBits);
    p.serial.setFlowControl(QSerialPort::NoFlowControl);
    if (!openUnlessBusy(p.serial, p.path))
        return false;
    rememberOpenHandle(p.serial);
    return true;
}

void release(Port &p)
{
    if (p.serial.isOpen()) {
        // No relay may stay energised on a port the window no longer controls.
        for (Line line : {LineRts, LineTxd, LineDtr})
            writeLine(p.serial, line, false);
        closeDevice(p);
    }
    p.lost = false;
    p.levels = {};
}

// Takes a vanished device back once it reappears, with each line at the value
// last written to it.
bool reopen(Port &p)
{
    if (!openDevice(p))
        return false;
    p.lost = false;
    for (Line line : {LineRts, LineTxd, LineDtr})
        writeLine(p.serial, line, p.levels[line]);
    return true;
}

void setLine(Line line, int value)
{
    Port &p = port();
    const bool on = value != 0;
    if (!p.serial.isOpen() && !p.lost)
        return;

    if (p.lost && !reopen(p)) {
        p.levels[line] = on;
        return;
    }
    if (!writeLine(p.serial, line, on) && deviceGone(p.serial)) {
        closeDevice(p);
        p.lost = true;
        // The device may be back already (re-plugged between two presses).
        if (reopen(p))
            writeLine(p.serial, line, on);
    }
    p.levels[line] = on;
}

// The last act on the port: the exit sequence if a line is still up (once the
// window's own has run, there is nothing left to write), then the port is let
// go, so that nothing written later reaches it.
void letGo(Port &p)
{
    if (p.serial.isOpen()) {
        if (p.levels != decltype(p.levels) {}) {
            for (Line line : {LineTxd, LineDtr, LineRts})
                writeLine(p.serial, line, false);
        }
        closeDevice(p);
    }
    p.lost = false;
    p.levels = {};
}

Port::~Port()
{
    letGo(*this);
}

} // namespace

QString comDevicePath(int n)
{
    const QByteArray mapped = qgetenv("DRAVELSUND_COM" + QByteArray::number(n));
    return mapped.isEmpty() ? systemComDevice(n) : QFile::decodeName(mapped);
}

int OPENCOM(const char *text)
{
    Port &p = port();
    release(p);
    const std::optional<ComSettings> settings = text ? parseComSettings(text) : std::nullopt;
    if (!settings)
        return 0;
    p.settings = *settings;
    p.path = comDevicePath(settings->port);
    return openDevice(p) ? 1 : 0;
}

void releasePort()
{
    letGo(port());
}

void RTS(int value)
{
    setLine(LineRts, value);
}

void TXD(int value)
{
    setLine(LineTxd, value);
}

void DTR(int value)
{
    setLine(LineDtr, value);
}
