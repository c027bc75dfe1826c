// SPDX-License-Identifier: MIT
#pragma once

#include "MqttConfig.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <memory>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
class QSocketNotifier;

// A connection to an MQTT broker through libmosquitto, driven from the Qt
// event loop: its socket wakes the loop, and otherwise only the keepalive's
// timer does. No thread of libmosquitto's own runs. The session is clean.
// It speaks MQTT 5, where a broker tells why it ends a connection, and 3.1.1
// with a broker that knows no other. A lost connection is tried again with
// backoff, 1 s up to 60 s; a refused login every 60 s.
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
    // dravelsund-<board>@<host>: one board on one host.
    QByteArray clientId() const { return m_id; }

    // At the configured QoS; retained unless told otherwise. Lost while not
    // connected. Gives the message's ID, which published() tells once the
    // broker has it (at QoS 0, once it is sent), or 0 where it is lost.
    int publish(const QString &topic, const QByteArray &payload, bool retain = true);
    // A subscription the broker refuses (its ACL) is said in a log line.
    void subscribe(const QString &pattern);
    void unsubscribe(const QString &pattern);

    // Disconnects cleanly (no will), then says stopped(); at once where
    // there is no connection.
    void stop();

signals:
    void connected();
    void disconnected();
    // `retained`: kept by the broker from before, not sent now.
    void message(const QString &topic, const QByteArray &payload, bool retained);
    // `taken`: false where an MQTT 5 broker refused it (its ACL, say).
    void published(int id, bool taken);
    void stopped();

private:
    static void onConnect(mosquitto *, void *client, int rc, int flags, const mqtt5__property *properties);
    static void onDisconnect(mosquitto *, void *client, int rc);
    static void onMessage(mosquitto *, void *client, const mosquitto_message *message);
    static void onPublish(mosquitto *, void *client, int id, int reason, const mqtt5__property *properties);
    static void onSubscribe(mosquitto *, void *client, int id, int count, const int *granted,
                            const mqtt5__property *properties);
    static void onLog(mosquitto *, void *client, int level, const char *text);

    void connectNow();
    void tryAgainLater(const QString &why, int fixedSeconds = 0);
    void readable();
    void writable();
    void keepAlive();
    void follow(int rc, bool wrote);
    void lost(int rc);

    MqttConfig m_config;
    QByteArray m_id;  // the client ID: one board on one host
    mosquitto *m_mosquitto = nullptr;
    int m_protocol;   // MQTT_PROTOCOL_V5 until a broker refuses it
    std::unique_ptr<QSocketNotifier> m_read;
    std::unique_ptr<QSocketNotifier> m_write;
    QTimer m_keepalive;
    int m_keepaliveSeconds;  // the broker may ask for less
    QTimer m_retry;
    int m_backoff = 1;  // s
    QElapsedTimer m_connectedFor;
    bool m_linked = false;     // a socket is open, or opening
    bool m_connected = false;  // the broker has taken the connection
    bool m_stopping = false;
    QString m_lastProblem;  // said once per outage
    QString m_detail;       // libmosquitto's last error line
    int m_refused = 0;      // the broker's answer to the last connect, where it refused
    QHash<int, QString> m_subscribing;  // patterns by their subscription's ID, until the broker answers
};
