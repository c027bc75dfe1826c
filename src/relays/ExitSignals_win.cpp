// SPDX-License-Identifier: MIT
#include "ExitSignals.h"

#include "PORTINC.h"

#include <QtCore/QAbstractNativeEventFilter>
#include <QtCore/QCoreApplication>

#include <csignal>
#include <windows.h>

namespace {

// At log-off and shut-down Windows sends WM_ENDSESSION and ends the process
// as soon as the message is handled: Qt only emits aboutToQuit, and the
// window's exit sequence never comes. The filter sees the message first.
class SessionEndFilter : public QAbstractNativeEventFilter
{
public:
    bool nativeEventFilter(const QByteArray &, void *message, qintptr *) override
    {
        const MSG *msg = static_cast<const MSG *>(message);
        if (msg->message == WM_ENDSESSION && msg->wParam)
            releasePort();
        return false;
    }
};

LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

// An access violation or any other exception nobody handles.
LONG WINAPI onUnhandledException(EXCEPTION_POINTERS *exception)
{
    releaseLinesOnCrash();
    return previousFilter ? previousFilter(exception) : EXCEPTION_CONTINUE_SEARCH;
}

// abort(), and std::terminate through it, raise SIGABRT and then end the
// process without an exception.
void onAbort(int sig)
{
    releaseLinesOnCrash();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

// A Windows GUI program gets no signals: closing its window (WM_CLOSE, as the
// close box and Task Manager's End task send) takes the normal path. Only the
// end of the session needs a hand.
void closeOnExitSignals(QWidget *)
{
    static SessionEndFilter filter;
    QCoreApplication::instance()->installNativeEventFilter(&filter);
}

void releaseLinesOnFatalSignals()
{
    previousFilter = ::SetUnhandledExceptionFilter(onUnhandledException);
    std::signal(SIGABRT, onAbort);
}
