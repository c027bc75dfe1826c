// SPDX-License-Identifier: MIT
#include "WindowLink.h"

#include "Journal.h"

#include "ScriptInterface.h"
#include "ScriptPipe_win.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QWinEventNotifier>

#include <memory>
#include <optional>
#include <windows.h>

// The client's side of the window's named pipe (ScriptPipe_win.h): a request
// and its reply on a connection of its own, waited for with a timeout.

namespace {

using namespace ScriptInterface;
using namespace ScriptPipe;

constexpr DWORD replyTimeout = WindowLink::replyTimeout;

// One connection to a window's pipe.
class Pipe
{
public:
    Pipe() { m_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Pipe()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(m_handle);
        if (m_event)
            ::CloseHandle(m_event);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;

    // Connects; a pipe that another user made is no window. Where every
    // instance is busy, the owner cannot be told: a name being looked at is
    // then passed over at once, and only one found before, whose owner was
    // checked, is waited for.
    WindowLink::Result open(const QString &name, QString *message, bool found = true)
    {
        const ULONGLONG deadline = ::GetTickCount64() + replyTimeout;
        for (;;) {
            m_handle = ::CreateFileW(reinterpret_cast<const wchar_t *>(name.utf16()), GENERIC_READ | GENERIC_WRITE, 0,
                                     nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
            if (m_handle != INVALID_HANDLE_VALUE)
                break;
            const DWORD error = ::GetLastError();
            const ULONGLONG now = ::GetTickCount64();
            if (error == ERROR_PIPE_BUSY && found && now < deadline) {
                ::WaitNamedPipeW(reinterpret_cast<const wchar_t *>(name.utf16()), DWORD(deadline - now));
                continue;
            }
            // Its instances all taken while it is stopped or busy: it is there
            // (its owner was checked), and does not answer.
            if (error == ERROR_PIPE_BUSY && found) {
                m_timedOut = true;
                if (message)
                    *message = QCoreApplication::translate("WindowLink", "the window did not answer in %1 s")
                                   .arg(replyTimeout / 1000);
                return WindowLink::Failed;
            }
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PIPE_BUSY)
                return WindowLink::NotRunning;
            return failed(error, message);
        }
        if (!ownedBy(m_handle, m_sid))
            return WindowLink::NotRunning;
        return m_event ? WindowLink::Done : failed(ERROR_NOT_ENOUGH_MEMORY, message);
    }

    // The whole line, or why not.
    WindowLink::Result send(const QByteArray &line, QString *message)
    {
        const QByteArray data = line + '\n';
        OVERLAPPED overlapped {};
        overlapped.hEvent = m_event;
        DWORD put = 0;
        if (!::WriteFile(m_handle, data.constData(), DWORD(data.size()), nullptr, &overlapped)
            && ::GetLastError() != ERROR_IO_PENDING)
            return failed(::GetLastError(), message);
        if (const WindowLink::Result r = finish(overlapped, put, replyTimeout, message); r != WindowLink::Done)
            return r;
        return put == DWORD(data.size()) ? WindowLink::Done : failed(ERROR_WRITE_FAULT, message);
    }

    // The next line as a JSON object, or why there is none.
    WindowLink::Result receive(QJsonObject *object, DWORD timeout, QString *message)
    {
        for (;;) {
            if (const qsizetype newline = m_received.indexOf('\n'); newline >= 0) {
                const QJsonDocument document = QJsonDocument::fromJson(m_received.left(newline));
                m_received.remove(0, newline + 1);
                if (!document.isObject()) {
                    if (message)
                        *message = QCoreApplication::translate("WindowLink",
                                                               "the window answered with no line of JSON");
                    return WindowLink::Failed;
                }
                *object = document.object();
                return WindowLink::Done;
            }
            if (m_received.size() > longestReply) {
                if (message)
                    *message = QCoreApplication::translate("WindowLink", "the window's answer is too long");
                return WindowLink::Failed;
            }
            char buffer[4096];
            OVERLAPPED overlapped {};
            overlapped.hEvent = m_event;
            DWORD got = 0;
            if (!::ReadFile(m_handle, buffer, sizeof buffer, nullptr, &overlapped) && ::GetLastError() != ERROR_IO_PENDING)
                return failed(::GetLastError(), message);
            if (const WindowLink::Result r = finish(overlapped, got, timeout, message); r != WindowLink::Done)
                return r;
            m_received.append(buffer, got);
        }
    }

    // A request's reply; the changes a watching connection is sent are passed over.
    WindowLink::Result ask(const QJsonObject &request, QJsonObject *reply, QString *message)
    {
        if (const WindowLink::Result r = send(QJsonDocument(request).toJson(QJsonDocument::Compact), message);
            r != WindowLink::Done)
            return r;
        do {
            if (const WindowLink::Result r = receive(reply, replyTimeout, message); r != WindowLink::Done)
                return r;
        } while (reply->contains(QLatin1String("changed")));
        return resultOf(*reply, message);
    }

    static WindowLink::Result resultOf(const QJsonObject &reply, QString *message)
    {
        if (!reply.contains(QLatin1String("error")))
            return WindowLink::Done;
        if (message)
            *message = reply.value(QLatin1String("message")).toString();
        return WindowLink::resultOf(reply.value(QLatin1String("error")).toString());
    }

    // Whether the last failure was a wait that ran out.
    bool timedOut() const { return m_timedOut; }

    HANDLE handle() const { return m_handle; }

    // The window's process.
    qint64 serverPid() const
    {
        ULONG pid = 0;
        return ::GetNamedPipeServerProcessId(m_handle, &pid) ? qint64(pid) : 0;
    }

private:
    // The end of an overlapped request, waited for `timeout` ms at most.
    WindowLink::Result finish(OVERLAPPED &overlapped, DWORD &transferred, DWORD timeout, QString *message)
    {
        if (::WaitForSingleObject(m_event, timeout) != WAIT_OBJECT_0) {
            m_timedOut = true;
            ::CancelIoEx(m_handle, &overlapped);
            ::GetOverlappedResult(m_handle, &overlapped, &transferred, TRUE);
            if (message)
                *message = QCoreApplication::translate("WindowLink", "the window did not answer in %1 s")
                               .arg(timeout / 1000);
            return WindowLink::Failed;
        }
        if (!::GetOverlappedResult(m_handle, &overlapped, &transferred, FALSE))
            return failed(::GetLastError(), message);
        return WindowLink::Done;
    }

    // The window closed the pipe: it has gone (or ended the connection, and
    // then it said why first).
    static WindowLink::Result failed(DWORD error, QString *message)
    {
        if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA)
            return WindowLink::NotRunning;
        if (message)
            *message = systemWords(int(error));
        return WindowLink::Failed;
    }

