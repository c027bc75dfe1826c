// SPDX-License-Identifier: MIT
#pragma once

#include "PortProblem.h"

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
// script's request, a pulse's end, a sleep, a port change, a device that
// goes, the exit) follows the same rules.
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

    // The start sequence: COM1 opened and its lines driven to 0. Every way in
    // runs it first where it has not run yet.
    void start();
    // The exit sequence: TXD, DTR, RTS to 0.
    void exit();

    // Requests. Each gives the status where it was not carried out whole,
    // else an empty text. A request where the port is not open tries it
    // first; a line the device refuses is not asked to go up again.
    QString toggle(int relay);
    QString set(const std::array<std::optional<bool>, 3> &relays);  // several in one step
    QString pulse(int relay, int milliseconds);  // on at once, off after; a request on it cancels the off
    QString allOff();                            // in the exit order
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
    QString m_status;
    std::array<QTimer, 3> m_pulses;   // a pulse's pending off, by relay
    PortWatch *m_watch = nullptr;     // from the start sequence on
    SleepWatch *m_sleep = nullptr;    // from the start sequence on
};
