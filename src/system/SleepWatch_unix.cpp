// SPDX-License-Identifier: MIT
#include "SleepWatch.h"

#include "Journal.h"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusServiceWatcher>
#include <QtDBus/QDBusUnixFileDescriptor>
#include <QtWidgets/QWidget>

namespace {

const QString service = QStringLiteral("org.freedesktop.login1");
const QString path = QStringLiteral("/org/freedesktop/login1");
const QString manager = QStringLiteral("org.freedesktop.login1.Manager");

// Where there is no logind (a container, a minimal system) that is said
// once, and the program goes on.
void sayNoLogind(const QString &why)
{
    static bool said = false;
    if (!std::exchange(said, true))
        printLine(QStringLiteral("Dravelsund: logind nije dostupan (%1): releji se pred spavanje računara ne "
                                 "isključuju sami")
                      .arg(why));
}

} // namespace

struct SleepWatch::Lock
{
    QDBusConnection bus = QDBusConnection::systemBus();
    QDBusUnixFileDescriptor held;  // logind waits until it is closed
    bool asked = false;            // an Inhibit call is under way
    int logind = 0;                // which logind: counts its new owners
};

SleepWatch::SleepWatch(QWidget *window)
    : QObject(window)
    , m_lock(new Lock)
{
    if (!m_lock->bus.isConnected()) {
        sayNoLogind(m_lock->bus.lastError().message());
        return;
    }
    m_lock->bus.connect(service, path, manager, QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    // A logind that starts anew (one restarted during a sleep never says the
    // sleep is over) knows nothing of the window's lock: it counts as a
    // resume, and the lock is taken again.
    auto *owner = new QDBusServiceWatcher(service, m_lock->bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owner, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString &, const QString &, const QString &newOwner) {
                m_lock->held = QDBusUnixFileDescriptor();
                ++m_lock->logind;
                if (!newOwner.isEmpty())
                    emit sleeping(false);
            });
}

SleepWatch::~SleepWatch()
{
    delete m_lock;
}

void SleepWatch::update()
{
    Lock &lock = *m_lock;
    if (!lock.bus.isConnected())
        return;
    if (!m_wanted) {
        lock.held = QDBusUnixFileDescriptor();
        return;
    }
    if (lock.held.isValid() || lock.asked)
        return;
    QDBusMessage inhibit = QDBusMessage::createMethodCall(service, path, manager, QStringLiteral("Inhibit"));
    inhibit << QStringLiteral("sleep") << QStringLiteral("Dravelsund")
            << QStringLiteral("Releji se isključuju pre spavanja") << QStringLiteral("delay");
    lock.asked = true;
    auto *call = new QDBusPendingCallWatcher(lock.bus.asyncCall(inhibit), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, logind = lock.logind](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        m_lock->asked = false;
        // Asked of a logind that has gone since: its answer (a lock it no
        // longer keeps, or an error) counts for nothing; the new one is asked.
        if (logind != m_lock->logind) {
            update();
            return;
        }
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
        if (reply.isError()) {
            sayNoLogind(reply.error().message());
            return;
        }
        m_lock->held = reply.value();
        update();  // no longer wanted meanwhile: let go at once
    });
}
