// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>

class QAbstractNativeEventFilter;
class QFileSystemWatcher;
class QWidget;

// Tells when the device behind a port may have come, gone or changed its
// permissions, without polling: on Linux from the kernel's notices on the
// device's directory (which work without udev), on Windows from the device
// notices the window receives. Notices that come in a burst (udev sets a new
// node's group a moment after the kernel made it) are told once.
class PortWatch : public QObject
{
    Q_OBJECT

public:
    explicit PortWatch(QWidget *window);
    ~PortWatch() override;

    // Looks out for `device` from now on.
    void watch(const QString &device);
    QString device() const { return m_device; }

signals:
    void changed();

private:
    void notice();
    void rewatch();

    QString m_device;
    QTimer m_settle;
    QFileSystemWatcher *m_watcher = nullptr;         // Linux: the device's directories
    QAbstractNativeEventFilter *m_notices = nullptr;  // Windows: the window's device notices
};
