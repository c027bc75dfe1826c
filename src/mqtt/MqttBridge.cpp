// SPDX-License-Identifier: MIT
#include "MqttBridge.h"

#include "Journal.h"
#include "ScriptInterface.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUuid>

using namespace ScriptInterface;

namespace {

const QStringList relays = {QStringLiteral("Re1"), QStringLiteral("Re2"), QStringLiteral("Re3")};

// How long the broker may take to send the bridge's mark back, behind what
// it keeps retained: a login that may not read it would otherwise keep the
// discovery back for good.
constexpr int readBackSeconds = 10;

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
    , m_statePath(mqttStatePath(config.file))
{
    connect(&m_client, &MqttClient::connected, this, &MqttBridge::brokerConnected);
    connect(&m_client, &MqttClient::disconnected, this, &MqttBridge::brokerLost);
    connect(&m_client, &MqttClient::message, this, &MqttBridge::message);
    connect(&m_client, &MqttClient::published, this, &MqttBridge::published);
    connect(&m_client, &MqttClient::stopped, this, &MqttBridge::stopped);
    m_readBackTimeout.setSingleShot(true);
    m_readBackTimeout.setInterval(readBackSeconds * 1000);
    connect(&m_readBackTimeout, &QTimer::timeout, this, [this] {
        log(QStringLiteral("the broker did not send this bridge's mark (%1) back within %2 s: the device config is "
                           "published without a look at what the broker keeps (1.5.0's configs, the last run's "
                           "board); may the login read %1 and %3?")
                .arg(m_config.place().markTopic()).arg(readBackSeconds).arg(m_config.place().entityConfigs().first()));
        readBack(false);
    });
}

MqttBridge::~MqttBridge() = default;

QString MqttBridge::start()
{
    QString why;
    m_kept = readMqttState(m_statePath, m_config.file, &why);
    if (!why.isEmpty())
        log(QStringLiteral("%1 ignored: %2").arg(plainText(m_statePath), why));
    m_id = m_kept ? m_kept->id : QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_mark = json({{QStringLiteral("client_id"), QString::fromUtf8(m_client.clientId())},
                   {QStringLiteral("id"), m_id}});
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
        m_refusal.clear();
    }
    takeNames(m_state);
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
    // The window's own word on its relays replaces a refusal's.
    if (changed.contains(QStringLiteral("Status")))
        m_refusal.clear();
    takeNames(changed);
    publishState(changed);
    if (changed.contains(QStringLiteral("Status")) || changed.contains(QStringLiteral("PortOpen")))
        publishAvailability();
}

// The broker keeps no subscription from before: a clean session. Its
// retained messages are read back first (the mark, sent behind the
// subscriptions, comes back behind them), and the discovery follows.
void MqttBridge::brokerConnected()
{
    m_client.subscribe(m_config.topic(QStringLiteral("+/set")));
    m_client.subscribe(m_config.discoveryPrefix + QStringLiteral("/status"));
    const MqttPlace place = m_config.place();
    const QStringList entityConfigs = place.entityConfigs();
    m_readBack = QSet<QString>(entityConfigs.cbegin(), entityConfigs.cend());
    m_readBack << place.markTopic();
    if (m_kept && m_kept->place != place) {
        for (const QString &topic : m_kept->place.retainedTopics())
            m_readBack << topic;
    }
    m_found.clear();
    m_removing.clear();
    m_removalRefused = false;
    m_readingBack = true;
    for (const QString &topic : std::as_const(m_readBack))
        m_client.subscribe(topic);
    m_client.publish(place.markTopic(), m_mark);
    m_readBackTimeout.start();
    publishState(m_state);
    publishAvailability();
}

void MqttBridge::brokerLost()
{
    m_readingBack = false;
    m_readBackTimeout.stop();
    m_removing.clear();
}

void MqttBridge::message(const QString &topic, const QByteArray &payload, bool retained)
{
    if (m_readingBack && m_readBack.contains(topic)) {
        if (!retained && payload == m_mark && topic == m_config.place().markTopic())
            readBack(true);
        else if (retained)
            m_found.insert(topic, payload);
        return;
    }
    command(topic, payload, retained);
}

