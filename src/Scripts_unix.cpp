// SPDX-License-Identifier: MIT
#include "Scripts.h"

#include "PORTINC.h"
#include "Prog01.h"
#include "ScriptInterface.h"
#include "TShape.h"
#include "TStatus.h"
#include "ui_Prog01.h"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusContext>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusPendingCall>

namespace {

using namespace ScriptInterface;

// The window's one object on the session bus. Every window asks for the
// application's name, and those after the first wait in its queue, where
// dravelsundctl finds them all (ListQueuedOwners).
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

public:
    explicit RelayObject(TForm1 *window)
        : m_window(window)
    {
    }

    bool re1() const { return m_window->ui().Shape1->isOn(); }
    bool re2() const { return m_window->ui().Shape2->isOn(); }
    bool re3() const { return m_window->ui().Shape3->isOn(); }
    QString com() const { return m_window->ui().RadioButton2->isChecked() ? QStringLiteral("COM2") : QStringLiteral("COM1"); }
    QString device() const { return portDevice(); }
    QString status() const { return m_window->ui().Label6->said(); }

    // Every property as it is now.
    QVariantMap properties() const
    {
        return {{QStringLiteral("Re1"), re1()}, {QStringLiteral("Re2"), re2()}, {QStringLiteral("Re3"), re3()},
                {QStringLiteral("Com"), com()}, {QStringLiteral("Device"), device()},
                {QStringLiteral("Status"), status()}};
    }

public slots:
    // Several relays in one step, by name: {"Re1": true, "Re3": false}.
    void Set(const QMap<QString, bool> &relays)
    {
        std::array<std::optional<bool>, 3> wanted;
        for (auto it = relays.cbegin(); it != relays.cend(); ++it) {
            const int relay = relayNumber(it.key());
            if (relay < 0)
                return sendErrorReply(QLatin1String(unknownRelay), unknownRelayText(it.key()));
            if (wanted[relay])
                return sendErrorReply(QLatin1String(repeatedRelay),
                                      QStringLiteral("relej Re%1 je naveden dvaput").arg(relay + 1));
            wanted[relay] = it.value();
        }
        answer(m_window->postavi(wanted));
    }

    void Toggle(const QString &relay)
    {
        if (const int n = relayNumber(relay); n < 0)
            sendErrorReply(QLatin1String(unknownRelay), unknownRelayText(relay));
        else
            answer(m_window->prebaci(n));
    }

    // On at once, off after `milliseconds` (1 ms to 24 h).
    void Pulse(const QString &relay, uint milliseconds)
    {
        const int n = relayNumber(relay);
        if (n < 0)
            sendErrorReply(QLatin1String(unknownRelay), unknownRelayText(relay));
        else if (milliseconds < 1 || milliseconds > uint(TForm1::longestPulse))
            sendErrorReply(QLatin1String(badDuration), badDurationText(QStringLiteral("%1 ms").arg(milliseconds)));
        else
            answer(m_window->impuls(n, int(milliseconds)));
    }

    // Every relay off, in the exit order: TXD, DTR, RTS.
    void AllOff() { answer(m_window->iskljuci_sve()); }

    // COM1 or COM2, as the port buttons choose.
    void ChoosePort(const QString &com)
    {
        if (const int n = comNumber(com); n == 0)
            sendErrorReply(QLatin1String(unknownPort), unknownPortText(com));
        else
            m_window->izaberi_com(n);
    }

private:
    void answer(const QString &refused)
    {
        if (!refused.isEmpty())
            sendErrorReply(QLatin1String(unreachable), refused);
    }

    TForm1 *m_window;
};

} // namespace

struct Scripts::Link
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    RelayObject object;
    QVariantMap told;  // the properties as last told

    explicit Link(TForm1 *window)
        : object(window)
    {
    }
};

Scripts::Scripts(TForm1 *window)
    : QObject(window)
    , m_link(new Link(window))
{
    // Without a session bus (a bare X login, ssh -X) scripts cannot reach any
    // window, and dravelsundctl says that none is running.
    if (!m_link->bus.isConnected())
        return;
    qDBusRegisterMetaType<QMap<QString, bool>>();
    m_link->bus.registerObject(QLatin1String(objectPath), &m_link->object,
                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties);
    m_link->told = m_link->object.properties();
    // Queued behind any window that has it already; asked without waiting.
    QDBusMessage request = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("RequestName"));
    request << QLatin1String(appId) << 0u;
    m_link->bus.asyncCall(request);

    connect(window, &TForm1::stateChanged, this, [this] {
        QVariantMap changed;
        const QVariantMap now = m_link->object.properties();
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
