// SPDX-License-Identifier: MIT
#include "WindowLink.h"

#include "ScriptInterface.h"
#include "SessionBus_unix.h"

#include <QtCore/QCoreApplication>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusError>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusServiceWatcher>

#include <unistd.h>

namespace {

using namespace ScriptInterface;

const QString busName = QStringLiteral("dravelsundctl");

// The user's session bus, connected at first use (Qt keeps it by its name).
QDBusConnection bus()
{
    static const bool tried = (QDBusConnection::connectToBus(sessionBusAddress(), busName), true);
    Q_UNUSED(tried);
    return QDBusConnection(busName);
}

QDBusMessage methodCall(const QString &to, const QString &path, const char *interface, const QString &method)
{
    QDBusMessage message = QDBusMessage::createMethodCall(to, path, QLatin1String(interface), method);
    message.setAutoStartService(false);
    return message;
}

WindowLink::Result resultOfReply(const QDBusMessage &reply, QString *message)
{
    if (reply.type() != QDBusMessage::ErrorMessage)
        return WindowLink::Done;
    if (message)
        *message = reply.errorMessage();
    return WindowLink::resultOf(reply.errorName());
}

// Receives one window's property changes.
class ChangeReceiver : public QObject
{
    Q_OBJECT

public:
    std::function<void(const QVariantMap &)> changed;

public slots:
    void propertiesChanged(const QString &, const QVariantMap &properties, const QStringList &)
    {
        changed(properties);
    }
};

// Tells when the first window in the name's queue changes, or any window
// starts.
class WindowsWatcher : public QDBusServiceWatcher
{
    Q_OBJECT

public:
    using QDBusServiceWatcher::QDBusServiceWatcher;
    std::function<void()> changed;

public slots:
    void started() { changed(); }
};

} // namespace

QList<WindowLink> WindowLink::windows(Result *result, QString *message)
{
    QList<WindowLink> found;
    Result ignored;
    QString unsaid;
    result = result ? result : &ignored;
    message = message ? message : &unsaid;
    *result = Done;
    const QString address = sessionBusAddress();
    if (address.isEmpty()) {
        *result = NoBus;
        *message = QCoreApplication::translate("WindowLink",
            "no session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set, and /run/user/%1/bus "
            "is no socket of this user's. Set XDG_RUNTIME_DIR=/run/user/%1, or DBUS_SESSION_BUS_ADDRESS, to the "
            "window's session bus.").arg(::getuid());
        return found;
    }
    const QDBusConnection connection = bus();
    if (!connection.isConnected()) {
        *result = NoBus;
        *message = QCoreApplication::translate("WindowLink",
            "no session bus at %1 (%2). Set XDG_RUNTIME_DIR=/run/user/%3, or DBUS_SESSION_BUS_ADDRESS, to the "
            "window's session bus.").arg(address, connection.lastError().message()).arg(::getuid());
        return found;
    }
    QDBusMessage list = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("ListQueuedOwners"));
    list << QLatin1String(appId);
    const QDBusMessage reply = connection.call(list, QDBus::Block, replyTimeout);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        // No owner: no window.
        if (reply.errorName() != QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")) {
            *result = Failed;
            *message = reply.errorMessage();
        }
        return found;
    }
    for (const QString &name : reply.arguments().value(0).toStringList()) {
        WindowLink window;
        window.m_address = name;
        found << window;
    }
    return found;
}

QString WindowLink::howToStart()
{
    return QCoreApplication::translate(
        "WindowLink", "Start it (Dravelsund), or without a display: systemctl --user start dravelsund");
}

qint64 WindowLink::pid() const
{
    if (m_pid < 0) {
        QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                          QStringLiteral("/org/freedesktop/DBus"),
                                                          QStringLiteral("org.freedesktop.DBus"),
                                                          QStringLiteral("GetConnectionUnixProcessID"));
        ask << m_address;
        const QDBusMessage reply = bus().call(ask, QDBus::Block, replyTimeout);
        m_pid = reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).toLongLong() : 0;
    }
    return m_pid;
}

QVariantMap WindowLink::properties(Result *result, QString *message) const
{
    QDBusMessage get = methodCall(m_address, QLatin1String(objectPath), "org.freedesktop.DBus.Properties",
                                  QStringLiteral("GetAll"));
    get << QLatin1String(interfaceName);
    const QDBusMessage reply = bus().call(get, QDBus::Block, replyTimeout);
    if (result)
        *result = resultOfReply(reply, message);
    return qdbus_cast<QVariantMap>(reply.arguments().value(0));
}

