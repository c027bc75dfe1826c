// SPDX-License-Identifier: MIT
#include "FakePortinc.h"

#include "PORTINC.h"

namespace FakePort {

int openResult = 1;
PortProblem problem;
bool portThere = true;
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
    problem = {};
    portThere = true;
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

QString comDevicePath(int port)
{
    return QStringLiteral("fake-COM%1").arg(port);
}

PortProblem portProblem()
{
    return FakePort::problem;
}

bool checkPort()
{
    FakePort::record(QStringLiteral("checkPort()"));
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
