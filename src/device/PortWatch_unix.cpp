// SPDX-License-Identifier: MIT
#include "PortWatch.h"

#include "FileName_unix.h"
#include "Journal.h"

#include <QtCore/QSocketNotifier>
#include <QtWidgets/QWidget>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A node comes and goes in its directory, and a change of its owner or mode
// shows there too (inotify reports attribute changes of what a watched
// directory holds).
constexpr uint32_t directoryEvents = IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t nodeEvents = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

QByteArray parentOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
}

bool isDirectory(const QByteArray &path)
{
    struct stat status {};
    return ::stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

// What to watch for `device`, with the events of each: the directory it is
// named in, or the nearest one that exists (/dev/serial/by-id appears with
// the first USB adapter); the directory of the node a link leads to; and the
// node itself.
QList<std::pair<QByteArray, uint32_t>> placesOf(const QByteArray &device)
{
    QList<std::pair<QByteArray, uint32_t>> places;
    QByteArray directory = parentOf(device);
    while (directory != "/" && !isDirectory(directory))
        directory = parentOf(directory);
    places.append({directory, directoryEvents});
    char resolved[PATH_MAX];
    if (::realpath(device.constData(), resolved)) {
        const QByteArray node(resolved);
        if (parentOf(node) != directory)
            places.append({parentOf(node), directoryEvents});
        places.append({node, nodeEvents});
    }
    return places;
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
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0) {
        printLine(QStringLiteral("Dravelsund: inotify: %1; uređaji se ne prate: kada uređaj bude priključen, "
                                 "pritisnite bilo koji relej")
                      .arg(systemWords(errno)));
        return;
    }
    auto *notifier = new QSocketNotifier(m_inotify, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        // A watch taken away (ours, or a node's that went) says so as well.
        bool changed = false;
        alignas(inotify_event) char buffer[4096];
        ssize_t length = 0;
        while ((length = ::read(m_inotify, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < length;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                changed = changed || !(event->mask & IN_IGNORED);
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        if (changed)
            notice();
    });
}

PortWatch::~PortWatch()
{
    if (m_inotify >= 0)
        ::close(m_inotify);
}

void PortWatch::watch(const QString &device)
{
    if (m_watching && device == m_device)
        return;
    m_device = device;
    m_watching = true;
    rewatch();
}

void PortWatch::rewatch()
{
    if (m_inotify < 0)
        return;
    const QList<std::pair<QByteArray, uint32_t>> wanted =
        m_device.isEmpty() ? QList<std::pair<QByteArray, uint32_t>>() : placesOf(encodeFileName(m_device));
    // Watching a place that is watched already gives its watch again.
    QList<std::pair<int, QByteArray>> watches;
    for (const auto &[path, events] : wanted) {
        const int wd = ::inotify_add_watch(m_inotify, path.constData(), events);
        if (wd >= 0) {
            watches.append({wd, path});
        } else if (errno == ENOSPC) {
            static bool said = false;
            if (!std::exchange(said, true))
                printLine(QStringLiteral("Dravelsund: inotify: %1 (%2); uređaj se ne prati: kada bude "
                                         "priključen, pritisnite bilo koji relej")
                              .arg(systemWords(errno), decodeFileName(path)));
        }
    }
    for (const auto &[wd, path] : std::as_const(m_watches)) {
        const bool kept = std::any_of(watches.cbegin(), watches.cend(), [wd = wd](const auto &w) { return w.first == wd; });
        if (!kept)
            ::inotify_rm_watch(m_inotify, wd);
    }
    m_watches = watches;
}

void PortWatch::notice()
{
    if (!m_settle.isActive())
        emit noticed();
    m_settle.start();
}