// What the broker keeps is known (all of it where `complete`): 1.5.0's
// configs of this board are moved to the device's by Home Assistant's own
// steps, so that its entities keep their IDs and history and none is left
// twice; then the old place, if any, is removed.
void MqttBridge::readBack(bool complete)
{
    m_readingBack = false;
    m_readBackTimeout.stop();
    for (const QString &topic : std::as_const(m_readBack))
        m_client.unsubscribe(topic);
    QStringList moved;
    for (const QString &topic : m_config.place().entityConfigs()) {
        if (!m_found.value(topic).isEmpty())
            moved << topic;
    }
    for (const QString &topic : std::as_const(moved))
        m_client.publish(topic, R"({"migrate_discovery": true})", false);
    publishDiscovery();
    for (const QString &topic : std::as_const(moved))
        m_client.publish(topic, {});
    if (!moved.isEmpty()) {
        log(QStringLiteral("Home Assistant's discovery of board %1 moved from one config per entity (%2 of them, as "
                           "1.5.0 published it) to the device's, %3")
                .arg(m_config.board).arg(moved.size()).arg(m_config.place().deviceConfig()));
    }
    removeOldPlace(complete);
}

// Where the last run published elsewhere (another board, another prefix),
// its retained topics are removed, discovery first, the mark last: where
// they still bear this bridge's mark, never where another bridge (on this
// machine or another) publishes now. The state file names the new place
// only once the broker has every removal, so that one cut short is done
// again at the next start.
void MqttBridge::removeOldPlace(bool complete)
{
    const MqttPlace place = m_config.place();
    if (!m_kept || m_kept->place == place) {
        if (complete)
            keepState();
        return;
    }
    if (!complete)
        return;
    const MqttPlace old = m_kept->place;
    const QStringList kept = place.retainedTopics();
    QStringList found;
    for (const QString &topic : old.retainedTopics()) {
        if (!kept.contains(topic) && !m_found.value(topic).isEmpty())
            found << topic;
    }
    const QString where = old.board != place.board
        ? QStringLiteral("board %1 (the last run's board)").arg(old.board)
        : QStringLiteral("board %1 under the last run's prefixes (%2, %3)").arg(old.board, old.topicPrefix,
                                                                            old.discoveryPrefix);
    const QJsonObject mark = QJsonDocument::fromJson(m_found.value(old.markTopic())).object();
    if (!found.isEmpty() && mark.value(QStringLiteral("id")).toString() != m_id) {
        log(QStringLiteral("left the retained topics of %1 alone: %2").arg(where,
            mark.isEmpty() ? QStringLiteral("they bear no mark of this bridge's (%1)").arg(old.markTopic())
                           : QStringLiteral("another bridge publishes there now, %1")
                                 .arg(quoted(mark.value(QStringLiteral("client_id")).toString()))));
        found.clear();
    }
    for (const QString &topic : std::as_const(found)) {
        const int id = m_client.publish(topic, {});
        if (!id)
            return;  // the connection has gone: done again at the next
        m_removing << id;
    }
    if (!found.isEmpty())
        log(QStringLiteral("removed the %1 retained topics of %2").arg(found.size()).arg(where));
    if (m_removing.isEmpty())
        keepState();
}

void MqttBridge::published(int id, bool taken)
{
    if (!m_removing.remove(id))
        return;
    m_removalRefused = m_removalRefused || !taken;
    if (!m_removing.isEmpty())
        return;
    if (m_removalRefused)
        log(QStringLiteral("the broker refused to remove some of the old retained topics: tried again at the next "
                           "start"));
    else
        keepState();
}

void MqttBridge::keepState()
{
    const MqttState now {m_config.place(), m_id};
    if (m_kept == now)
        return;
    if (const QString why = writeMqttState(m_statePath, m_config.file, now); !why.isEmpty()) {
        log(QStringLiteral("where it publishes cannot be kept in %1 (%2): a board changed later leaves its old "
                           "topics behind").arg(plainText(m_statePath), why));
        return;
    }
    m_kept = now;
}

void MqttBridge::publishAll()
{
    if (!m_readingBack)
        publishDiscovery();
    publishState(m_state);
    publishAvailability();
}

