// SPDX-License-Identifier: MIT
#include "FakePortinc.h"

#include <cerrno>

#include "Journal.h"
#include "PORTINC.h"

namespace FakePort {

int openResult = 1;
PortProblem openFailure {PortProblem::Missing};
PortProblem problem;
bool portThere = true;
QString device;
std::function<void()> onCall;

QStringList &calls()
{
    static QStringList list;
    return list;
}

void reset()
{
    calls().clear();
    openResult = 1;
    openFailure = {PortProblem::Missing};
    problem = {};
    portThere = true;
    device.clear();
    onCall = nullptr;
}

static void record(const QString &call)
{
    calls().append(call);
    if (onCall)
        onCall();
}

} // namespace FakePort

int OPENCOM(const char *settings)
{
    FakePort::record(QStringLiteral("OPENCOM(%1)").arg(QLatin1String(settings)));
    FakePort::device = QStringLiteral("fake-COM%1").arg(QLatin1Char(settings[3]));
    FakePort::problem = {};
    if (!FakePort::openResult) {
        FakePort::problem = FakePort::openFailure;
        FakePort::problem.com = settings[3] - '0';
        if (FakePort::problem.device.isEmpty())
            FakePort::problem.device = FakePort::device;
    }
    return FakePort::openResult;
}

void RTS(int value)
{
    FakePort::record(QStringLiteral("RTS(%1)").arg(value));
}

void TXD(int value)
{
    FakePort::record(QStringLiteral("TXD(%1)").arg(value));
}

void DTR(int value)
{
    FakePort::record(QStringLiteral("DTR(%1)").arg(value));
}

void RTSDTR(int rts, int dtr)
{
    FakePort::record(QStringLiteral("RTSDTR(%1,%2)").arg(rts).arg(dtr));
}

PortProblem portProblem()
{
    return FakePort::problem;
}

QString portDevice()
{
    return FakePort::device;
}

QString portDeviceShown()
{
    return plainText(FakePort::device);
}

bool checkPort()
{
    FakePort::record(QStringLiteral("checkPort()"));
    if (!FakePort::portThere)
        FakePort::problem = {PortProblem::Disconnected, 1, FakePort::device, EIO, QStringLiteral("Input/output error")};
    return FakePort::portThere;
}

void releasePort()
{
    FakePort::record(QStringLiteral("releasePort()"));
}

void releaseLinesOnCrash()
{
    FakePort::record(QStringLiteral("releaseLinesOnCrash()"));
}
