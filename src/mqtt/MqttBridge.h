// SPDX-License-Identifier: MIT
#pragma once

#include "MqttClient.h"
#include "MqttConfig.h"
#include "MqttState.h"
#include "WindowLink.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtCore/QVariantMap>

#include <array>
#include <memory>
#include <optional>
#include <vector>

// The running window's relays as MQTT topics, with Home Assistant's
// discovery. The window is reached as a script reaches it, through
// WindowLink, and followed through the bus's signals; commands from the
// broker are the window's requests. A command is carried out only as it is
// sent: one the broker kept (retained), or one sent while this bridge was
// away, never is.
//
// At each connection it first reads back what the broker keeps retained of
// its own: 1.5.0's discovery, one config per entity, is moved to the
// device's as Home Assistant has it done, and where the board (or a prefix)
// has changed since the last run, the old place's topics are removed where
// they still bear this bridge's mark.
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
    void brokerLost();
    void readBack(bool complete);
    void removeOldPlace(bool complete);
    void published(int id, bool taken);
    void keepState();
    void publishAll();
    void publishDiscovery();
    void takeNames(const QVariantMap &properties);
    void publishState(const QVariantMap &properties);
    void publishStatus();
    void publishAvailability();
    void message(const QString &topic, const QByteArray &payload, bool retained);
    void command(const QString &topic, const QByteArray &payload, bool retained);
    void carryOut(const QString &what, const QByteArray &payload, const QString &topic);

    MqttConfig m_config;
    MqttClient m_client;
    QString m_statePath;
    std::optional<MqttState> m_kept;       // as the state file has it
    QString m_id;                          // this bridge's, in its mark
    QByteArray m_mark;                     // the mark's payload
    bool m_readingBack = false;            // until the mark comes back on this connection
    QSet<QString> m_readBack;              // the topics read back
    QHash<QString, QByteArray> m_found;    // what the broker keeps on them
    QTimer m_readBackTimeout;
    QSet<int> m_removing;                  // the old place's removals, until the broker has them
    bool m_removalRefused = false;
    std::array<QString, 3> m_names;        // the relays' names, as a window last told them
    std::unique_ptr<QObject> m_windowsFollowed;
    std::vector<std::unique_ptr<QObject>> m_following;  // every window found
    std::optional<WindowLink> m_window;                  // the one whose relays these are
    QVariantMap m_state;                                 // its properties, as last told
    QString m_noWindow;                                  // why there is none
    QString m_refusal;                                   // the board's rules refused the last command: why
    bool m_lookPending = false;
};
