// SPDX-License-Identifier: MIT
#include "PortWatch.h"

#include <QtCore/QAbstractNativeEventFilter>
#include <QtCore/QCoreApplication>
#include <QtWidgets/QWidget>

#include <functional>
#include <windows.h>
#include <dbt.h>

namespace {

// GUID_DEVINTERFACE_COMPORT: the interface every COM port's driver registers.
constexpr GUID comPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// WM_DEVICECHANGE reaches the window: arrivals and removals of COM ports it
// asked for, and DBT_DEVNODES_CHANGED, which Windows sends to every top-level
// window and which is all some virtual COM drivers give.
class DeviceChangeFilter : public QAbstractNativeEventFilter
{
public:
    DeviceChangeFilter(HWND window, std::function<void()> notice)
        : m_window(window)
        , m_notice(std::move(notice))
    {
        DEV_BROADCAST_DEVICEINTERFACE_W filter {};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = comPortInterface;
        m_registration = ::RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    ~DeviceChangeFilter() override
    {
        QCoreApplication::instance()->removeNativeEventFilter(this);
        if (m_registration)
            ::UnregisterDeviceNotification(m_registration);
    }

    bool nativeEventFilter(const QByteArray &, void *message, qintptr *) override
    {
        const MSG *msg = static_cast<const MSG *>(message);
        if (msg->message == WM_DEVICECHANGE && msg->hwnd == m_window
            && (msg->wParam == DBT_DEVICEARRIVAL || msg->wParam == DBT_DEVICEREMOVECOMPLETE
                || msg->wParam == DBT_DEVNODES_CHANGED))
            m_notice();
        return false;
    }

private:
    HWND m_window;
    std::function<void()> m_notice;
    HDEVNOTIFY m_registration = nullptr;
};

} // namespace

PortWatch::PortWatch(QWidget *window)
    : QObject(window)
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(200);
    connect(&m_settle, &QTimer::timeout, this, &PortWatch::changed);
}

PortWatch::~PortWatch()
{
    delete m_notices;
}

void PortWatch::watch(const QString &device)
{
    // Windows tells of every COM port alike: the device itself does not matter.
    m_device = device;
    if (!m_notices)
        m_notices = new DeviceChangeFilter(HWND(static_cast<QWidget *>(parent())->winId()), [this] { notice(); });
}

void PortWatch::notice()
{
    if (!m_settle.isActive())
        emit noticed();
    m_settle.start();
}

void PortWatch::rewatch()
{
}
