// SPDX-License-Identifier: MIT
#include "MqttClient.h"

#include "Journal.h"

#include <QtCore/QFile>
#include <QtCore/QSocketNotifier>
#include <QtCore/QSysInfo>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

namespace {

constexpr int keepaliveSeconds = 60;
constexpr int longestBackoff = 60;  // s
// A refused login is refused again until someone mends it: asked again far
// less often than a broker that is away, which may be back in a second.
constexpr int loginRetrySeconds = 60;

// libmosquitto's sentences go in the middle of a line: without their full stop.
QString clause(const QString &words)
{
    return words.endsWith(u'.') ? words.chopped(1) : words;
}

// A result of libmosquitto's, or a reason (0x80 and up) an MQTT 5 broker gave.
QString wordsFor(int rc)
{
    return clause(rc == MOSQ_ERR_ERRNO ? systemWords(errno)
                  : rc >= 0x80         ? QString::fromUtf8(mosquitto_reason_string(rc))
                                       : QString::fromUtf8(mosquitto_strerror(rc)));
}

// A broker's refusal of a connect: MQTT 3.1.1's codes, 1 to 5, or MQTT 5's.
QString refusalWords(int code)
{
    if (code >= 0x80)
        return QString::fromUtf8(mosquitto_reason_string(code));
    return clause(QString::fromUtf8(mosquitto_connack_string(code)).remove(QLatin1String("Connection Refused: ")));
}

bool isLoginRefusal(int code)
{
    return code == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || code == CONNACK_REFUSED_NOT_AUTHORIZED
        || code == MQTT_RC_BAD_USERNAME_OR_PASSWORD || code == MQTT_RC_NOT_AUTHORIZED;
}

// Names the board and the host: two bridges for one board on two machines
// keep apart, and a bridge started again takes its own stale connection over.
QByteArray clientIdFor(const QString &board)
{
    QByteArray host = QSysInfo::machineHostName().toUtf8();
    for (char &c : host) {
        if (!std::isalnum(uchar(c)) && c != '.' && c != '-' && c != '_')
            c = '_';
    }
    return "dravelsund-" + board.toUtf8() + '@' + (host.isEmpty() ? QByteArray("localhost") : host);
}

} // namespace

MqttClient::MqttClient(const MqttConfig &config, const QByteArray &willTopic, const QByteArray &willPayload,
                       QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_id(clientIdFor(config.board))
    , m_protocol(MQTT_PROTOCOL_V5)
    , m_keepaliveSeconds(keepaliveSeconds)
{
    m_mosquitto = mosquitto_new(m_id.constData(), true, this);
    mosquitto_int_option(m_mosquitto, MOSQ_OPT_PROTOCOL_VERSION, m_protocol);
    mosquitto_connect_v5_callback_set(m_mosquitto, onConnect);
    mosquitto_disconnect_callback_set(m_mosquitto, onDisconnect);
    mosquitto_message_callback_set(m_mosquitto, onMessage);
    mosquitto_publish_v5_callback_set(m_mosquitto, onPublish);
    mosquitto_subscribe_v5_callback_set(m_mosquitto, onSubscribe);
    mosquitto_log_callback_set(m_mosquitto, onLog);
    mosquitto_will_set(m_mosquitto, willTopic.constData(), int(willPayload.size()), willPayload.constData(),
                       m_config.qos, true);
    // The time of the next ping is libmosquitto's: it is asked a keepalive
    // after the last packet this side sent.
    m_keepalive.setTimerType(Qt::PreciseTimer);
    m_keepalive.setSingleShot(true);
    connect(&m_keepalive, &QTimer::timeout, this, &MqttClient::keepAlive);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &MqttClient::connectNow);
}

MqttClient::~MqttClient()
{
    m_read.reset();
    m_write.reset();
    mosquitto_destroy(m_mosquitto);
}

