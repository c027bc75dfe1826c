// SPDX-License-Identifier: MIT
#pragma once

#include "PortProblem.h"
#include "RelayRules.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>

#include <array>
#include <optional>

class PortWatch;
class QWidget;
class SleepWatch;

// The relays' one record, and the only road to the serial-line operations.
// Each relay is on or off as its line is likely to be: a request that failed
// leaves it as it was, and a port that is not open has every relay off. The
// window's indicators and COM buttons, its status and what scripts see all
// render what is here, so they cannot disagree. Every way in (a press, a
// script's request, a pulse's end, a hold, a sleep, a port change, a device
// that goes, the exit) follows the same rules, the board's own among them
// (RelayRules.h): a relay on for its longest on-time is switched off, and
// of an interlock's relays one goes on only once the others are off.
class Relays : public QObject
{
    Q_OBJECT

public:
    // The longest pulse a script may ask for: a day.
    static constexpr int longestPulse = 24 * 60 * 60 * 1000;

    // A part of the window, whose device and sleep notices it takes.
    explicit Relays(QWidget *window);

    bool isOn(int relay) const { return m_on[relay]; }  // 0 to 2: Re1 to Re3
    int com() const { return m_com; }                    // 1 or 2
    bool portOpen() const;
    QString device() const;  // the one COMn stands for, as plain text
    QString status() const { return m_status; }  // why the relays cannot be reached, or empty
    // The rules of the board on the COM in use, kept with its device.
    const RelayRules &rules() const { return m_rules; }
    // Whether `relay` is to go on once the interlock's wait is over.
    bool isPending(int relay) const { return m_pending.isActive() && m_pendingRelay == relay; }

    // The start sequence: COM1 opened and its lines driven to 0. Every way in
    // runs it first where it has not run yet.
    void start();
    // The exit sequence: TXD, DTR, RTS to 0.
    void exit();

    // Requests. Each gives the status where it was not carried out whole,
    // else an empty text. A request where the port is not open tries it
    // first; a line the device refuses is not asked to go up again. One
    // that the board's rules refuse moves nothing and gives why, with
    // `refused` set where it is given.
    QString toggle(int relay);
    // Several in one step; of an interlock's relays at most one asked on.
    QString set(const std::array<std::optional<bool>, 3> &relays, bool *refused = nullptr);
    // On at once, off after; a request on it cancels the off. No longer than
    // the relay's longest on-time.
    QString pulse(int relay, int milliseconds, bool *refused = nullptr);
    QString allOff();                            // in the exit order
    // On for `holder` (a caller's connection) until release(holder): those
    // it switched on go off then, where they are still on through it (a
    // request on one of them since takes it out of the hold).
    QString hold(const std::array<bool, 3> &relays, const QString &holder, bool *refused = nullptr);
    void release(const QString &holder);
    // The board's rules changed by KEY=VALUE in one step, and kept with its
    // device. Gives why not (a bad key or value, named; an interlock that
    // two relays on now would break), with nothing changed, else empty.
    QString configure(const QList<std::pair<QString, QString>> &settings);
    // A port change, every relay off; where a line of the port in use
    // cannot be lowered, that port is kept with its relay on.
    QString choosePort(int com);
    // The device behind COMn, kept for later starts where it can be; a port
    // change where COMn is in use, which a device not plugged in yet does not fail.
    QString chooseDevice(int com, const QString &device);

signals:
    // Anything above may have changed.
    void changed();

private:
    // What a request does once its relay is on: a pulse's off, a hold.
    struct Then
    {
        int pulse = 0;  // ms; 0: none
        QString holder;
    };
    QString carryOut(const std::array<std::optional<bool>, 3> &relays, const Then &then, bool *refused);
    void thenOn(int relay, const Then &then);
    void showOn(int relay, bool on);
    void longestReached(int relay);
    void useRules(const RelayRules &rules);
    void cancelPending();
    bool reachable();
    QString answer(bool carriedOut) const;
    void openPort(int com);
    void write(const std::array<std::optional<bool>, 3> &relays);
    void lowerInExitOrder(const std::array<bool, 3> &relays = {true, true, true});
    bool lowerBeforeLettingGo();
    static bool asksUp(const std::array<std::optional<bool>, 3> &relays);
    bool shows(const std::array<std::optional<bool>, 3> &relays) const;
    void note(int relay, bool wanted, bool done);
    void devicesNoticed();
    void devicesChanged();
    void lookAtPort();
    void sleeping(bool start);
    void stopPulses();
    void update();

    QWidget *m_window;
    bool m_startPending = true;
    bool m_asleep = false;  // from the system's word that it sleeps to its word that it woke
    int m_com = 1;
    std::array<bool, 3> m_on {};
    std::array<bool, 3> m_notOff {};  // on, after a request to switch it off failed
    bool m_portKept = false;          // a port change kept the port in use: a relay on it is not off
    PortProblem m_problem;            // as last told on stderr
    PortProblem m_failure;            // why a line of the last request failed
    QString m_notKept;                // where a device chosen in this session could not be kept
    QString m_rulesNotKept;           // the same for the board's rules
    QString m_status;
    std::array<QTimer, 3> m_pulses;   // a pulse's pending off, by relay
    RelayRules m_rules;
    std::array<QTimer, 3> m_longest;          // a relay's longest on-time, by relay
    std::array<QElapsedTimer, 3> m_onSince;   // while it is on
    std::array<bool, 3> m_overdue {};         // on past its longest on-time: its off failed
    std::array<QString, 3> m_holder;          // who holds it on, where a hold switched it on
    std::array<QElapsedTimer, 3> m_offAt;     // since it last went off
    QTimer m_pending;                         // an interlocked relay's on, after the wait
    QElapsedTimer m_pendingSince;
    int m_pendingRelay = -1;
    Then m_pendingThen;
    PortWatch *m_watch = nullptr;     // from the start sequence on
    SleepWatch *m_sleep = nullptr;    // from the start sequence on
};
