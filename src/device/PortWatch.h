// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>

class QAbstractNativeEventFilter;
class QWidget;

// Tells when the device behind a port may have come, gone or changed its
// permissions, without polling: on Linux from the kernel's notices on the
// device node and its directory (inotify, which works without udev), on
// Windows from the device notices the window receives. The first notice of a
// burst is told at once; the burst (udev sets a new node's group a moment
// after the kernel made it) once it has settled.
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
    void noticed();
    void changed();

private:
    void notice();
    void rewatch();

    QString m_device;
    QTimer m_settle;
    // Linux: the inotify instance and what it watches, by watch descriptor.
    int m_inotify = -1;
    QList<std::pair<int, QByteArray>> m_watches;
    bool m_watching = false;
    // Windows: the window's device notices.
    QAbstractNativeEventFilter *m_notices = nullptr;
};
