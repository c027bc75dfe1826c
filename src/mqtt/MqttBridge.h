// SPDX-License-Identifier: MIT
#pragma once

#include "MqttClient.h"
#include "MqttConfig.h"
#include "WindowLink.h"

#include <QtCore/QObject>
#include <QtCore/QVariantMap>

#include <memory>
#include <optional>
#include <vector>

// The running window's relays as MQTT topics, with Home Assistant's
// discovery. The window is reached as a script reaches it, through
// WindowLink, and followed through the bus's signals; commands from the
// broker are the window's requests. A command is carried out only as it is
// sent: one the broker kept (retained), or one sent while this bridge was
// away, never is.
class MqttBridge : public QObject
{
    Q_OBJECT

public:
    explicit MqttBridge(const MqttConfig &config, QObject *parent = nullptr);
    ~MqttBridge() override;

    // Starts following the windows and connecting; gives why it cannot, or empty.
    QString start();

    // Says offline, then disconnects cleanly; then stopped().
    void stop();

signals:
    void stopped();

private:
    void lookAgain();
    void lookForWindow();
    void windowChanged(const WindowLink &window, const QVariantMap &changed);
    void brokerConnected();
    void publishAll();
    void publishDiscovery();
    void publishState(const QVariantMap &properties);
    void publishAvailability();
    void command(const QString &topic, const QByteArray &payload, bool retained);
    void carryOut(const QString &what, const QByteArray &payload, const QString &topic);

    MqttConfig m_config;
    MqttClient m_client;
    std::unique_ptr<QObject> m_windowsFollowed;
    std::vector<std::unique_ptr<QObject>> m_following;  // every window found
    std::optional<WindowLink> m_window;                  // the one whose relays these are
    QVariantMap m_state;                                 // its properties, as last told
    QString m_noWindow;                                  // why there is none
    bool m_lookPending = false;
};
