// SPDX-License-Identifier: MIT
#pragma once

#include <QtCore/QString>

#include <optional>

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

    // The topics under <topic_prefix>/<board>/.
    QString topic(const QString &name) const { return topicPrefix + u'/' + board + u'/' + name; }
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

// The host name as a board's ID: up to its first dot, each character that
// Home Assistant's IDs cannot hold as '_'.
QString boardFromHostName(const QString &hostName);
