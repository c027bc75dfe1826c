// SPDX-License-Identifier: MIT
#pragma once

#include "MqttConfig.h"

#include <QtCore/QString>

#include <optional>

// What a bridge keeps between its runs, one file per configuration file:
// where it last published, so that a changed board (or prefix) has its old
// topics removed at the next start; and the ID that marks its topics there,
// so that it never removes those another bridge publishes now.
struct MqttState
{
    MqttPlace place;
    QString id;  // a UUID, made at the first run

    friend bool operator==(const MqttState &, const MqttState &) = default;
};

// $XDG_STATE_HOME/Dravelsund/mqtt-<hash of the configuration file's path>.json.
QString mqttStatePath(const QString &configFile);

// The state kept for `configFile` at `path`; none where there is no file
// (`why` empty), or where it cannot be trusted (`why` says why). It is read
// as data another could have written: a regular file of the user's only,
// never through a link, and each value checked as the configuration's are.
std::optional<MqttState> readMqttState(const QString &path, const QString &configFile, QString *why);

// Writes it whole or not at all (a file beside it, renamed over it); gives
// why it could not, or empty.
QString writeMqttState(const QString &path, const QString &configFile, const MqttState &state);
