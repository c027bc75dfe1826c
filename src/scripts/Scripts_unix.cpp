// SPDX-License-Identifier: MIT
#include "Scripts.h"

#include "Journal.h"
#include "RelayRules.h"
#include "Relays.h"
#include "ScriptInterface.h"
#include "SessionBus_unix.h"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusContext>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusPendingCall>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>
#include <QtDBus/QDBusServiceWatcher>

#include <functional>
#include <unistd.h>
#include <utility>

namespace {

using namespace ScriptInterface;

// The window's object on the session bus, for the COM in use or for one COM
// only. Every window asks for the application's name, and those after the
// first wait in its queue, where dravelsundctl finds them all
// (ListQueuedOwners).
class RelayObject : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "invalid.dravelsund.Dravelsund")
    Q_PROPERTY(bool Re1 READ re1)
    Q_PROPERTY(bool Re2 READ re2)
    Q_PROPERTY(bool Re3 READ re3)
    Q_PROPERTY(QString Com READ com)
    Q_PROPERTY(QString Device READ device)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(bool PortOpen READ portOpen)
    // The board's rules, as dravelsundctl config prints them.
    Q_PROPERTY(QString Re1Name READ re1Name)
    Q_PROPERTY(QString Re1Longest READ re1Longest)
    Q_PROPERTY(bool Re1Confirm READ re1Confirm)
    Q_PROPERTY(QString Re2Name READ re2Name)
    Q_PROPERTY(QString Re2Longest READ re2Longest)
    Q_PROPERTY(bool Re2Confirm READ re2Confirm)
    Q_PROPERTY(QString Re3Name READ re3Name)
    Q_PROPERTY(QString Re3Longest READ re3Longest)
    Q_PROPERTY(bool Re3Confirm READ re3Confirm)
    Q_PROPERTY(QString Interlock READ interlock)
    Q_PROPERTY(QString InterlockWait READ interlockWait)

public:
    RelayObject(Relays *relays, int forCom, std::function<void(const QString &)> follow)
        : m_relays(relays)
        , m_forCom(forCom)
        , m_follow(std::move(follow))
    {
    }

    bool re1() const { return m_relays->isOn(0); }
    bool re2() const { return m_relays->isOn(1); }
    bool re3() const { return m_relays->isOn(2); }
    QString com() const { return QStringLiteral("COM%1").arg(m_relays->com()); }
    QString device() const { return m_relays->device(); }
    QString status() const { return m_relays->status(); }
    bool portOpen() const { return m_relays->portOpen(); }
    QString re1Name() const { return ruleValue(m_relays->rules(), QStringLiteral("Re1.name")); }
    QString re1Longest() const { return ruleValue(m_relays->rules(), QStringLiteral("Re1.longest")); }
    bool re1Confirm() const { return ruleValue(m_relays->rules(), QStringLiteral("Re1.confirm")) == QLatin1String("yes"); }
    QString re2Name() const { return ruleValue(m_relays->rules(), QStringLiteral("Re2.name")); }
    QString re2Longest() const { return ruleValue(m_relays->rules(), QStringLiteral("Re2.longest")); }
    bool re2Confirm() const { return ruleValue(m_relays->rules(), QStringLiteral("Re2.confirm")) == QLatin1String("yes"); }
    QString re3Name() const { return ruleValue(m_relays->rules(), QStringLiteral("Re3.name")); }
    QString re3Longest() const { return ruleValue(m_relays->rules(), QStringLiteral("Re3.longest")); }
    bool re3Confirm() const { return ruleValue(m_relays->rules(), QStringLiteral("Re3.confirm")) == QLatin1String("yes"); }
    QString interlock() const { return ruleValue(m_relays->rules(), QStringLiteral("interlock")); }
    QString interlockWait() const { return ruleValue(m_relays->rules(), QStringLiteral("interlock.wait")); }