    HANDLE m_handle = INVALID_HANDLE_VALUE;
    HANDLE m_event = nullptr;
    QByteArray m_received;
    bool m_timedOut = false;
    const QString m_sid = userSid();
};

QJsonValue jsonOf(const QVariant &argument)
{
    if (argument.metaType() == QMetaType::fromType<QMap<QString, bool>>()) {
        QJsonObject relays;
        const auto map = argument.value<QMap<QString, bool>>();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            relays.insert(it.key(), it.value());
        return relays;
    }
    if (argument.metaType() == QMetaType::fromType<QMap<QString, QString>>()) {
        QJsonObject settings;
        const auto map = argument.value<QMap<QString, QString>>();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            settings.insert(it.key(), it.value());
        return settings;
    }
    return QJsonValue::fromVariant(argument);
}

// A request, for the window on COMn only where `com` is given, and carried
// out only where the window reads it by `deadline` where one is given.
QJsonObject requestOf(const QString &method, const QVariantList &arguments = {}, int com = 0, quint64 deadline = 0)
{
    QJsonArray args;
    for (const QVariant &argument : arguments)
        args.append(jsonOf(argument));
    QJsonObject request {{QStringLiteral("method"), method}, {QStringLiteral("args"), args}};
    if (com)
        request.insert(QStringLiteral("com"), QStringLiteral("COM%1").arg(com));
    if (deadline)
        request.insert(QStringLiteral("deadline"), double(deadline));
    return request;
}

} // namespace

QList<WindowLink> WindowLink::windows(Result *result, QString *message)
{
    QList<WindowLink> found;
    *result = Done;
    const QString sid = userSid();
    if (sid.isEmpty()) {
        *result = Failed;
        *message = systemWords(int(::GetLastError()));
        return found;
    }
    for (const QString &name : publishedNames(sid)) {
        // A name another user made first is passed over, and so is one too
        // busy to tell whose it is.
        Pipe pipe;
        if (pipe.open(name, nullptr, false) == Done) {
            WindowLink window;
            window.m_address = name;
            window.m_pid = pipe.serverPid();
            found << window;
        }
    }
    return found;
}

QString WindowLink::howToStart()
{
    return QCoreApplication::translate("WindowLink", "Start it from the Start menu (Dravelsund interfejs).");
}

qint64 WindowLink::pid() const
{
    if (m_pid < 0) {
        Pipe pipe;
        m_pid = pipe.open(m_address, nullptr) == Done ? pipe.serverPid() : 0;
    }
    return m_pid;
}

QVariantMap WindowLink::properties(Result *result, QString *message) const
{
    Pipe pipe;
    QJsonObject reply;
    Result r = pipe.open(m_address, message);
    if (r == Done)
        r = pipe.ask(requestOf(QStringLiteral("GetAll")), &reply, message);
    if (result)
        *result = r;
    return r == Done ? reply.value(QLatin1String("properties")).toObject().toVariantMap() : QVariantMap();
}

