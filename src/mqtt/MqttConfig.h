// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

// Where a bridge publishes on the broker: its two prefixes and its board.
struct MqttPlace
{
    QString topicPrefix;
    QString discoveryPrefix;
    QString board;

    // The topics under <topic_prefix>/<board>/.
    QString topic(const QString &name) const { return topicPrefix + u'/' + board + u'/' + name; }
    // Home Assistant's device discovery: <discovery_prefix>/device/<board>/config.
    QString deviceConfig() const;
    // The discovery before the device's, one config per entity, as 1.5.0 published it.
    QStringList entityConfigs() const;
    // The bridge's mark: which bridge publishes here (client ID and ID, as JSON).
    QString markTopic() const { return topic(QStringLiteral("bridge")); }
    // Every retained topic a bridge publishes here, its discovery first and its mark last.
    QStringList retainedTopics() const;

    friend bool operator==(const MqttPlace &, const MqttPlace &) = default;
};

// What dravelsund-mqtt is told in its configuration file, an INI file with a
// section [mqtt]: the broker, how to log in, and the names it uses there.
struct MqttConfig
{
    QString host = QStringLiteral("localhost");
    int port = 1883;            // 8883 with TLS
    QString username;
    QString password;           // read from password_file, never given anywhere else
    QString tlsCa;              // a CA file: TLS on, the server's name checked
    QString board;              // the board's ID in topics and in Home Assistant
    int com = 0;                // which window, 1 or 2, as dravelsundctl --com; 0: the only one
    QString topicPrefix = QStringLiteral("dravelsund");
    QString discoveryPrefix = QStringLiteral("homeassistant");
    int qos = 1;                // of the subscriptions and of every publish; 0 lowers it
    QString file;               // where this was read from, for the lines that ask to mend it

    MqttPlace place() const { return {topicPrefix, discoveryPrefix, board}; }
    QString topic(const QString &name) const { return place().topic(name); }
};

// $XDG_CONFIG_HOME/Dravelsund/mqtt.conf.
QString defaultMqttConfigPath();

// The file at `path`, or why it cannot be used (the key and what is wrong);
// a missing file is all defaults. Keys it does not know are named in
// `unknown`: a misspelt key would otherwise be silently left out.
std::optional<MqttConfig> readMqttConfig(const QString &path, QString *why, QStringList *unknown);

// A password file's first line, where only its user can read it: a regular
// file owned by the user, with no permission for the group or others.
std::optional<QString> readPasswordFile(const QString &path, QString *why);

// Whether `board` can be a board's ID: 1 to 64 of A-Z, a-z, 0-9, _ and -,
// as Home Assistant's object IDs are, which hold it.
bool isBoardName(const QString &board);

// Why `prefix` cannot lead topics (a wildcard, an empty level at either
// end), or empty.
QString topicPrefixProblem(const QString &prefix);

// The host name as a board's ID: up to its first dot, each character that
// Home Assistant's IDs cannot hold as '_'.
QString boardFromHostName(const QString &hostName);
