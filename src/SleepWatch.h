// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QObject>

class QWidget;

// Tells when the computer is about to sleep, while there is still time to let
// the relays go: at resume the kernel's serial driver restores DTR and RTS by
// itself (and drops a held break), so a relay left on would come back on
// with no press, after its supply was gone. On Linux the system's login
// manager (logind) is asked to wait for the window with a delay lock while a
// port is open; on Windows the window gets WM_POWERBROADCAST in time anyway.
class SleepWatch : public QObject
{
    Q_OBJECT

public:
    explicit SleepWatch(QWidget *window);
    ~SleepWatch() override;

    // Whether a port is open: only then is the sleep held back.
    void holdWhile(bool portOpen);

signals:
    // The computer is about to sleep: the relays must go now. Told once per
    // sleep, however often the system says so.
    void sleeping();

private slots:
    void prepareForSleep(bool start);

private:
    void update();  // the lock taken while a port is open and the computer awake

    bool m_portOpen = false;
    bool m_asleep = false;
    struct Lock;
    Lock *m_lock = nullptr;  // Linux: the bus and the delay lock
};
