// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <functional>
#include <memory>

class QObject;

// A running window, as dravelsundctl reaches it: over the session bus on
// Linux, over the window's named pipe on Windows. Nothing here starts a
// window: starting one opens COM1 and drives its lines.
class WindowLink
{
public:
    // How a request ended, as dravelsundctl's exit status.
    enum Result {
        Done = 0,
        Failed = 1,       // anything else: the message says what
        Usage = 2,        // the window refused the request's words
        NotRunning = 3,   // the window has gone
        Unreachable = 4,  // the relays cannot be reached: the message is the window's status
        NoBus = 5,        // no session bus to look for windows on: the message says what to set
    };

    // How long a caller waits for a window's answer (a window answers at
    // once unless it is busy, stopped or hangs). A request is carried out
    // only where the window reads it within `takenWithin`, so that the
    // answer to one read at the last moment comes while the caller waits.
    static constexpr int replyTimeout = 10000;  // ms
    static constexpr int takenWithin = 8000;    // ms

    // Every window this user runs; where none can be looked for, `result`
    // says why (NoBus, Failed) with the message.
    static QList<WindowLink> windows(Result *result = nullptr, QString *message = nullptr);

    // What an error a window answered with means for the script.
    static Result resultOf(const QString &errorName);

    // How a user starts one, for the message that none runs.
    static QString howToStart();

    // Its process, or 0 where it cannot be told.
    qint64 pid() const;

    // Requests go to the window only while it is on COMn (1 or 2): one that
    // has moved to the other port meanwhile refuses them (Unreachable).
    void keepTo(int com) { m_com = com; }

    // Its properties now: Re1, Re2, Re3 (true while on), Com, Device and
    // Status (empty while the relays can be reached), and PortOpen where the
    // window tells it.
    QVariantMap properties(Result *result = nullptr, QString *message = nullptr) const;

    // One of its requests: Set (a QMap<QString, bool> of relays), Toggle
    // (a relay), Pulse (a relay and milliseconds), AllOff, ChoosePort (a COM),
    // ChooseDevice (a COM and a device), Configure (a QMap<QString, QString>
    // of rules). It carries its deadline, so that a window that reads it only
    // after this has given up (stopped, or busy) moves nothing.
    Result call(const QString &method, const QVariantList &arguments, QString *message) const;

    // The relays named on (Hold) for as long as the returned object lives,
    // held by a connection of this process's own that stays open as long. Its
    // end releases them (Release: those the hold switched on and are still on
    // through it go off), and so does the window when the connection ends,
    // however this process ends. `gone` is called where the window goes
    // first. None where the window refused, with `result` and `message`.
    std::unique_ptr<QObject> hold(const QStringList &relays, const std::function<void()> &gone, Result *result,
                                  QString *message) const;

    // Tells every property as it is now, then again at each change, until
    // the window goes (false) or the process is ended.
    bool watch(const std::function<void(const QVariantMap &properties)> &told) const;

#ifndef Q_OS_WIN
    // The same window.
    bool operator==(const WindowLink &other) const { return m_address == other.m_address; }

    // Follows it without blocking, for as long as the returned object lives:
    // `changed` gets the properties of each change, `gone` is called when
    // the window has gone. Neither may delete the returned object itself.
    std::unique_ptr<QObject> follow(const std::function<void(const QVariantMap &changed)> &changed,
                                    const std::function<void()> &gone) const;

    // Calls `changed` whenever a window starts, or the first window in the
    // name's queue ends, for as long as the returned object lives.
    static std::unique_ptr<QObject> followWindows(const std::function<void()> &changed);
#endif

private:
    // What a caller says of a request whose answer did not come in time.
    static QString unanswered();
    // ... and of one that the window does not know: it is older.
    static QString olderWindow(const QString &method);

    QString m_address;  // the window's own name on the bus, or its pipe
    mutable qint64 m_pid = -1;  // -1 until asked
    int m_com = 0;
};
