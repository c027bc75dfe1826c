// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QObject>

class QWidget;

// Tells when the computer is about to sleep, while there is still time to let
// the relays go: at resume the kernel's serial driver restores DTR and RTS by
// itself (and drops a held break), so a relay left on would come back on
// with no press, after its supply was gone. On Linux the system's login
// manager (logind) is asked to wait for the window with a delay lock; on
// Windows the window gets WM_POWERBROADCAST in time anyway.
class SleepWatch : public QObject
{
    Q_OBJECT

public:
    explicit SleepWatch(QWidget *window);
    ~SleepWatch() override;

    // Whether the sleep is to wait for the window: while a port is open, and
    // while a line may still be up.
    void holdWhile(bool wanted);

signals:
    // The computer is about to sleep (true), every time the system says so
    // (elogind says it twice), or has woken (false). A login manager that
    // starts anew, as one that restarted during a sleep, counts as woken.
    void sleeping(bool start);

private slots:
    void prepareForSleep(bool start);

private:
    void update();  // the lock taken or let go as wanted

    bool m_wanted = false;
    struct Lock;
    Lock *m_lock = nullptr;  // Linux: the bus and the delay lock
};