public slots:
    // Several relays in one step, by name: {"Re1": true, "Re3": false}.
    void Set(const QMap<QString, bool> &relays)
    {
        QList<std::pair<QString, bool>> wanted;
        for (auto it = relays.cbegin(); it != relays.cend(); ++it)
            wanted.append({it.key(), it.value()});
        answer(ScriptRequest::set(*m_relays, wanted, m_forCom));
    }

    void Toggle(const QString &relay) { answer(ScriptRequest::toggle(*m_relays, relay, m_forCom)); }

    // On at once, off after `milliseconds` (1 ms to 24 h).
    void Pulse(const QString &relay, uint milliseconds)
    {
        answer(ScriptRequest::pulse(*m_relays, relay, milliseconds, m_forCom));
    }

    // Every relay off, in the exit order: TXD, DTR, RTS.
    void AllOff() { answer(ScriptRequest::allOff(*m_relays, m_forCom)); }

    // COM1 or COM2, as the port buttons choose.
    void ChoosePort(const QString &com) { answer(ScriptRequest::choosePort(*m_relays, com, m_forCom)); }

    // The device behind COM1 or COM2, as the chooser chooses it; "" for the
    // system's own.
    void ChooseDevice(const QString &com, const QString &device)
    {
        answer(ScriptRequest::chooseDevice(*m_relays, com, device, m_forCom));
    }

    // The relays on until this caller's Release, or until its connection
    // ends however it ends (dravelsundctl hold, killed): then those that it
    // switched on and are still on through it go off.
    void Hold(const QStringList &relays)
    {
        const QString holder = message().service();
        const ScriptRequest::Reply reply = ScriptRequest::hold(*m_relays, relays, holder, m_forCom);
        if (!reply.error || reply.error == unreachable)
            m_follow(holder);
        answer(reply);
    }

    void Release() { ScriptRequest::release(*m_relays, message().service()); }

    // The board's rules by KEY=VALUE ({"Re1.name": "Garage up", ...}), in
    // one step: all kept, or none (BadRule, naming the first bad one).
    void Configure(const QMap<QString, QString> &settings)
    {
        QList<std::pair<QString, QString>> given;
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            given.append({it.key(), it.value()});
        answer(ScriptRequest::configure(*m_relays, given, m_forCom));
    }

    // The same, from a caller that waits for the answer until `deadline`,
    // in microseconds of CLOCK_MONOTONIC: one that comes later is refused
    // (TooLate) and moves nothing. The bus keeps a call for a window that is
    // stopped or busy, and hands it over whenever the window reads again.
    void SetBefore(const QMap<QString, bool> &relays, qulonglong deadline)
    {
        if (inTime(deadline))
            Set(relays);
    }
    void ToggleBefore(const QString &relay, qulonglong deadline)
    {
        if (inTime(deadline))
            Toggle(relay);
    }
    void PulseBefore(const QString &relay, uint milliseconds, qulonglong deadline)
    {
        if (inTime(deadline))
            Pulse(relay, milliseconds);
    }
    void AllOffBefore(qulonglong deadline)
    {
        if (inTime(deadline))
            AllOff();
    }
    void ChoosePortBefore(const QString &com, qulonglong deadline)
    {
        if (inTime(deadline))
            ChoosePort(com);
    }
    void ChooseDeviceBefore(const QString &com, const QString &device, qulonglong deadline)
    {
        if (inTime(deadline))
            ChooseDevice(com, device);
    }
    void HoldBefore(const QStringList &relays, qulonglong deadline)
    {
        if (inTime(deadline))
            Hold(relays);
    }
    void ConfigureBefore(const QMap<QString, QString> &settings, qulonglong deadline)
    {
        if (inTime(deadline))
            Configure(settings);
    }

private:
    bool inTime(qulonglong deadline)
    {
        const auto late = ScriptRequest::late(deadline);
        if (late)
            answer(*late);
        return !late;
    }

    void answer(const ScriptRequest::Reply &reply)
    {
        if (reply.error)
            sendErrorReply(QLatin1String(reply.error), reply.message);
    }

    Relays *m_relays;
    int m_forCom;
    std::function<void(const QString &)> m_follow;  // a holder's connection, followed to its end
};

// The user's session bus, where dravelsundctl looks for it; or why not, and
// what to set, as dravelsundctl says it.
QDBusConnection sessionBus(QString *why)
{
    const QString toSet = QStringLiteral("Postavite XDG_RUNTIME_DIR=/run/user/%1, ili DBUS_SESSION_BUS_ADDRESS, na "
                                         "sesijsku magistralu korisnika.")
                              .arg(::getuid());
    const QString address = sessionBusAddress();
    if (address.isEmpty()) {
        *why = QStringLiteral("nema sesijske magistrale: nisu postavljeni ni DBUS_SESSION_BUS_ADDRESS ni "
                              "XDG_RUNTIME_DIR, a /run/user/%1/bus nije soket ovog korisnika. ")
                   .arg(::getuid())
            + toSet;
        return QDBusConnection(QString());
    }
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("dravelsund"));
    if (!bus.isConnected())
        *why = QStringLiteral("nema sesijske magistrale na %1 (%2). ").arg(address, bus.lastError().message()) + toSet;
    return bus;
}

} // namespace

