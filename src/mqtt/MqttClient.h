// SPDX-License-Identifier: MIT
#pragma once

#include "MqttConfig.h"

#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <memory>

struct mosquitto;
struct mosquitto_message;
class QSocketNotifier;

// A connection to an MQTT broker through libmosquitto, driven from the Qt
// event loop: its socket wakes the loop, and otherwise only the keepalive's
// timer does. No thread of libmosquitto's own runs. The session is clean,
// and a lost connection is tried again with backoff, 1 s up to 60 s.
class MqttClient : public QObject
{
    Q_OBJECT

public:
    // The last will, `willPayload` retained on `willTopic`, is the broker's
    // to publish once the connection is lost without a goodbye.
    MqttClient(const MqttConfig &config, const QByteArray &willTopic, const QByteArray &willPayload,
               QObject *parent = nullptr);
    ~MqttClient() override;

    // Sets TLS up and starts connecting; gives why it cannot, or empty.
    QString start();

    bool isConnected() const { return m_connected; }

    // At most once; retained unless told otherwise. Lost while not connected.
    void publish(const QString &topic, const QByteArray &payload, bool retain = true);
    void subscribe(const QString &pattern);

    // Disconnects cleanly (no will), then says stopped(); at once where
    // there is no connection.
    void stop();

signals:
    void connected();
    void disconnected();
    // `retained`: kept by the broker from before, not sent now.
    void message(const QString &topic, const QByteArray &payload, bool retained);
    void stopped();

private:
    static void onConnect(mosquitto *, void *client, int rc);
    static void onDisconnect(mosquitto *, void *client, int rc);
    static void onMessage(mosquitto *, void *client, const mosquitto_message *message);
    static void onLog(mosquitto *, void *client, int level, const char *text);

    void connectNow();
    void tryAgainLater(const QString &why);
    void readable();
    void writable();
    void keepAlive();
    void follow(int rc, bool wrote);
    void lost(int rc);

    MqttConfig m_config;
    mosquitto *m_mosquitto = nullptr;
    std::unique_ptr<QSocketNotifier> m_read;
    std::unique_ptr<QSocketNotifier> m_write;
    QTimer m_keepalive;
    QTimer m_retry;
    int m_backoff = 1;  // s
    bool m_linked = false;     // a socket is open, or opening
    bool m_connected = false;  // the broker has taken the connection
    bool m_stopping = false;
    QString m_lastProblem;  // said once per outage
    QString m_detail;       // libmosquitto's last error line
    QString m_refused;      // the broker's answer to the last connect, where it refused
};