QString MqttClient::start()
{
    if (!m_config.username.isEmpty()) {
        const QByteArray username = m_config.username.toUtf8();
        const QByteArray password = m_config.password.toUtf8();
        mosquitto_username_pw_set(m_mosquitto, username.constData(),
                                  m_config.password.isEmpty() ? nullptr : password.constData());
    }
    if (!m_config.tlsCa.isEmpty()) {
        const QByteArray ca = QFile::encodeName(m_config.tlsCa);
        const int rc = mosquitto_tls_set(m_mosquitto, ca.constData(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return QStringLiteral("TLS with %1: %2").arg(m_config.tlsCa, wordsFor(rc));
        // The server's certificate must name the host it was reached by.
        mosquitto_tls_insecure_set(m_mosquitto, false);
    }
    connectNow();
    return {};
}

int MqttClient::publish(const QString &topic, const QByteArray &payload, bool retain)
{
    if (!m_connected)
        return 0;
    int id = 0;
    const int rc = mosquitto_publish(m_mosquitto, &id, topic.toUtf8().constData(), int(payload.size()),
                                     payload.constData(), m_config.qos, retain);
    follow(rc, true);
    return rc == MOSQ_ERR_SUCCESS ? id : 0;
}

void MqttClient::subscribe(const QString &pattern)
{
    // At QoS 0 the broker would send a command sent at QoS 1 as QoS 0 too,
    // and drop what a flood of them leaves waiting.
    int id = 0;
    const int rc = mosquitto_subscribe(m_mosquitto, &id, pattern.toUtf8().constData(), m_config.qos);
    if (rc == MOSQ_ERR_SUCCESS)
        m_subscribing.insert(id, pattern);
    follow(rc, true);
}

void MqttClient::unsubscribe(const QString &pattern)
{
    follow(mosquitto_unsubscribe(m_mosquitto, nullptr, pattern.toUtf8().constData()), true);
}

void MqttClient::stop()
{
    m_stopping = true;
    m_retry.stop();
    if (!m_connected) {
        QMetaObject::invokeMethod(this, &MqttClient::stopped, Qt::QueuedConnection);
        return;
    }
    // The goodbye: the broker keeps the will to itself.
    const int rc = mosquitto_disconnect(m_mosquitto);
    follow(rc, true);
    if (rc != MOSQ_ERR_SUCCESS)
        QMetaObject::invokeMethod(this, &MqttClient::stopped, Qt::QueuedConnection);
}

void MqttClient::connectNow()
{
    const QByteArray host = m_config.host.toUtf8();
    const int rc = mosquitto_connect_async(m_mosquitto, host.constData(), m_config.port, keepaliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        tryAgainLater(wordsFor(rc));
        return;
    }
    m_linked = true;
    follow(rc, true);
}

void MqttClient::tryAgainLater(const QString &problem, int fixedSeconds)
{
    const QString why = m_detail.isEmpty() ? problem : problem + QStringLiteral(" (") + clause(m_detail) + u')';
    m_detail.clear();
    if (why != m_lastProblem) {
        printLine(QStringLiteral("dravelsund-mqtt: broker %1:%2: %3; trying again, %4")
                      .arg(m_config.host, QString::number(m_config.port), why,
                           fixedSeconds ? QStringLiteral("every %1 s").arg(fixedSeconds)
                                        : QStringLiteral("every %1 s at the most").arg(longestBackoff)));
        m_lastProblem = why;
    }
    if (fixedSeconds) {
        m_retry.start(fixedSeconds * 1000);
        return;
    }
    m_retry.start(m_backoff * 1000);
    m_backoff = std::min(m_backoff * 2, longestBackoff);
}

void MqttClient::readable()
{
    int rc = mosquitto_loop_read(m_mosquitto, 1);
    // What the read's callbacks queued (a publish in answer) goes out now.
    const bool answer = rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(m_mosquitto);
    if (answer)
        rc = mosquitto_loop_write(m_mosquitto, 1);
    follow(rc, answer);
}

void MqttClient::writable()
{
    follow(mosquitto_loop_write(m_mosquitto, 1), true);
}

void MqttClient::keepAlive()
{
    follow(mosquitto_loop_misc(m_mosquitto), true);
}

// After every call into libmosquitto: the notifiers on its socket as it now
// is, and the keepalive counted from the last packet sent.
void MqttClient::follow(int rc, bool wrote)
{
    const int fd = mosquitto_socket(m_mosquitto);
    // A TLS handshake that fails closes the socket without a callback.
    if (fd < 0 && m_linked)
        lost(rc);
    if (!m_read || m_read->socket() != fd) {
        // It may be the one whose signal runs now: let go of it later.
        for (std::unique_ptr<QSocketNotifier> *notifier : {&m_read, &m_write}) {
            if (*notifier) {
                (*notifier)->setEnabled(false);
                notifier->release()->deleteLater();
            }
        }
        if (fd >= 0) {
            m_read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            m_write = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
            connect(m_read.get(), &QSocketNotifier::activated, this, &MqttClient::readable);
            connect(m_write.get(), &QSocketNotifier::activated, this, &MqttClient::writable);
        }
    }
    if (m_write)
        m_write->setEnabled(mosquitto_want_write(m_mosquitto));
    if (wrote && m_connected && m_keepaliveSeconds)
        m_keepalive.start(m_keepaliveSeconds * 1000);
}

void MqttClient::onConnect(mosquitto *, void *data, int rc, int, const mosquitto_property *properties)
{
    auto *client = static_cast<MqttClient *>(data);
    if (rc != 0) {
        client->m_refused = rc;
        return;
    }
    client->m_connected = true;
    client->m_connectedFor.start();
    client->m_refused = 0;
    // An MQTT 5 broker may ask for a shorter keepalive, which libmosquitto keeps to.
    uint16_t keepalive = keepaliveSeconds;
    mosquitto_property_read_int16(properties, MQTT_PROP_SERVER_KEEP_ALIVE, &keepalive, false);
    client->m_keepaliveSeconds = keepalive;
    printLine(QStringLiteral("dravelsund-mqtt: connected to %1:%2 as %3%4")
                  .arg(client->m_config.host, QString::number(client->m_config.port), QString::fromUtf8(client->m_id),
                       client->m_protocol == MQTT_PROTOCOL_V311 ? QStringLiteral(" (MQTT 3.1.1)") : QString()));
    client->m_lastProblem.clear();
    if (client->m_keepaliveSeconds)
        client->m_keepalive.start(client->m_keepaliveSeconds * 1000);
    emit client->connected();
}

void MqttClient::onDisconnect(mosquitto *, void *data, int rc)
{
    // After a DISCONNECT from the broker libmosquitto tells the end a
    // second time, as the read that follows finds no socket.
    auto *client = static_cast<MqttClient *>(data);
    if (client->m_linked)
        client->lost(rc);
}

// The connection, or the try to make one, has ended.
void MqttClient::lost(int rc)
{
    const bool wasConnected = m_connected;
    // Only a connection that lasted starts the backoff again: two clients
    // with one ID, each taking the connection over at once, are kept apart
    // by ever longer waits.
    if (wasConnected && m_connectedFor.elapsed() >= qint64(keepaliveSeconds) * 1000)
        m_backoff = 1;
    m_linked = false;
    m_connected = false;
    m_keepalive.stop();
    m_subscribing.clear();
    const int refused = std::exchange(m_refused, 0);
    if (m_stopping) {
        emit stopped();
        return;
    }
    const QString id = QString::fromUtf8(m_id);
    if ((refused == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || refused == CONNACK_REFUSED_PROTOCOL_VERSION)
        && m_protocol == MQTT_PROTOCOL_V5) {
        // A broker of MQTT 3.1.1 only (Mosquitto before 1.6, Aedes) is asked
        // again at once in its own.
        m_protocol = MQTT_PROTOCOL_V311;
        mosquitto_int_option(m_mosquitto, MOSQ_OPT_PROTOCOL_VERSION, m_protocol);
        m_detail.clear();
        m_retry.start(0);
        return;
    }
    if (isLoginRefusal(refused)) {
        const QString why = m_config.username.isEmpty()
            ? QStringLiteral("the login was refused (%1): %2 gives no username; set username and password_file there")
                  .arg(refusalWords(refused), m_config.file)
            : QStringLiteral("the login as \"%1\" was refused (%2): check username and password_file in %3")
                  .arg(plainText(m_config.username), refusalWords(refused), m_config.file);
        tryAgainLater(why, loginRetrySeconds);
    } else if (refused) {
        tryAgainLater(QStringLiteral("the connection was refused (%1)").arg(refusalWords(refused)));
    } else if (rc == MQTT_RC_SESSION_TAKEN_OVER) {
        tryAgainLater(QStringLiteral("the connection was taken over by another client with this bridge's client ID, %1")
                          .arg(id));
    } else if (wasConnected && rc == MOSQ_ERR_SUCCESS) {
        tryAgainLater(QStringLiteral("the broker ended the connection"));
    } else if (wasConnected && rc >= 0x80) {
        tryAgainLater(QStringLiteral("the broker ended the connection (%1)").arg(wordsFor(rc)));
    } else if (wasConnected) {
        // A broker that does not say why (MQTT 3.1.1, Mosquitto before
        // 2.0.15) closes a connection taken over as it closes any other.
        tryAgainLater(QStringLiteral("the connection was lost%1, or taken over by another client with this bridge's "
                                     "client ID, %2, where the broker's log says it is already connected")
                          .arg(rc == MOSQ_ERR_CONN_LOST ? QString() : QStringLiteral(" (%1)").arg(wordsFor(rc)), id));
    } else {
        tryAgainLater(wordsFor(rc));
    }
    if (wasConnected)
        emit disconnected();
}

// libmosquitto's own words for a failure (OpenSSL's, where TLS fails), for
// the line that says the connection failed.
void MqttClient::onLog(mosquitto *, void *data, int level, const char *text)
{
    if (level == MOSQ_LOG_ERR)
        static_cast<MqttClient *>(data)->m_detail = plainText(QString::fromUtf8(text)).left(200);
}

void MqttClient::onMessage(mosquitto *, void *data, const mosquitto_message *message)
{
    auto *client = static_cast<MqttClient *>(data);
    emit client->message(QString::fromUtf8(message->topic),
                         QByteArray(static_cast<const char *>(message->payload), message->payloadlen),
                         message->retain);
}

void MqttClient::onPublish(mosquitto *, void *data, int id, int reason, const mosquitto_property *)
{
    emit static_cast<MqttClient *>(data)->published(id, reason < 0x80);
}

// A subscription refused is as good as none: a command, or a retained
// message the bridge reads back, would never come, and nothing else says so.
void MqttClient::onSubscribe(mosquitto *, void *data, int id, int count, const int *granted, const mosquitto_property *)
{
    auto *client = static_cast<MqttClient *>(data);
    const QString pattern = client->m_subscribing.take(id);
    if (count == 1 && granted[0] >= 0x80) {
        const QString login = client->m_config.username.isEmpty()
            ? QStringLiteral("a client without a username")
            : QStringLiteral("the login \"%1\"").arg(plainText(client->m_config.username));
        printLine(QStringLiteral("dravelsund-mqtt: the broker refused the subscription to %1 (%2): let %3 read it "
                                 "(Mosquitto's acl_file)").arg(pattern, wordsFor(granted[0]), login));
    }
}