struct Scripts::Link
{
    QString noBus;  // why there is no bus, if there is none
    QDBusConnection bus = sessionBus(&noBus);
    // The connections that hold relays: each is let go when it ends.
    QDBusServiceWatcher holders {QString(), bus, QDBusServiceWatcher::WatchForUnregistration};
    std::function<void(const QString &)> follow;
    RelayObject any, com1, com2;
    QVariantMap told;  // the properties as last told

    explicit Link(Relays *relays)
        : follow([this, relays](const QString &holder) { followHolder(relays, holder); })
        , any(relays, 0, follow)
        , com1(relays, 1, follow)
        , com2(relays, 2, follow)
    {
        QObject::connect(&holders, &QDBusServiceWatcher::serviceUnregistered, &holders,
                         [this, relays](const QString &holder) {
                             holders.removeWatchedService(holder);
                             ScriptRequest::release(*relays, holder);
                         });
    }

    // A holder that ended before its watch began is asked for after it: the
    // bus answers in order, so it is either told gone or found gone.
    void followHolder(Relays *relays, const QString &holder)
    {
        if (holder.isEmpty() || holders.watchedServices().contains(holder))
            return;
        holders.addWatchedService(holder);
        QDBusMessage ask = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
        ask << holder;
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask), &holders);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &holders,
                         [this, relays, holder](QDBusPendingCallWatcher *call) {
                             call->deleteLater();
                             const QDBusPendingReply<bool> owned = *call;
                             if (owned.isValid() && !owned.value() && holders.watchedServices().contains(holder)) {
                                 holders.removeWatchedService(holder);
                                 ScriptRequest::release(*relays, holder);
                             }
                         });
    }
};

Scripts::Scripts(Relays *relays, QObject *parent)
    : QObject(parent)
    , m_link(new Link(relays))
{
    // Without a session bus (a bare X login, ssh -X, a system service)
    // scripts cannot reach the window: the journal says why, once.
    if (!m_link->bus.isConnected()) {
        static bool said = false;
        if (!std::exchange(said, true))
            printLine(QStringLiteral("Dravelsund: skripte (dravelsundctl) ne mogu do ovog prozora: ")
                      + plainText(m_link->noBus));
        return;
    }
    qDBusRegisterMetaType<QMap<QString, bool>>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
    const auto options = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties;
    m_link->bus.registerObject(QLatin1String(objectPath), &m_link->any, options);
    m_link->bus.registerObject(QString::fromLatin1(comPath).arg(1), &m_link->com1, options);
    m_link->bus.registerObject(QString::fromLatin1(comPath).arg(2), &m_link->com2, options);
    m_link->told = ScriptRequest::properties(*relays);
    // Queued behind any window that has it already; asked without waiting.
    QDBusMessage request = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("RequestName"));
    request << QLatin1String(appId) << 0u;
    m_link->bus.asyncCall(request);
    // A window queued behind another changes no owner of the name: it says
    // that it has come, after asking for the name, so that a follower (the
    // MQTT bridge) finds it in the queue.
    m_link->bus.send(QDBusMessage::createSignal(QLatin1String(objectPath), QLatin1String(interfaceName),
                                                QStringLiteral("Started")));

    connect(relays, &Relays::changed, this, [this, relays] {
        QVariantMap changed;
        const QVariantMap now = ScriptRequest::properties(*relays);
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            if (m_link->told.value(it.key()) != it.value())
                changed.insert(it.key(), it.value());
        }
        if (changed.isEmpty())
            return;
        m_link->told = now;
        QDBusMessage signal = QDBusMessage::createSignal(QLatin1String(objectPath),
                                                         QStringLiteral("org.freedesktop.DBus.Properties"),
                                                         QStringLiteral("PropertiesChanged"));
        signal << QLatin1String(interfaceName) << changed << QStringList();
        m_link->bus.send(signal);
    });
}

Scripts::~Scripts()
{
    delete m_link;
}

#include "Scripts_unix.moc"
