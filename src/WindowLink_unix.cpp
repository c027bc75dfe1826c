// SPDX-License-Identifier: MIT
#include "WindowLink.h"

#include "ScriptInterface.h"

#include <QtCore/QCoreApplication>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusServiceWatcher>

namespace {

using namespace ScriptInterface;

constexpr int replyTimeout = 10000;  // ms; a window answers at once unless it hangs

QDBusConnection bus()
{
    return QDBusConnection::sessionBus();
}

QDBusMessage methodCall(const QString &to, const char *interface, const QString &method)
{
    QDBusMessage message = QDBusMessage::createMethodCall(to, QLatin1String(objectPath), QLatin1String(interface), method);
    message.setAutoStartService(false);
    return message;
}

WindowLink::Result resultOf(const QDBusMessage &reply, QString *message)
{
    if (reply.type() != QDBusMessage::ErrorMessage)
        return WindowLink::Done;
    if (message)
        *message = reply.errorMessage();
    const QString name = reply.errorName();
    if (name == QLatin1String(unreachable))
        return WindowLink::Unreachable;
    if (name == QLatin1String(unknownRelay) || name == QLatin1String(repeatedRelay)
        || name == QLatin1String(badDuration) || name == QLatin1String(unknownPort))
        return WindowLink::Usage;
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return WindowLink::NotRunning;
    return WindowLink::Failed;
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

} // namespace

QList<WindowLink> WindowLink::windows()
{
    QList<WindowLink> found;
    QDBusMessage list = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("ListQueuedOwners"));
    list << QLatin1String(appId);
    const QDBusMessage reply = bus().call(list, QDBus::Block, replyTimeout);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return found;
    for (const QString &name : reply.arguments().value(0).toStringList()) {
        WindowLink window;
        window.m_address = name;
        found << window;
    }
    return found;
}

QString WindowLink::howToStart()
{
    return QStringLiteral("Pokrenite ga (Dravelsund), ili bez ekrana: systemctl --user start dravelsund");
}

QVariantMap WindowLink::properties(Result *result, QString *message) const
{
    QDBusMessage get = methodCall(m_address, "org.freedesktop.DBus.Properties", QStringLiteral("GetAll"));
    get << QLatin1String(interfaceName);
    const QDBusMessage reply = bus().call(get, QDBus::Block, replyTimeout);
    if (result)
        *result = resultOf(reply, message);
    return qdbus_cast<QVariantMap>(reply.arguments().value(0));
}

WindowLink::Result WindowLink::call(const QString &method, const QVariantList &arguments, QString *message) const
{
    qDBusRegisterMetaType<QMap<QString, bool>>();
    QDBusMessage request = methodCall(m_address, interfaceName, method);
    request.setArguments(arguments);
    return resultOf(bus().call(request, QDBus::Block, replyTimeout), message);
}

bool WindowLink::watch(const std::function<void(const QVariantMap &)> &changed) const
{
    ChangeReceiver receiver;
    receiver.changed = changed;
    bus().connect(m_address, QLatin1String(objectPath), QStringLiteral("org.freedesktop.DBus.Properties"),
                  QStringLiteral("PropertiesChanged"), &receiver,
                  SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    QDBusServiceWatcher gone(m_address, bus(), QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(&gone, &QDBusServiceWatcher::serviceUnregistered, qApp, &QCoreApplication::quit);
    // The window may have gone before the watch began.
    if (properties().isEmpty())
        return false;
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
    auto watcher = std::make_unique<QDBusServiceWatcher>(QLatin1String(appId), bus(),
                                                         QDBusServiceWatcher::WatchForOwnerChange);
    QObject::connect(watcher.get(), &QDBusServiceWatcher::serviceOwnerChanged, watcher.get(), [changed] { changed(); });
    return watcher;
}

#include "WindowLink_unix.moc"
