// SPDX-License-Identifier: MIT
#include "SleepWatch.h"

#include <QtCore/QAbstractNativeEventFilter>
#include <QtCore/QCoreApplication>
#include <QtWidgets/QWidget>

#include <windows.h>

// Windows sends every top-level window WM_POWERBROADCAST before it sleeps and
// waits for it to be handled: nothing needs holding back.
struct SleepWatch::Lock : QAbstractNativeEventFilter
{
    explicit Lock(SleepWatch *watch)
        : m_watch(watch)
    {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~Lock() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    bool nativeEventFilter(const QByteArray &, void *message, qintptr *) override
    {
        const MSG *msg = static_cast<const MSG *>(message);
        if (msg->message == WM_POWERBROADCAST && msg->wParam == PBT_APMSUSPEND)
            QMetaObject::invokeMethod(m_watch, "prepareForSleep", Q_ARG(bool, true));
        else if (msg->message == WM_POWERBROADCAST
                 && (msg->wParam == PBT_APMRESUMEAUTOMATIC || msg->wParam == PBT_APMRESUMESUSPEND))
            QMetaObject::invokeMethod(m_watch, "prepareForSleep", Q_ARG(bool, false));
        return false;
    }

    SleepWatch *m_watch;
};

SleepWatch::SleepWatch(QWidget *window)
    : QObject(window)
    , m_lock(new Lock(this))
{
}

SleepWatch::~SleepWatch()
{
    delete m_lock;
}

// Windows waits for the message to be handled: there is nothing to hold.
void SleepWatch::update()
{
}
