// SPDX-License-Identifier: MIT
#include "FakePortinc.h"

#include <QtCore/QList>

#include <array>
#include <cerrno>

#include "Journal.h"
#include "PORTINC.h"

namespace FakePort {

int openResult = 1;
bool openLowers = true;
PortProblem openFailure {PortProblem::Missing};
PortProblem problem;
bool portThere = true;
QString device;
std::function<void()> onCall;

namespace {

bool open = false;
std::array<bool, 3> levels {};
QList<std::pair<QString, PortProblem>> failures;

void record(const QString &call)
{
    calls().append(call);
    if (onCall)
        onCall();
}

// A line call: recorded, then done or failed as the test says.
int line(const QString &call, std::initializer_list<std::pair<Line, int>> values)
{
    record(call);
    if (!open)
        return 0;
    for (qsizetype i = 0; i < failures.size(); ++i) {
        if (failures.at(i).first != call)
            continue;
        problem = failures.takeAt(i).second;
        problem.com = device.right(1).toInt();
        problem.device = device;
        if (problem.reason == PortProblem::Disconnected) {
            open = false;
            levels = {};
        } else {
            for (const auto &[l, value] : values)
                levels[l] = levels[l] || value;
        }
        return 0;
    }
    for (const auto &[l, value] : values) {
        levels[l] = value != 0;
        if (problem.reason != PortProblem::LineRefused || problem.line == l)
            problem = {};
    }
    return 1;
}

} // namespace

QStringList &calls()
{
    static QStringList list;
    return list;
}

void reset()
{
    calls().clear();
    openResult = 1;
    openLowers = true;
    openFailure = {PortProblem::Missing};
    problem = {};
    portThere = true;
    device.clear();
    onCall = nullptr;
    open = false;
    levels = {};
    failures.clear();
}

void failNext(const QString &call, PortProblem failure)
{
    failures.append({call, failure});
}

} // namespace FakePort

using namespace FakePort;

int OPENCOM(const char *settings)
{
    record(QStringLiteral("OPENCOM(%1)").arg(QLatin1String(settings)));
    device = QStringLiteral("fake-COM%1").arg(QLatin1Char(settings[3]));
    problem = {};
    levels = {};
    open = openResult != 0;
    if (open && !openLowers)
        levels = {true, false, true};
    if (!open) {
        // A failure that names a device names the one COMn stands for.
        problem = openFailure;
        problem.com = settings[3] - '0';
        if (problem.device.isEmpty())
            problem.device = device;
        device = problem.device;
    }
    return openResult;
}

int RTS(int value)
{
    return line(QStringLiteral("RTS(%1)").arg(value), {{LineRts, value}});
}

int TXD(int value)
{
    return line(QStringLiteral("TXD(%1)").arg(value), {{LineTxd, value}});
}

int DTR(int value)
{
    return line(QStringLiteral("DTR(%1)").arg(value), {{LineDtr, value}});
}

// As the real one: a refusal is its own line's, the other line took its
// value; any other failure may be either's.
int RTSDTR(int rts, int dtr)
{
    const std::array<bool, 3> before = levels;
    if (line(QStringLiteral("RTSDTR(%1,%2)").arg(rts).arg(dtr), {{LineRts, rts}, {LineDtr, dtr}}))
        return RTSDTR_RTS | RTSDTR_DTR;
    if (!open || problem.reason != PortProblem::LineRefused)
        return 0;
    const Line took = problem.line == LineRts ? LineDtr : LineRts;
    levels[problem.line] = before[problem.line] || (problem.line == LineRts ? rts : dtr);
    levels[took] = (took == LineRts ? rts : dtr) != 0;
    return took == LineRts ? RTSDTR_RTS : RTSDTR_DTR;
}

bool portIsOpen()
{
    return open;
}

bool anyLineUp()
{
    return open && levels != std::array<bool, 3> {};
}

PortProblem portProblem()
{
    return problem;
}

QString portDevice()
{
    return device;
}

QString portDeviceShown()
{
    return plainText(FakePort::device);
}

bool checkPort()
{
    record(QStringLiteral("checkPort()"));
    if (!open)
        return false;
    if (!portThere) {
        problem = {PortProblem::Disconnected, device.right(1).toInt(), device, EIO, QStringLiteral("Input/output error")};
        open = false;
        levels = {};
    }
    return portThere;
}

void releasePort()
{
    record(QStringLiteral("releasePort()"));
}

void releaseLinesOnCrash()
{
    record(QStringLiteral("releaseLinesOnCrash()"));
}
