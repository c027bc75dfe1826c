// SPDX-License-Identifier: MIT
#include "MqttState.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUuid>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Far more than the five short values it holds: a larger file is none of ours.
constexpr qsizetype longestFile = 4096;

QString errnoWords(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QString mqttStatePath(const QString &configFile)
{
    // Qt 6.4 knows no state location of its own: the XDG base directories'
    // rule, where a relative path is to be ignored.
    QString home = qEnvironmentVariable("XDG_STATE_HOME");
    if (!QDir::isAbsolutePath(home))
        home = QDir::homePath() + QStringLiteral("/.local/state");
    const QByteArray hash = QCryptographicHash::hash(configFile.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return home + QStringLiteral("/Dravelsund/mqtt-") + QString::fromLatin1(hash) + QStringLiteral(".json");
}

std::optional<MqttState> readMqttState(const QString &path, const QString &configFile, QString *why)
{
    why->clear();
    // Nothing but a regular file is opened, and never through a link: an
    // open of a serial port would raise its DTR and RTS.
    const QByteArray name = QFile::encodeName(path);
    struct stat named {};
    if (::lstat(name.constData(), &named) != 0) {
        if (errno != ENOENT)
            *why = errnoWords(errno);
        return std::nullopt;
    }
    if (!S_ISREG(named.st_mode)) {
        *why = QStringLiteral("it is not a regular file");
        return std::nullopt;
    }
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *why = errnoWords(errno);
        return std::nullopt;
    }
    // Checked again on the file opened, which cannot be swapped meanwhile.
    struct stat st {};
    QByteArray bytes(longestFile + 1, Qt::Uninitialized);
    ssize_t n = -1;
    if (::fstat(fd, &st) != 0)
        *why = errnoWords(errno);
    else if (!S_ISREG(st.st_mode))
        *why = QStringLiteral("it is not a regular file");
    else if (st.st_uid != ::geteuid())
        *why = QStringLiteral("it belongs to another user");
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        *why = QStringLiteral("others may write it");
    else if ((n = ::read(fd, bytes.data(), size_t(bytes.size()))) < 0)
        *why = errnoWords(errno);
    else if (n > longestFile)
        *why = QStringLiteral("it is larger than %1 bytes").arg(longestFile);
    ::close(fd);
    if (!why->isEmpty())
        return std::nullopt;
    bytes.truncate(n);

    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    const auto text = [&](const char *key) { return object.value(QLatin1String(key)).toString(); };
    MqttState state {{text("topic_prefix"), text("discovery_prefix"), text("board")}, text("id")};
    if (object.isEmpty())
        *why = QStringLiteral("it is no JSON object");
    else if (text("config") != configFile)
        *why = QStringLiteral("it names another configuration file");
    else if (!isBoardName(state.place.board))
        *why = QStringLiteral("its board is no board's ID");
    else if (const QString problem = topicPrefixProblem(state.place.topicPrefix); !problem.isEmpty())
        *why = QStringLiteral("its topic_prefix ") + problem;
    else if (const QString problem = topicPrefixProblem(state.place.discoveryPrefix); !problem.isEmpty())
        *why = QStringLiteral("its discovery_prefix ") + problem;
    else if (QUuid::fromString(state.id).isNull())
        *why = QStringLiteral("its id is no UUID");
    if (!why->isEmpty())
        return std::nullopt;
    return state;
}

QString writeMqttState(const QString &path, const QString &configFile, const MqttState &state)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return QStringLiteral("%1 cannot be made").arg(folder);
    const QByteArray bytes = QJsonDocument(QJsonObject {
        {QStringLiteral("config"), configFile},
        {QStringLiteral("board"), state.place.board},
        {QStringLiteral("topic_prefix"), state.place.topicPrefix},
        {QStringLiteral("discovery_prefix"), state.place.discoveryPrefix},
        {QStringLiteral("id"), state.id},
    }).toJson();
    // A new file of the user's only (mkstemp makes it 0600), renamed over
    // the old one: a reader finds either whole, and a link in its place is
    // replaced, not followed.
    QByteArray temporary = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return errnoWords(errno);
    QString why;
    const ssize_t written = ::write(fd, bytes.constData(), size_t(bytes.size()));
    if (written != ssize_t(bytes.size()))
        why = written < 0 ? errnoWords(errno) : QStringLiteral("the disk is full");
    else if (::fsync(fd) != 0)
        why = errnoWords(errno);
    if (::close(fd) != 0 && why.isEmpty())
        why = errnoWords(errno);
    if (why.isEmpty() && ::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0)
        why = errnoWords(errno);
    if (!why.isEmpty())
        ::unlink(temporary.constData());
    return why;
}
