// SPDX-License-Identifier: MIT
#include "MqttConfig.h"

#include "ScriptInterface.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>
#include <QtCore/QSysInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QStringList knownKeys = {
    QStringLiteral("host"), QStringLiteral("port"), QStringLiteral("username"), QStringLiteral("password_file"),
    QStringLiteral("tls_ca"), QStringLiteral("board"), QStringLiteral("com"), QStringLiteral("topic_prefix"),
    QStringLiteral("discovery_prefix"), QStringLiteral("qos"),
};

// QSettings reads "a,b" as a list.
QString text(const QSettings &settings, const QString &key)
{
    const QVariant value = settings.value(key);
    return value.typeId() == QMetaType::QStringList ? value.toStringList().join(u',') : value.toString();
}

} // namespace

bool isBoardName(const QString &board)
{
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    return form.match(board).hasMatch();
}

QString topicPrefixProblem(const QString &prefix)
{
    if (prefix.isEmpty())
        return QStringLiteral("is empty");
    if (prefix.contains(u'+') || prefix.contains(u'#') || prefix.contains(QChar(0)))
        return QStringLiteral("holds a wildcard (+ or #) or a NUL");
    if (prefix.startsWith(u'/') || prefix.endsWith(u'/'))
        return QStringLiteral("begins or ends with /");
    if (prefix.toUtf8().size() > 1024)
        return QStringLiteral("is longer than 1,024 bytes");
    return {};
}

QString MqttPlace::deviceConfig() const
{
    return discoveryPrefix + QStringLiteral("/device/") + board + QStringLiteral("/config");
}

QStringList MqttPlace::entityConfigs() const
{
    QStringList topics;
    for (const char *relay : {"re1", "re2", "re3"})
        topics << discoveryPrefix + QStringLiteral("/switch/") + board + u'_' + QLatin1String(relay) + QStringLiteral("/config");
    return topics << discoveryPrefix + QStringLiteral("/sensor/") + board + QStringLiteral("_status/config");
}

QStringList MqttPlace::retainedTopics() const
{
    QStringList topics = QStringList {deviceConfig()} + entityConfigs();
    for (const char *name : {"availability", "Re1/state", "Re2/state", "Re3/state", "status", "com"})
        topics << topic(QLatin1String(name));
    return topics << markTopic();
}

QString defaultMqttConfigPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Dravelsund/mqtt.conf");
}

QString boardFromHostName(const QString &hostName)
{
    QString board = hostName.section(u'.', 0, 0).left(64);
    for (QChar &c : board) {
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'_' && c != u'-')
            c = u'_';
    }
    return board.isEmpty() ? QStringLiteral("dravelsund") : board;
}

