// SPDX-License-Identifier: MIT
#include "PortWatch.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QFileSystemWatcher>
#include <QtWidgets/QWidget>

namespace {

// A device node comes and goes in its directory, and a change of its owner
// or mode is a change in that directory too (inotify reports attribute
// changes of what a watched directory holds). Watched: the directory the
// device is named in, or the nearest one that exists (/dev/serial/by-id
// appears with the first USB adapter), and the directory of the node a link
// leads to.
QStringList directoriesOf(const QString &device)
{
    QStringList directories;
    QFileInfo place(QFileInfo(device).absolutePath());
    while (!place.isDir() && !place.isRoot())
        place.setFile(place.absolutePath());
    directories << place.absoluteFilePath();
    if (const QString node = QFileInfo(device).canonicalFilePath(); !node.isEmpty()) {
        const QString own = QFileInfo(node).absolutePath();
        if (!directories.contains(own))
            directories << own;
    }
    return directories;
}

} // namespace

PortWatch::PortWatch(QWidget *window)
    : QObject(window)
{
    m_settle.setSingleShot(true);
    m_settle.setInterval(200);
    connect(&m_settle, &QTimer::timeout, this, [this] {
        rewatch();  // what to watch may have changed with it
        emit changed();
    });
}

PortWatch::~PortWatch() = default;

void PortWatch::watch(const QString &device)
{
    if (m_watcher && device == m_device)
        return;
    m_device = device;
    rewatch();
}

void PortWatch::rewatch()
{
    if (!m_watcher) {
        m_watcher = new QFileSystemWatcher(this);
        connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, &PortWatch::notice);
    }
    QStringList wanted = m_device.isEmpty() ? QStringList() : directoriesOf(m_device);
    QStringList watched = m_watcher->directories();
    wanted.sort();
    watched.sort();
    if (wanted == watched)
        return;
    if (!watched.isEmpty())
        m_watcher->removePaths(watched);
    if (!wanted.isEmpty())
        m_watcher->addPaths(wanted);
}

void PortWatch::notice()
{
    m_settle.start();
}
