// SPDX-License-Identifier: MIT
#include "PORTINC.h"

#include "ComSettings.h"
#include "Journal.h"
#include "PortChoice.h"
#include "SerialDevice.h"

#include <array>
#include <cerrno>

namespace {

struct Port
{
    int com = 0;
    QString path;                   // device the last OPENCOM named
    std::array<bool, 3> levels {};  // last value written to RTS, TXD, DTR
    PortProblem problem;

    // Every exit() ends here: a return from main, and Qt's own exit(1) when
    // the X display connection breaks, which never reaches the window's exit
    // sequence.
    ~Port();
};

Port &port()
{
    static Port p;
    return p;
}

void noteProblem(Port &p, PortProblem problem)
{
    problem.com = p.com;
    problem.device = plainText(p.path);
    p.problem = problem;
    if (!deviceIsOpen())
        p.levels = {};
}

void release(Port &p)
{
    if (deviceIsOpen()) {
        // No relay may stay energised on a port the window no longer controls.
        PortProblem ignored;
        for (Line line : {LineRts, LineTxd, LineDtr})
            writeLine(line, false, ignored);
        closeDevice();
    }
    p.levels = {};
    p.problem = {};
}

// What a request on `lines` (RTS, TXD, DTR) left: the levels written and the
// problem, if any.
void noteResult(Port &p, LineResult result, const PortProblem &problem, std::initializer_list<Line> lines,
                std::array<bool, 3> wanted)
{
    if (result == LineResult::Failed) {
        noteProblem(p, problem);
        if (!deviceIsOpen())
            return;
        // Whether a line went up is not known: the exit sequence takes it down.
        for (Line line : lines)
            p.levels[line] = p.levels[line] || wanted[line];
        return;
    }
    // A line the device refuses stays refused whatever the others do.
    for (Line line : lines) {
        if (p.problem.reason != PortProblem::LineRefused || p.problem.line == line)
            p.problem = {};
        p.levels[line] = wanted[line];
    }
}

int setLine(Line line, int value)
{
    Port &p = port();
    if (!deviceIsOpen())
        return 0;
    std::array<bool, 3> wanted {};
    wanted[line] = value != 0;
    PortProblem problem;
    const LineResult result = writeLine(line, wanted[line], problem);
    noteResult(p, result, problem, {line}, wanted);
    return result != LineResult::Failed;
}

// The last act on the port: the exit sequence if a line is still up (once the
// window's own has run, there is nothing left to write), then the port is let
// go, so that nothing written later reaches it.
void letGo(Port &p)
{
    if (deviceIsOpen()) {
        if (p.levels != decltype(p.levels) {}) {
            PortProblem ignored;
            for (Line line : {LineTxd, LineDtr, LineRts})
                writeLine(line, false, ignored);
        }
        closeDevice();
    }
    p.levels = {};
}

Port::~Port()
{
    letGo(*this);
}

} // namespace

int OPENCOM(const char *text)
{
    Port &p = port();
    release(p);
    const std::optional<ComSettings> settings = text ? parseComSettings(text) : std::nullopt;
    if (!settings) {
        p.com = 0;
        p.path.clear();
        noteProblem(p, {PortProblem::Other, 0, {}, EINVAL, systemWords(EINVAL)});
        return 0;
    }
    p.com = settings->port;
    const ComDevice device = comDevice(settings->port);
    p.path = device.path.isEmpty() ? device.given : device.path;
    if (device.path.isEmpty()) {
        PortProblem unusable {PortProblem::BadName};
        unusable.systemText = device.whyUnusable;
        unusable.fromEnvironment = device.fromEnvironment;
        noteProblem(p, unusable);
        return 0;
    }
    PortProblem problem;
    bool lowered = false;
    if (!openDevice(p.path, *settings, problem, lowered)) {
        noteProblem(p, problem);
        return 0;
    }
    // The open raised DTR and RTS; where they could not be lowered they count
    // as up, so that no end takes a failed lower for a line at 0.
    p.levels = {!lowered, false, !lowered};
    return 1;
}

int RTS(int value)
{
    return setLine(LineRts, value);
}

int TXD(int value)
{
    return setLine(LineTxd, value);
}

int DTR(int value)
{
    return setLine(LineDtr, value);
}

int RTSDTR(int rts, int dtr)
{
    Port &p = port();
    if (!deviceIsOpen())
        return 0;
    const std::array<bool, 3> wanted {rts != 0, false, dtr != 0};
    PortProblem problem;
    bool rtsTook = false, dtrTook = false;
    const LineResult result = writeModemLines(wanted[LineRts], wanted[LineDtr], problem, rtsTook, dtrTook);
    // The line that took its value is noted as done, the other as failed.
    if (rtsTook != dtrTook) {
        noteResult(p, LineResult::Done, {}, {rtsTook ? LineRts : LineDtr}, wanted);
        noteResult(p, LineResult::Failed, problem, {rtsTook ? LineDtr : LineRts}, wanted);
    } else {
        noteResult(p, result, problem, {LineRts, LineDtr}, wanted);
    }
    return (rtsTook ? RTSDTR_RTS : 0) | (dtrTook ? RTSDTR_DTR : 0);
}

bool portIsOpen()
{
    return deviceIsOpen();
}

bool anyLineUp()
{
    const Port &p = port();
    return deviceIsOpen() && p.levels != decltype(p.levels) {};
}

PortProblem portProblem()
{
    return port().problem;
}

QString portDevice()
{
    return port().path;
}

QString portDeviceShown()
{
    return plainText(port().path);
}

bool checkPort()
{
    Port &p = port();
    if (!deviceIsOpen())
        return false;
    PortProblem problem;
    if (deviceStillThere(problem))
        return true;
    closeDevice();
    noteProblem(p, problem);
    return false;
}

void releasePort()
{
    letGo(port());
}