WindowLink::Result WindowLink::call(const QString &method, const QVariantList &arguments, QString *message) const
{
    Pipe pipe;
    QJsonObject reply;
    Result r = pipe.open(m_address, message);
    // A window that is stopped or busy reads the request whenever it reads
    // again, from a pipe whose client has gone.
    if (r == Done)
        r = pipe.ask(requestOf(method, arguments, m_com, monotonicMicroseconds() + takenWithin * 1000ULL), &reply,
                     message);
    if (r == Failed && pipe.timedOut() && message)
        *message = unanswered();
    // dravelsundctl's requests are well formed: one the window cannot read
    // is one it does not know, being older.
    if (reply.value(QLatin1String("error")).toString() == QLatin1String(badRequest) && message)
        *message = olderWindow(method);
    return r;
}

namespace {

// A hold by a connection of this process's own, the holder as the window
// knows it: kept open, and read from so that the window's end is seen.
class Held : public QObject
{
public:
    explicit Held(const std::function<void()> &gone)
        : m_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
        , m_told(gone)
    {
        m_end.hEvent = m_event;
        if (m_event) {
            m_notifier = std::make_unique<QWinEventNotifier>(m_event);
            connect(m_notifier.get(), &QWinEventNotifier::activated, this, &Held::ended);
        }
    }

    ~Held() override
    {
        if (m_notifier)
            m_notifier->setEnabled(false);
        if (m_reading) {
            DWORD ignored = 0;
            ::CancelIoEx(pipe.handle(), &m_end);
            ::GetOverlappedResult(pipe.handle(), &m_end, &ignored, TRUE);
        }
        // Waited for, so that the relays are off once this process ends.
        QJsonObject reply;
        if (!m_gone)
            pipe.ask(requestOf(QStringLiteral("Release")), &reply, nullptr);
        m_notifier.reset();
        if (m_event)
            ::CloseHandle(m_event);
    }

    // Follows the connection to its end.
    void follow()
    {
        if (!m_notifier)
            return;
        m_reading = ::ReadFile(pipe.handle(), &m_byte, 1, nullptr, &m_end) || ::GetLastError() == ERROR_IO_PENDING;
        if (!m_reading)
            QMetaObject::invokeMethod(this, &Held::ended, Qt::QueuedConnection);
    }

    Pipe pipe;

private:
    // The window sends a holder nothing unasked: whatever ends the read is its end.
    void ended()
    {
        m_notifier->setEnabled(false);
        m_reading = false;
        m_gone = true;
        m_told();
    }

    HANDLE m_event;
    std::function<void()> m_told;
    OVERLAPPED m_end {};
    std::unique_ptr<QWinEventNotifier> m_notifier;
    char m_byte = 0;
    bool m_reading = false;
    bool m_gone = false;
};

} // namespace

std::unique_ptr<QObject> WindowLink::hold(const QStringList &relays, const std::function<void()> &gone,
                                          Result *result, QString *message) const
{
    auto held = std::make_unique<Held>(gone);
    QJsonObject reply;
    *result = held->pipe.open(m_address, message);
    if (*result == Done)
        *result = held->pipe.ask(requestOf(QStringLiteral("Hold"), {relays}, m_com,
                                           monotonicMicroseconds() + takenWithin * 1000ULL),
                                 &reply, message);
    if (*result == Failed && held->pipe.timedOut() && message)
        *message = unanswered();
    if (reply.value(QLatin1String("error")).toString() == QLatin1String(badRequest) && message)
        *message = olderWindow(QStringLiteral("Hold"));
    // One that failed may have switched some on (a line that failed): released too.
    if (*result != Done)
        return nullptr;
    held->follow();
    return held;
}

bool WindowLink::watch(const std::function<void(const QVariantMap &)> &told) const
{
    // Changes are asked for before the state, on the same connection: a
    // change passed over while the state is awaited is in the state.
    Pipe pipe;
    QJsonObject line;
    if (pipe.open(m_address, nullptr) != Done || pipe.ask(requestOf(QStringLiteral("Watch")), &line, nullptr) != Done
        || pipe.ask(requestOf(QStringLiteral("GetAll")), &line, nullptr) != Done)
        return false;
    QVariantMap state = line.value(QLatin1String("properties")).toObject().toVariantMap();
    told(state);
    // Until the window closes the pipe.
    while (pipe.receive(&line, INFINITE, nullptr) == Done) {
        if (!line.contains(QLatin1String("changed")))
            continue;
        QVariantMap now = state;
        now.insert(line.value(QLatin1String("changed")).toObject().toVariantMap());
        if (now != state) {
            state = now;
            told(state);
        }
    }
    return false;
}