WindowLink::Result WindowLink::call(const QString &method, const QVariantList &arguments, QString *message) const
{
    qDBusRegisterMetaType<QMap<QString, bool>>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
    // Where it is kept to a COM, the object that takes requests for that COM only.
    const QString path = m_com ? QString::fromLatin1(comPath).arg(m_com) : QString::fromLatin1(objectPath);
    // The same method with a deadline: the bus keeps a call for a window
    // that is stopped or busy, and hands it over whenever it reads again.
    QDBusMessage request = methodCall(m_address, path, interfaceName, method + QLatin1String("Before"));
    const qulonglong deadline = monotonicMicroseconds() + takenWithin * 1000ULL;
    request.setArguments(QVariantList(arguments) << QVariant::fromValue(deadline));
    QDBusMessage reply = bus().call(request, QDBus::Block, replyTimeout);
    if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply")) {
        if (message)
            *message = unanswered();
        return Failed;
    }
    // A window older than deadlines (still running after an upgrade) knows
    // only the plain method, and has done nothing.
    if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
        request = methodCall(m_address, path, interfaceName, method);
        request.setArguments(arguments);
        reply = bus().call(request, QDBus::Block, replyTimeout);
    }
    // One older than the request itself (the board's rules, a hold).
    if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
        if (message)
            *message = olderWindow(method);
        return Failed;
    }
    return resultOfReply(reply, message);
}

namespace {

// A hold by this process's own bus connection, the holder as the window
// knows it; released at its end.
class Held : public QObject
{
public:
    Held(const QString &address, const std::function<void()> &gone)
        : m_address(address)
        , m_watcher(address, bus(), QDBusServiceWatcher::WatchForUnregistration)
    {
        connect(&m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this, gone] {
            m_gone = true;
            gone();
        });
    }

    ~Held() override
    {
        if (m_gone)
            return;
        // Waited for, so that the relays are off once this process ends.
        bus().call(methodCall(m_address, QLatin1String(objectPath), interfaceName, QStringLiteral("Release")),
                   QDBus::Block, WindowLink::replyTimeout);
    }

private:
    QString m_address;
    QDBusServiceWatcher m_watcher;
    bool m_gone = false;
};

} // namespace

std::unique_ptr<QObject> WindowLink::hold(const QStringList &relays, const std::function<void()> &gone,
                                          Result *result, QString *message) const
{
    // Watched before the hold is asked for, so that no end of the window
    // falls between.
    auto held = std::make_unique<Held>(m_address, gone);
    *result = call(QStringLiteral("Hold"), {relays}, message);
    // One that failed may have switched some on (a line that failed): released too.
    if (*result != Done)
        held.reset();
    return held;
}

bool WindowLink::watch(const std::function<void(const QVariantMap &)> &told) const
{
    QVariantMap state;
    ChangeReceiver receiver;
    receiver.changed = [&](const QVariantMap &changed) {
        QVariantMap now = state;
        now.insert(changed);
        if (now != state) {
            state = now;
            told(state);
        }
    };
    // Changes are listened for before the state is read, so that none falls
    // between; one that came with the state is not told twice.
    bus().connect(m_address, QLatin1String(objectPath), QStringLiteral("org.freedesktop.DBus.Properties"),
                  QStringLiteral("PropertiesChanged"), &receiver,
                  SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    QDBusServiceWatcher gone(m_address, bus(), QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&gone, &QDBusServiceWatcher::serviceUnregistered, qApp, &QCoreApplication::quit);
    Result result = Done;
    state = properties(&result);
    if (result != Done)
        return false;  // gone before the watch began
    told(state);
    QCoreApplication::exec();
    return false;
}

std::unique_ptr<QObject> WindowLink::follow(const std::function<void(const QVariantMap &)> &changed,
                                            const std::function<void()> &gone) const
{
    auto receiver = std::make_unique<ChangeReceiver>();
    receiver->changed = changed;
    bus().connect(m_address, QLatin1String(objectPath), QStringLiteral("org.freedesktop.DBus.Properties"),
                  QStringLiteral("PropertiesChanged"), receiver.get(),
                  SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    auto *watcher = new QDBusServiceWatcher(m_address, bus(), QDBusServiceWatcher::WatchForUnregistration,
                                            receiver.get());
    QObject::connect(watcher, &QDBusServiceWatcher::serviceUnregistered, receiver.get(), [gone] { gone(); });
    return receiver;
}

std::unique_ptr<QObject> WindowLink::followWindows(const std::function<void()> &changed)
{
    auto watcher = std::make_unique<WindowsWatcher>(QLatin1String(appId), bus(), QDBusServiceWatcher::WatchForOwnerChange);
    watcher->changed = changed;
    QObject::connect(watcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, watcher.get(), [changed] { changed(); });
    // One that joins the queue behind another says so itself.
    bus().connect(QString(), QLatin1String(objectPath), QLatin1String(interfaceName), QStringLiteral("Started"),
                  watcher.get(), SLOT(started()));
    return watcher;
}

#include "WindowLink_unix.moc"