std::optional<MqttConfig> readMqttConfig(const QString &path, QString *why, QStringList *unknown)
{
    MqttConfig config;
    config.board = boardFromHostName(QSysInfo::machineHostName());
    const QFileInfo file(path);
    config.file = file.absoluteFilePath();
    if (!file.exists())
        return config;
    // A FIFO in its place would block the start.
    if (!file.isFile()) {
        *why = QStringLiteral("%1 is not a regular file").arg(path);
        return std::nullopt;
    }
    if (!file.isReadable()) {
        *why = QStringLiteral("%1 cannot be read").arg(path);
        return std::nullopt;
    }
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        *why = QStringLiteral("%1 is no INI file").arg(path);
        return std::nullopt;
    }
    for (const QString &key : settings.allKeys()) {
        if (!key.startsWith(QLatin1String("mqtt/")) || !knownKeys.contains(key.mid(5)))
            *unknown << key;
    }
    settings.beginGroup(QStringLiteral("mqtt"));
    const auto bad = [&](const QString &key, const QString &problem) {
        *why = QStringLiteral("%1: %2 %3").arg(path, key, problem);
        return std::nullopt;
    };
    // Files named in the configuration are found beside it.
    const auto fileName = [&](const QString &key) {
        const QString name = text(settings, key);
        return name.isEmpty() ? name : QDir(file.absolutePath()).absoluteFilePath(name);
    };

    config.host = text(settings, QStringLiteral("host"));
    if (config.host.isEmpty())
        config.host = QStringLiteral("localhost");
    config.tlsCa = fileName(QStringLiteral("tls_ca"));
    if (!config.tlsCa.isEmpty()) {
        config.port = 8883;
        if (!QFileInfo(config.tlsCa).isFile() || !QFileInfo(config.tlsCa).isReadable())
            return bad(QStringLiteral("tls_ca"), QStringLiteral("names no file that can be read: ") + config.tlsCa);
    }
    if (settings.contains(QStringLiteral("port"))) {
        bool number = false;
        config.port = text(settings, QStringLiteral("port")).toInt(&number);
        if (!number || config.port < 1 || config.port > 65535)
            return bad(QStringLiteral("port"), QStringLiteral("is no port number (1 to 65535)"));
    }
    config.username = text(settings, QStringLiteral("username"));
    const QString passwordFile = fileName(QStringLiteral("password_file"));
    if (!passwordFile.isEmpty()) {
        if (config.username.isEmpty())
            return bad(QStringLiteral("password_file"), QStringLiteral("needs a username"));
        QString problem;
        const std::optional<QString> password = readPasswordFile(passwordFile, &problem);
        if (!password)
            return bad(QStringLiteral("password_file"), problem);
        config.password = *password;
    }
    if (settings.contains(QStringLiteral("board"))) {
        config.board = text(settings, QStringLiteral("board"));
        if (!isBoardName(config.board))
            return bad(QStringLiteral("board"),
                       QStringLiteral("must be 1 to 64 of the letters A to Z and a to z, digits, _ and -, "
                                      "as Home Assistant's IDs are"));
    }
    if (settings.contains(QStringLiteral("com"))) {
        config.com = ScriptInterface::comNumber(text(settings, QStringLiteral("com")));
        if (!config.com)
            return bad(QStringLiteral("com"), QStringLiteral("is neither COM1 nor COM2"));
    }
    if (settings.contains(QStringLiteral("qos"))) {
        // QoS 2 would add a round trip to every message for nothing: in a
        // clean session no message is sent twice.
        const QString qos = text(settings, QStringLiteral("qos"));
        if (qos != QLatin1String("0") && qos != QLatin1String("1"))
            return bad(QStringLiteral("qos"), QStringLiteral("must be 0 or 1"));
        config.qos = qos.toInt();
    }
    for (const auto &[key, prefix] : {std::pair {QStringLiteral("topic_prefix"), &config.topicPrefix},
                                      std::pair {QStringLiteral("discovery_prefix"), &config.discoveryPrefix}}) {
        if (!settings.contains(key))
            continue;
        *prefix = text(settings, key);
        if (const QString problem = topicPrefixProblem(*prefix); !problem.isEmpty())
            return bad(key, problem);
    }
    return config;
}

std::optional<QString> readPasswordFile(const QString &path, QString *why)
{
    // Nothing but a regular file is opened: an open of a serial port (a slip
    // of the pen, password_file = /dev/ttyUSB0) would raise its DTR and RTS.
    const QByteArray name = QFile::encodeName(path);
    struct stat named {};
    if (::stat(name.constData(), &named) == 0 && !S_ISREG(named.st_mode)) {
        *why = QStringLiteral("%1 is not a regular file").arg(path);
        return std::nullopt;
    }
    // Checked again on the file that was opened, so that it cannot be
    // swapped between the check and the read.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *why = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    struct stat st {};
    QByteArray bytes(4096, Qt::Uninitialized);
    ssize_t n = -1;
    if (::fstat(fd, &st) != 0)
        *why = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    else if (!S_ISREG(st.st_mode))
        *why = QStringLiteral("%1 is not a regular file").arg(path);
    else if (st.st_uid != ::geteuid())
        *why = QStringLiteral("%1 belongs to another user; it must be yours, readable by you only (chmod 600)").arg(path);
    else if (st.st_mode & (S_IRWXG | S_IRWXO))
        *why = QStringLiteral("%1 can be read or written by others (mode %2); it must be readable by you only "
                              "(chmod 600)").arg(path).arg(st.st_mode & 0777, 3, 8, QLatin1Char('0'));
    else if ((n = ::read(fd, bytes.data(), size_t(bytes.size()))) < 0)
        *why = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    ::close(fd);
    if (n < 0)
        return std::nullopt;
    bytes.truncate(n);
    const QByteArray line = bytes.left(bytes.indexOf('\n') < 0 ? bytes.size() : bytes.indexOf('\n'));
    const QString password = QString::fromUtf8(line.endsWith('\r') ? line.chopped(1) : line);
    if (password.isEmpty()) {
        *why = QStringLiteral("%1 holds no password").arg(path);
        return std::nullopt;
    }
    return password;
}