// Home Assistant's device discovery: the device, the program that tells of
// it, and its three switches and status sensor, each with the unique ID it
// had as an entity of its own, so that Home Assistant keeps it.
void MqttBridge::publishDiscovery()
{
    const QString board = m_config.board;
    const QJsonObject device {
        {QStringLiteral("identifiers"), QJsonArray {QStringLiteral("dravelsund_") + board}},
        {QStringLiteral("name"), QStringLiteral("Dravelsund ") + board},
        {QStringLiteral("model"), QStringLiteral("Dravelsund interfejs")},
        {QStringLiteral("sw_version"), QStringLiteral(DRAVELSUND_VERSION)},
    };
    QJsonObject origin {
        {QStringLiteral("name"), QStringLiteral("dravelsund-mqtt")},
        {QStringLiteral("sw"), QStringLiteral(DRAVELSUND_VERSION)},
    };
    // The project's page, where CMake's project() names one.
    if (const QString page = QStringLiteral(DRAVELSUND_HOMEPAGE_URL); !page.isEmpty())
        origin.insert(QStringLiteral("url"), page);
    QJsonObject components;
    for (int n = 0; n < 3; ++n) {
        const QString relay = relays[n];
        components.insert(relay.toLower(), QJsonObject {
            {QStringLiteral("platform"), QStringLiteral("switch")},
            {QStringLiteral("name"), m_names[n].isEmpty() ? relay : m_names[n]},
            {QStringLiteral("unique_id"), QStringLiteral("dravelsund_") + board + u'_' + relay.toLower()},
            {QStringLiteral("availability_topic"), m_config.topic(QStringLiteral("availability"))},
            {QStringLiteral("state_topic"), m_config.topic(relay + QStringLiteral("/state"))},
            {QStringLiteral("command_topic"), m_config.topic(relay + QStringLiteral("/set"))},
            {QStringLiteral("payload_on"), QStringLiteral("ON")},
            {QStringLiteral("payload_off"), QStringLiteral("OFF")},
            // Home Assistant sends its commands at the QoS the bridge takes them at.
            {QStringLiteral("qos"), m_config.qos},
        });
    }
    // The status has no availability: it tells why the relays are not available.
    components.insert(QStringLiteral("status"), QJsonObject {
        {QStringLiteral("platform"), QStringLiteral("sensor")},
        {QStringLiteral("name"), QStringLiteral("Status")},
        {QStringLiteral("unique_id"), QStringLiteral("dravelsund_") + board + QStringLiteral("_status")},
        {QStringLiteral("state_topic"), m_config.topic(QStringLiteral("status"))},
        {QStringLiteral("entity_category"), QStringLiteral("diagnostic")},
        // A state is at most 255 characters; the topic has the whole text.
        {QStringLiteral("value_template"), QStringLiteral("{{ value[:255] }}")},
    });
    m_client.publish(m_config.place().deviceConfig(), json({
        {QStringLiteral("dev"), device},
        {QStringLiteral("o"), origin},
        {QStringLiteral("cmps"), components},
    }));
}

// The switches are named by the relays' names: a change is published at once.
void MqttBridge::takeNames(const QVariantMap &properties)
{
    std::array<QString, 3> names = m_names;
    for (int n = 0; n < 3; ++n) {
        const QString property = ruleProperty(relays[n] + QStringLiteral(".name"));
        if (properties.contains(property))
            names[n] = properties.value(property).toString();
    }
    if (names == m_names)
        return;
    m_names = names;
    if (!m_readingBack)
        publishDiscovery();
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
    if (properties.contains(QStringLiteral("Status")) || !m_window)
        publishStatus();
}

// The window's status; a refusal of the board's rules until the next command
// or the window's next status; with no window, why there is none.
void MqttBridge::publishStatus()
{
    const QString status = !m_window            ? m_noWindow
                         : !m_refusal.isEmpty() ? m_refusal
                                                : m_state.value(QStringLiteral("Status")).toString();
    m_client.publish(m_config.topic(QStringLiteral("status")), status.toUtf8());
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
    const WindowLink::Result result = m_window->call(method, arguments, &message);
    QString refusal;
    if (result == WindowLink::Usage) {
        // Words checked here, refused by the window: its board's rules refuse
        // them (a pulse longer than the relay may stay on), and nothing moved.
        log(QStringLiteral("%1 on %2 refused by the board's rules: %3").arg(quoted(payload), quoted(topic),
                                                                             plainText(message)));
        refusal = QStringLiteral("Odbijena je naredba „%1“ za %2: %3")
                      .arg(plainText(QString::fromUtf8(payload)), what, plainText(message));
    } else if (result != WindowLink::Done) {
        log(QStringLiteral("%1 on %2 not carried out: %3").arg(quoted(payload), quoted(topic), plainText(message)));
    }
    if (refusal != m_refusal) {
        m_refusal = refusal;
        publishStatus();
    }
}
