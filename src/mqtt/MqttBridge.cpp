// SPDX-License-Identifier: MIT
#include "MqttBridge.h"

#include "Journal.h"
#include "ScriptInterface.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

using namespace ScriptInterface;

namespace {

const QStringList relays = {QStringLiteral("Re1"), QStringLiteral("Re2"), QStringLiteral("Re3")};

void log(const QString &line)
{
    printLine(QStringLiteral("dravelsund-mqtt: ") + line);
}

// The UTF-8 character at `at` and its length in bytes; 0 where the byte
// there begins none (overlong forms and surrogates included).
int utf8Character(QByteArrayView bytes, qsizetype at, char32_t *c)
{
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    const uchar lead = uchar(bytes[at]);
    const int length = lead < 0x80 ? 1 : lead < 0xc2 ? 0 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : lead < 0xf5 ? 4 : 0;
    if (!length || at + length > bytes.size())
        return 0;
    char32_t value = length == 1 ? lead : lead & (0x7f >> length);
    for (int i = 1; i < length; ++i) {
        const uchar next = uchar(bytes[at + i]);
        if ((next & 0xc0) != 0x80)
            return 0;
        value = value << 6 | (next & 0x3f);
    }
    if ((length > 1 && value < least[length]) || (value >= 0xd800 && value < 0xe000) || value > 0x10ffff)
        return 0;
    *c = value;
    return length;
}

// A character as a log line shows another's words: itself, or where it is
// a control or format character, or one of the quoting, an escape.
QString shown(char32_t c)
{
    switch (c) {
    case '\n': return QStringLiteral("\\n");
    case '\t': return QStringLiteral("\\t");
    case '\r': return QStringLiteral("\\r");
    case '\\': return QStringLiteral("\\\\");
    case '"': return QStringLiteral("\\\"");
    }
    switch (QChar::category(c)) {
    case QChar::Other_Control:        // C0, DEL and C1: ESC, CSI (U+009B)
    case QChar::Other_Format:         // bidirectional overrides, zero-width joiners
    case QChar::Separator_Line:       // U+2028
    case QChar::Separator_Paragraph:  // U+2029
        return c < 0x80      ? QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'))
             : c < 0x10000   ? QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'))
                             : QStringLiteral("\\U%1").arg(uint(c), 8, 16, QLatin1Char('0'));
    default:
        return QString::fromUcs4(&c, 1);
    }
}

// Another's words (a payload, a topic level) as a log line may hold them:
// their first 80 characters, quoted, with escapes (\n, \x1b, \u202e) for
// what could end the line, move a terminal about or turn the text around,
// and \xff for a byte that is no UTF-8, so that what was sent can be read.
QString quoted(const QByteArray &bytes)
{
    constexpr int most = 80;
    QString text = QStringLiteral("\"");
    qsizetype at = 0;
    for (int n = 0; n < most && at < bytes.size(); ++n) {
        char32_t c = 0;
        if (const int length = utf8Character(bytes, at, &c)) {
            text += shown(c);
            at += length;
        } else {
            text += QStringLiteral("\\x%1").arg(uchar(bytes[at]), 2, 16, QLatin1Char('0'));
            ++at;
        }
    }
    return text + (at < bytes.size() ? QStringLiteral("…\"") : QStringLiteral("\""));
}

QString quoted(const QString &text)
{
    return quoted(text.toUtf8());
}

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

MqttBridge::MqttBridge(const MqttConfig &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_client(config, config.topic(QStringLiteral("availability")).toUtf8(), "offline")
{
    connect(&m_client, &MqttClient::connected, this, &MqttBridge::brokerConnected);
    connect(&m_client, &MqttClient::message, this, &MqttBridge::command);
    connect(&m_client, &MqttClient::stopped, this, &MqttBridge::stopped);
}

MqttBridge::~MqttBridge() = default;

QString MqttBridge::start()
{
    lookForWindow();
    // A window that started between the first look and the following is
    // found by a second look.
    m_windowsFollowed = WindowLink::followWindows([this] { lookAgain(); });
    lookAgain();
    return m_client.start();
}

void MqttBridge::stop()
{
    m_client.publish(m_config.topic(QStringLiteral("availability")), "offline");
    m_client.stop();
}

// Once the signal that asks for it is over: the followers it comes from are
// made anew.
void MqttBridge::lookAgain()
{
    if (m_lookPending)
        return;
    m_lookPending = true;
    QMetaObject::invokeMethod(this, [this] {
        m_lookPending = false;
        lookForWindow();
    }, Qt::QueuedConnection);
}

// The window on the configured COM, or the only one. Every window is
// followed from before its properties are read, so that no change falls in
// between: a port change can make another window the one.
void MqttBridge::lookForWindow()
{
    const std::optional<WindowLink> before = m_window;
    const QString noWindowBefore = m_noWindow;
    const QVariantMap stateBefore = m_state;
    m_following.clear();
    const QList<WindowLink> windows = WindowLink::windows();
    for (const WindowLink &window : windows) {
        m_following.push_back(window.follow([this, window](const QVariantMap &changed) { windowChanged(window, changed); },
                                            [this] { lookAgain(); }));
    }
    QList<WindowLink> matching;
    QStringList coms;
    QVariantMap state;
    for (const WindowLink &window : windows) {
        const QVariantMap properties = window.properties();
        const QString com = properties.value(QStringLiteral("Com")).toString();
        if (properties.isEmpty() || (m_config.com && comNumber(com) != m_config.com))
            continue;
        matching << window;
        coms << com;
        state = properties;
    }
    if (matching.size() == 1) {
        m_window = matching.first();
        // Its requests are refused should it move to the other COM meanwhile.
        if (m_config.com)
            m_window->keepTo(m_config.com);
        m_state = state;
        m_noWindow.clear();
    } else {
        m_window.reset();
        m_state.clear();
        m_noWindow = !matching.isEmpty()
            ? QStringLiteral("Radi više prozora Dravelsund (%1): izaberite jedan ključem com u mqtt.conf")
                  .arg(coms.join(QStringLiteral(", ")))
            : m_config.com ? QStringLiteral("Nijedan prozor Dravelsund ne radi na COM%1").arg(m_config.com)
                           : QStringLiteral("Prozor Dravelsund ne radi. ") + WindowLink::howToStart();
    }
    if (m_window == before && m_noWindow == noWindowBefore && m_state == stateBefore)
        return;  // another window came or went: this one is as it was
    if (m_window != before || m_noWindow != noWindowBefore) {
        log(m_window ? QStringLiteral("the window on %1 answers").arg(m_state.value(QStringLiteral("Com")).toString())
                     : QStringLiteral("no window to follow: ") + m_noWindow);
    }
    publishState(m_state);
    publishAvailability();
}

void MqttBridge::windowChanged(const WindowLink &window, const QVariantMap &changed)
{
    // Another window's port change may make it the one, or this one not.
    if (m_config.com && changed.contains(QStringLiteral("Com")))
        lookAgain();
    if (window != m_window)
        return;
    m_state.insert(changed);
    publishState(changed);
    if (changed.contains(QStringLiteral("Status")) || changed.contains(QStringLiteral("PortOpen")))
        publishAvailability();
}

// The broker keeps none of this from before: a clean session.
void MqttBridge::brokerConnected()
{
    m_client.subscribe(m_config.topic(QStringLiteral("+/set")));
    m_client.subscribe(m_config.discoveryPrefix + QStringLiteral("/status"));
    publishAll();
}

void MqttBridge::publishAll()
{
    publishDiscovery();
    publishState(m_state);
    publishAvailability();
}

void MqttBridge::publishDiscovery()
{
    const QString board = m_config.board;
    const QJsonObject device {
        {QStringLiteral("identifiers"), QJsonArray {QStringLiteral("dravelsund_") + board}},
        {QStringLiteral("name"), QStringLiteral("Dravelsund ") + board},
        {QStringLiteral("model"), QStringLiteral("Dravelsund interfejs")},
        {QStringLiteral("sw_version"), QStringLiteral(DRAVELSUND_VERSION)},
    };
    for (const QString &relay : relays) {
        const QString id = board + u'_' + relay.toLower();
        m_client.publish(m_config.discoveryPrefix + QStringLiteral("/switch/") + id + QStringLiteral("/config"), json({
            {QStringLiteral("name"), relay},
            {QStringLiteral("unique_id"), QStringLiteral("dravelsund_") + id},
            {QStringLiteral("device"), device},
            {QStringLiteral("availability_topic"), m_config.topic(QStringLiteral("availability"))},
            {QStringLiteral("state_topic"), m_config.topic(relay + QStringLiteral("/state"))},
            {QStringLiteral("command_topic"), m_config.topic(relay + QStringLiteral("/set"))},
            {QStringLiteral("payload_on"), QStringLiteral("ON")},
            {QStringLiteral("payload_off"), QStringLiteral("OFF")},
        }));
    }
    // The status has no availability: it tells why the relays are not available.
    const QString id = board + QStringLiteral("_status");
    m_client.publish(m_config.discoveryPrefix + QStringLiteral("/sensor/") + id + QStringLiteral("/config"), json({
        {QStringLiteral("name"), QStringLiteral("Status")},
        {QStringLiteral("unique_id"), QStringLiteral("dravelsund_") + id},
        {QStringLiteral("device"), device},
        {QStringLiteral("state_topic"), m_config.topic(QStringLiteral("status"))},
        {QStringLiteral("entity_category"), QStringLiteral("diagnostic")},
        // A state is at most 255 characters; the topic has the whole text.
        {QStringLiteral("value_template"), QStringLiteral("{{ value[:255] }}")},
    }));
}

// The window's properties as topics; with no window, only the status.
void MqttBridge::publishState(const QVariantMap &properties)
{
    for (const QString &relay : relays) {
        if (properties.contains(relay))
            m_client.publish(m_config.topic(relay + QStringLiteral("/state")),
                             properties.value(relay).toBool() ? "ON" : "OFF");
    }
    if (properties.contains(QStringLiteral("Com")))
        m_client.publish(m_config.topic(QStringLiteral("com")), properties.value(QStringLiteral("Com")).toString().toUtf8());
    if (properties.contains(QStringLiteral("Status")) || !m_window) {
        const QString status = m_window ? m_state.value(QStringLiteral("Status")).toString() : m_noWindow;
        m_client.publish(m_config.topic(QStringLiteral("status")), status.toUtf8());
    }
}

// Online while the window's port is open: where one line alone is refused,
// the other two relays still work, and the status says why. A window that
// does not tell whether its port is open is online while it shows no status.
void MqttBridge::publishAvailability()
{
    const QVariant portOpen = m_state.value(QStringLiteral("PortOpen"));
    const bool online = m_window
        && (portOpen.isValid() ? portOpen.toBool() : m_state.value(QStringLiteral("Status")).toString().isEmpty());
    m_client.publish(m_config.topic(QStringLiteral("availability")), online ? "online" : "offline");
}

void MqttBridge::command(const QString &topic, const QByteArray &payload, bool retained)
{
    // Home Assistant has started: it asks everyone to say what they are.
    if (topic == m_config.discoveryPrefix + QStringLiteral("/status")) {
        if (payload == "online")
            publishAll();
        return;
    }
    const QString ours = m_config.topic(QString());
    if (!topic.startsWith(ours) || !topic.endsWith(QLatin1String("/set")))
        return;
    if (retained) {
        log(QStringLiteral("ignored %1 on %2: the broker kept it (retained), and a command counts only as it is sent")
                .arg(quoted(payload), quoted(topic)));
        return;
    }
    carryOut(topic.mid(ours.size()).chopped(4), payload, topic);
}

void MqttBridge::carryOut(const QString &what, const QByteArray &payload, const QString &topic)
{
    QString method;
    QVariantList arguments;
    if (what == QLatin1String("com")) {
        if (payload == "COM1" || payload == "COM2") {
            method = QStringLiteral("ChoosePort");
            arguments = {QString::fromLatin1(payload)};
        }
    } else if (!relays.contains(what)) {
        log(QStringLiteral("ignored %1: no such topic").arg(quoted(topic)));
        return;
    } else if (payload == "ON" || payload == "OFF") {
        method = QStringLiteral("Set");
        arguments = {QVariant::fromValue(QMap<QString, bool> {{what, payload == "ON"}})};
    } else if (payload == "TOGGLE") {
        method = QStringLiteral("Toggle");
        arguments = {what};
    } else if (payload.startsWith("PULSE ")) {
        if (const std::optional<qint64> milliseconds = durationMilliseconds(QString::fromUtf8(payload.mid(6)), 1, aDay)) {
            method = QStringLiteral("Pulse");
            arguments = {what, uint(*milliseconds)};
        }
    }
    if (method.isEmpty()) {
        log(QStringLiteral("ignored %1 on %2: it is none of %3").arg(quoted(payload), quoted(topic),
            what == QLatin1String("com") ? QStringLiteral("COM1, COM2")
                                         : QStringLiteral("ON, OFF, TOGGLE, PULSE <duration> (500ms, 2s, 1m, 1h)")));
        return;
    }
    if (!m_window) {
        log(QStringLiteral("ignored %1 on %2: %3").arg(quoted(payload), quoted(topic), plainText(m_noWindow)));
        return;
    }
    QString message;
    if (m_window->call(method, arguments, &message) != WindowLink::Done)
        log(QStringLiteral("%1 on %2 not carried out: %3").arg(quoted(payload), quoted(topic), plainText(message)));
}
