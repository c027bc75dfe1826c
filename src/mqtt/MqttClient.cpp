// SPDX-License-Identifier: MIT
#include "MqttClient.h"

#include "Journal.h"

#include <QtCore/QFile>
#include <QtCore/QSocketNotifier>

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int keepaliveSeconds = 60;
constexpr int longestBackoff = 60;  // s

QString wordsFor(int rc)
{
    return rc == MOSQ_ERR_ERRNO ? systemWords(errno) : QString::fromUtf8(mosquitto_strerror(rc));
}

} // namespace

MqttClient::MqttClient(const MqttConfig &config, const QByteArray &willTopic, const QByteArray &willPayload,
                       QObject *parent)
    : QObject(parent)
    , m_config(config)
{
    // Named for the broker's log; the process ID keeps two bridges apart,
    // which would otherwise throw each other out at every connect.
    const QByteArray id = "dravelsund-" + QByteArray::number(::getpid());
    m_mosquitto = mosquitto_new(id.constData(), true, this);
    mosquitto_connect_callback_set(m_mosquitto, onConnect);
    mosquitto_disconnect_callback_set(m_mosquitto, onDisconnect);
    mosquitto_message_callback_set(m_mosquitto, onMessage);
    mosquitto_log_callback_set(m_mosquitto, onLog);
    mosquitto_will_set(m_mosquitto, willTopic.constData(), int(willPayload.size()), willPayload.constData(), 1, true);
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

void MqttClient::publish(const QString &topic, const QByteArray &payload, bool retain)
{
    if (!m_connected)
        return;
    const int rc = mosquitto_publish(m_mosquitto, nullptr, topic.toUtf8().constData(), int(payload.size()),
                                     payload.constData(), 0, retain);
    follow(rc, true);
}

void MqttClient::subscribe(const QString &pattern)
{
    follow(mosquitto_subscribe(m_mosquitto, nullptr, pattern.toUtf8().constData(), 0), true);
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

void MqttClient::tryAgainLater(const QString &problem)
{
    const QString why = m_detail.isEmpty() ? problem : problem + QStringLiteral(" (") + m_detail + u')';
    m_detail.clear();
    if (why != m_lastProblem) {
        printLine(QStringLiteral("dravelsund-mqtt: broker %1:%2: %3; trying again, every %4 s at the most")
                      .arg(m_config.host).arg(m_config.port).arg(why).arg(longestBackoff));
        m_lastProblem = why;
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
    if (wrote && m_connected)
        m_keepalive.start(keepaliveSeconds * 1000);
}

void MqttClient::onConnect(mosquitto *, void *data, int rc)
{
    auto *client = static_cast<MqttClient *>(data);
    if (rc != 0) {
        client->m_refused = QString::fromUtf8(mosquitto_connack_string(rc));
        return;
    }
    client->m_connected = true;
    client->m_backoff = 1;
    client->m_refused.clear();
    printLine(QStringLiteral("dravelsund-mqtt: connected to %1:%2").arg(client->m_config.host).arg(client->m_config.port));
    client->m_lastProblem.clear();
    client->m_keepalive.start(keepaliveSeconds * 1000);
    emit client->connected();
}

void MqttClient::onDisconnect(mosquitto *, void *data, int rc)
{
    static_cast<MqttClient *>(data)->lost(rc);
}

// The connection, or the try to make one, has ended.
void MqttClient::lost(int rc)
{
    const bool wasConnected = m_connected;
    m_linked = false;
    m_connected = false;
    m_keepalive.stop();
    if (m_stopping) {
        emit stopped();
        return;
    }
    tryAgainLater(m_refused.isEmpty() ? wordsFor(rc) : m_refused);
    m_refused.clear();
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
