// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <optional>
#include <utility>

class Relays;

// The running window's way in for scripts (dravelsundctl): on Linux an object
// on the session bus, on Windows a named pipe that only the same user can
// open, from this computer only. A request goes to the relays as a press
// does; every change they show is told to those watching. Nothing listens
// on a network.
class Scripts : public QObject
{
    Q_OBJECT

public:
    Scripts(Relays *relays, QObject *parent);
    ~Scripts() override;

private:
    struct Link;
    Link *m_link = nullptr;
};

// A script's request, checked alike whichever road it came by, then carried
// out. `forCom` is the COM it was meant for, or 0 for whichever is in use: a
// request for the other COM is refused in the same step, so that it cannot
// land on the other board.
namespace ScriptRequest {

struct Reply
{
    const char *error = nullptr;  // one of ScriptInterface's error names; none once carried out
    QString message;
};

// A request whose caller waits for the answer until `deadline`
// (ScriptInterface::monotonicMicroseconds()) is refused when it comes later,
// before its words are checked or anything is touched: its caller has said
// that it failed, and may be trying again or another way. One without a
// deadline is carried out whenever it comes.
std::optional<Reply> late(quint64 deadline);

Reply set(Relays &relays, const QList<std::pair<QString, bool>> &wanted, int forCom);
Reply toggle(Relays &relays, const QString &relay, int forCom);
Reply pulse(Relays &relays, const QString &relay, qint64 milliseconds, int forCom);
Reply allOff(Relays &relays, int forCom);
Reply choosePort(Relays &relays, const QString &com, int forCom);
// The device behind COMn, by the chooser's rules and refusals; empty for the
// system's own.
Reply chooseDevice(Relays &relays, const QString &com, const QString &device, int forCom);

// The relays named on for `holder` (the caller's connection) until
// release(holder), or until its connection ends.
Reply hold(Relays &relays, const QStringList &names, const QString &holder, int forCom);
void release(Relays &relays, const QString &holder);
// The board's rules by KEY=VALUE, in one step: all of them kept, or none.
Reply configure(Relays &relays, const QList<std::pair<QString, QString>> &settings, int forCom);

// What a script sees: Re1, Re2, Re3 (on), Com, Device, Status and PortOpen,
// then each rule by its property's name (Re1Name, ..., InterlockWait).
QVariantMap properties(const Relays &relays);

} // namespace ScriptRequest
