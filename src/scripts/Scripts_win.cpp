// SPDX-License-Identifier: MIT
#include "Scripts.h"

#include "Journal.h"
#include "Relays.h"
#include "ScriptInterface.h"
#include "ScriptPipe_win.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QWinEventNotifier>

#include <cmath>
#include <functional>
#include <memory>
#include <windows.h>
#include <sddl.h>

// The window's named pipe (ScriptPipe_win.h says why it is as it is). The
// window waits for clients and for each one's reads and writes through
// QWinEventNotifier in its own event loop: no thread of its own, and no
// wake-up while nobody is connected.

namespace {

using namespace ScriptInterface;
using namespace ScriptPipe;

constexpr DWORD instancesAtOnce = 16;  // clients connected at once, and the one waiting
constexpr DWORD outBuffer = 64 * 1024;

QByteArray lineOf(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QByteArray errorLine(const char *name, const QString &message)
{
    return lineOf({{QStringLiteral("error"), QLatin1String(name)}, {QStringLiteral("message"), message}});
}

// One instance of the pipe: first waiting for a client, then that client's.
class Connection : public QObject
{
public:
    std::function<void(Connection *)> connected;
    std::function<void(Connection *, const QByteArray &)> requested;
    std::function<void(Connection *)> ended;  // before the instance is closed
    bool watching = false;
    const QString holder;  // who holds relays, as the relays know this client

    Connection(HANDLE pipe, const QString &holder)
        : holder(holder)
        , m_pipe(pipe)
    {
        for (Operation *op : {&m_read, &m_write}) {
            op->overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (op->overlapped.hEvent)
                op->notifier = std::make_unique<QWinEventNotifier>(op->overlapped.hEvent);
        }
        if (m_read.notifier)
            connect(m_read.notifier.get(), &QWinEventNotifier::activated, this, &Connection::readDone);
        if (m_write.notifier)
            connect(m_write.notifier.get(), &QWinEventNotifier::activated, this, &Connection::writeDone);
        m_idle.setSingleShot(true);
        m_idle.setInterval(idleLimit);
        connect(&m_idle, &QTimer::timeout, this, &Connection::end);
    }

    ~Connection() override
    {
        close();
        for (Operation *op : {&m_read, &m_write}) {
            op->notifier.reset();  // its wait goes before its event
            if (op->overlapped.hEvent)
                ::CloseHandle(op->overlapped.hEvent);
        }
    }

    bool isOpen() const { return m_pipe != INVALID_HANDLE_VALUE; }

    // Waits for a client; false where this instance cannot.
    bool listen()
    {
        if (!m_read.notifier || !m_write.notifier)
            return false;
        m_read.busy = true;
        if (::ConnectNamedPipe(m_pipe, &m_read.overlapped))
            return true;  // done; the event says so
        switch (::GetLastError()) {
        case ERROR_IO_PENDING:
            return true;
        case ERROR_PIPE_CONNECTED:  // came between the instance and the wait
            m_read.busy = false;
            QMetaObject::invokeMethod(this, &Connection::begin, Qt::QueuedConnection);
            return true;
        case ERROR_NO_DATA:  // came and went: the instance waits again
            m_read.busy = false;
            ::DisconnectNamedPipe(m_pipe);
            return listen();
        default:
            m_read.busy = false;
            return false;
        }
    }

    // One line to the client, in turn.
    void send(const QByteArray &line)
    {
        if (!isOpen() || m_closing)
            return;
        m_unsent += line;
        m_unsent += '\n';
        // A client that reads nothing must not make the window hoard.
        if (m_unsent.size() + m_writing.size() > unsentLimit)
            return end();
        if (!m_write.busy)
            startWrite();
    }

    // The last line: the connection is closed once it is written.
    void sendLast(const QByteArray &line)
    {
        send(line);
        if (!isOpen())
            return;
        m_closing = true;
        m_idle.start();  // however slowly the client reads
        if (m_read.busy)
            ::CancelIoEx(m_pipe, &m_read.overlapped);
        if (!m_write.busy)
            end();
    }

    void stopIdling() { m_idle.stop(); }

    // A client that holds relays is let be for as long as it stays: its end
    // is what releases them.
    void setHolding(bool holding)
    {
        m_holding = holding;
        if (holding)
            m_idle.stop();
        else if (!watching)
            m_idle.start();
    }

    // The end of this client, once; later events find the instance closed.
    void end()
    {
        if (!isOpen())
            return;
        if (ended)
            ended(this);  // another instance keeps the name before this one goes
        close();
        deleteLater();
    }

private:
    struct Operation
    {
        OVERLAPPED overlapped {};
        std::unique_ptr<QWinEventNotifier> notifier;
        bool busy = false;
    };

    void close()
    {
        if (!isOpen())
            return;
        m_idle.stop();
        // No wait on the events is left when the cancelled operations set
        // them: a wait that fires while its notifier goes would run on in
        // the system's thread pool after it (Wine's, at least).
        for (Operation *op : {&m_read, &m_write}) {
            if (op->notifier)
                op->notifier->setEnabled(false);
        }
        ::CancelIoEx(m_pipe, nullptr);
        DWORD ignored = 0;
        for (Operation *op : {&m_read, &m_write}) {
            if (op->busy)
                ::GetOverlappedResult(m_pipe, &op->overlapped, &ignored, TRUE);  // the buffers stay until then
            op->busy = false;
        }
        ::CloseHandle(m_pipe);
        m_pipe = INVALID_HANDLE_VALUE;
    }

    void begin()
    {
        if (!isOpen())
            return;
        m_connected = true;
        m_idle.start();
        if (connected)
            connected(this);
        if (isOpen())
            startRead();
    }

    void startRead()
    {
        m_read.busy = true;
        if (!::ReadFile(m_pipe, m_buffer, sizeof m_buffer, nullptr, &m_read.overlapped)
            && ::GetLastError() != ERROR_IO_PENDING) {
            m_read.busy = false;
            end();  // the client has gone
        }
    }

    void readDone()
    {
        ::ResetEvent(m_read.overlapped.hEvent);
        if (!isOpen() || !m_read.busy)
            return;
        DWORD got = 0;
        const bool done = ::GetOverlappedResult(m_pipe, &m_read.overlapped, &got, FALSE);
        m_read.busy = false;
        if (!m_connected) {
            if (done)
                begin();
            else
                end();
            return;
        }
        if (m_closing)
            return;
        if (!done)
            return end();
        m_received.append(m_buffer, got);
        const QPointer<Connection> alive(this);
        qsizetype start = 0;
        for (qsizetype newline; (newline = m_received.indexOf('\n', start)) >= 0; start = newline + 1) {
            QByteArray line = m_received.mid(start, newline - start);
            if (line.endsWith('\r'))
                line.chop(1);
            if (line.size() > longestRequest)
                return sendLast(errorLine(badRequest, tooLong()));
            if (!watching && !m_holding)
                m_idle.start();
            requested(this, line);
            if (!alive || !isOpen() || m_closing)
                return;
        }
        m_received.remove(0, start);
        if (m_received.size() > longestRequest)
            return sendLast(errorLine(badRequest, tooLong()));
        startRead();
    }

    void startWrite()
    {
        m_writing = std::move(m_unsent);
        m_unsent.clear();
        m_write.busy = true;
        if (!::WriteFile(m_pipe, m_writing.constData(), DWORD(m_writing.size()), nullptr, &m_write.overlapped)
            && ::GetLastError() != ERROR_IO_PENDING) {
            m_write.busy = false;
            end();
        }
    }

    void writeDone()
    {
        ::ResetEvent(m_write.overlapped.hEvent);
        if (!isOpen() || !m_write.busy)
            return;
        DWORD put = 0;
        const bool done = ::GetOverlappedResult(m_pipe, &m_write.overlapped, &put, FALSE);
        m_write.busy = false;
        if (!done)
            return end();
        m_unsent.prepend(m_writing.mid(put));  // a pipe takes all; whatever it did not goes first
        m_writing.clear();
        if (!m_unsent.isEmpty())
            startWrite();
        else if (m_closing)
            end();
    }

    static QString tooLong()
    {
        return QStringLiteral("zahtev je duži od %1 bajtova").arg(longestRequest);
    }

    HANDLE m_pipe;
    Operation m_read, m_write;
    char m_buffer[4096];
    QByteArray m_received, m_writing, m_unsent;
    bool m_connected = false;
    bool m_closing = false;
    bool m_holding = false;
    QTimer m_idle;
};

} // namespace

struct Scripts::Link
{
    Relays *relays;
    QString name;  // the pipe's, or empty where the window has none
    PSECURITY_DESCRIPTOR security = nullptr;
    QList<Connection *> connections;  // the one waiting among them
    Connection *waiting = nullptr;
    QVariantMap told;  // the properties as last told
    quint64 made = 0;  // connections made, each a holder of its own

    explicit Link(Relays *r)
        : relays(r)
    {
    }

    ~Link()
    {
        if (!name.isEmpty())
            withdraw(name);
        for (Connection *c : std::as_const(connections))
            delete c;  // clients see the pipe broken
        if (security)
            ::LocalFree(security);
    }

    QVariantMap properties() const { return ScriptRequest::properties(*relays); }

    HANDLE instance(bool first)
    {
        SECURITY_ATTRIBUTES attributes {sizeof attributes, security, FALSE};
        return ::CreateNamedPipeW(reinterpret_cast<const wchar_t *>(name.utf16()),
                                  PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                  instancesAtOnce, outBuffer, longestRequest, 0, &attributes);
    }

    // A new name, made this process's and published. Gives the system's
    // words where none can be had.
    QString start()
    {
        const QString sid = userSid();
        if (sid.isEmpty())
            return QStringLiteral("korisnik nije poznat");
        // Access for the user alone, who owns it.
        const QString sddl = QStringLiteral("O:%1D:P(A;;GA;;;%1)").arg(sid);
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<const wchar_t *>(sddl.utf16()),
                                                                  SDDL_REVISION_1, &security, nullptr))
            return systemWords(int(::GetLastError()));
        // A name taken already (by chance, one in 2^128) is tried anew.
        DWORD error = ERROR_PIPE_BUSY;
        for (int attempt = 0; attempt < 4; ++attempt) {
            name = newPipeName(sid);
            if (pipeExists(name))
                continue;
            const HANDLE pipe = instance(true);
            if (pipe != INVALID_HANDLE_VALUE && adopt(pipe)) {
                publish(name);
                return {};
            }
            error = ::GetLastError();
            if (error != ERROR_ACCESS_DENIED && error != ERROR_PIPE_BUSY)
                break;
        }
        name.clear();
        return systemWords(int(error));
    }

    // A new instance waits for a client: the name stays this window's.
    bool adopt(HANDLE pipe)
    {
        auto *c = new Connection(pipe, QStringLiteral("pipe-%1").arg(++made));
        connections << c;
        c->connected = [this](Connection *) {
            waiting = nullptr;
            listen();
        };
        c->requested = [this](Connection *from, const QByteArray &line) { request(from, line); };
        // However the client ends (dravelsundctl hold, killed), what it held goes.
        c->ended = [this](Connection *gone) {
            connections.removeOne(gone);
            if (waiting == gone)
                waiting = nullptr;
            ScriptRequest::release(*relays, gone->holder);
            listen();
        };
        if (!c->listen()) {
            connections.removeOne(c);
            delete c;
            return false;
        }
        waiting = c;
        return true;
    }

    // Another instance waits, unless one does or all are in use. One of
    // this window's is still open whenever this runs (the one just connected,
    // or the one ending), so the name has never been free.
    void listen()
    {
        if (waiting || name.isEmpty() || connections.size() >= qsizetype(instancesAtOnce))
            return;
        const HANDLE pipe = instance(false);
        if (pipe != INVALID_HANDLE_VALUE)
            adopt(pipe);
    }

    void changed()
    {
        QVariantMap changes;
        const QVariantMap now = properties();
        for (auto it = now.cbegin(); it != now.cend(); ++it) {
            if (told.value(it.key()) != it.value())
                changes.insert(it.key(), it.value());
        }
        if (changes.isEmpty())
            return;
        told = now;
        const QByteArray line = lineOf({{QStringLiteral("changed"), QJsonObject::fromVariantMap(changes)}});
        for (const QPointer<Connection> &c : QList<QPointer<Connection>>(connections.cbegin(), connections.cend())) {
            if (c && c->watching)
                c->send(line);
        }
    }

    // One request, checked as D-Bus checks its calls' types, then as every
    // road in checks it. "com", where given, is the COM it is meant for.
    void request(Connection *c, const QByteArray &line)
    {
        QJsonParseError parsed {};
        const QJsonDocument document = QJsonDocument::fromJson(line, &parsed);
        const QJsonObject object = document.object();
        const QString method = object.value(QLatin1String("method")).toString();
        const QJsonValue given = object.value(QLatin1String("args"));
        const QJsonArray args = given.toArray();
        const QJsonValue forCom = object.value(QLatin1String("com"));
        const QJsonValue deadline = object.value(QLatin1String("deadline"));
        const auto is = [&](const char *name, std::initializer_list<QJsonValue::Type> types) {
            if (method != QLatin1String(name) || args.size() != qsizetype(types.size()))
                return false;
            qsizetype i = 0;
            for (QJsonValue::Type type : types) {
                if (args.at(i++).type() != type)
                    return false;
            }
            return true;
        };
        const auto answer = [c](const ScriptRequest::Reply &reply) {
            c->send(reply.error ? errorLine(reply.error, reply.message) : QByteArray("{}"));
        };
        const qsizetype known = 1 + (given.isUndefined() ? 0 : 1) + (forCom.isUndefined() ? 0 : 1)
            + (deadline.isUndefined() ? 0 : 1);
        const double microseconds = deadline.toDouble(-1);
        if (parsed.error != QJsonParseError::NoError || !document.isObject()
            || (!given.isUndefined() && !given.isArray()) || (!forCom.isUndefined() && !forCom.isString())
            || (!deadline.isUndefined() && !(microseconds >= 0 && microseconds < 1e18)) || object.size() != known) {
            return c->sendLast(errorLine(badRequest, QStringLiteral("zahtev nije red JSON-a {\"method\": …, \"args\": […]}")));
        }
        // Its caller has given up: it is read too late to be carried out.
        if (!deadline.isUndefined()) {
            if (const auto late = ScriptRequest::late(quint64(microseconds)))
                return answer(*late);
        }
        int com = 0;
        if (forCom.isString()) {
            com = comNumber(forCom.toString());
            if (com == 0)
                return answer({unknownPort, unknownPortText(forCom.toString())});
        }
        using T = QJsonValue::Type;
        if (is("GetAll", {})) {
            c->send(lineOf({{QStringLiteral("properties"), QJsonObject::fromVariantMap(properties())}}));
        } else if (is("Set", {T::Object})) {
            const QJsonObject relays = args.at(0).toObject();
            QList<std::pair<QString, bool>> wanted;
            for (auto it = relays.begin(); it != relays.end(); ++it) {
                if (!it.value().isBool())
                    return c->sendLast(errorLine(badRequest, QStringLiteral("„Set“ traži true ili false za svaki relej")));
                wanted.append({it.key(), it.value().toBool()});
            }
            answer(ScriptRequest::set(*this->relays, wanted, com));
        } else if (is("Toggle", {T::String})) {
            answer(ScriptRequest::toggle(*relays, args.at(0).toString(), com));
        } else if (is("Pulse", {T::String, T::Double})) {
            const double ms = args.at(1).toDouble();
            if (ms != std::trunc(ms) || std::fabs(ms) > 1e15)
                return c->sendLast(errorLine(badRequest, QStringLiteral("„Pulse“ traži ceo broj milisekundi")));
            answer(ScriptRequest::pulse(*relays, args.at(0).toString(), qint64(ms), com));
        } else if (is("AllOff", {})) {
            answer(ScriptRequest::allOff(*relays, com));
        } else if (is("ChoosePort", {T::String})) {
            answer(ScriptRequest::choosePort(*relays, args.at(0).toString(), com));
        } else if (is("ChooseDevice", {T::String, T::String})) {
            answer(ScriptRequest::chooseDevice(*relays, args.at(0).toString(), args.at(1).toString(), com));
        } else if (is("Hold", {T::Array})) {
            QStringList names;
            for (const QJsonValue &name : args.at(0).toArray()) {
                if (!name.isString())
                    return c->sendLast(errorLine(badRequest, QStringLiteral("„Hold“ traži listu releja")));
                names << name.toString();
            }
            const ScriptRequest::Reply reply = ScriptRequest::hold(*relays, names, c->holder, com);
            // One that failed on a line may have switched others on: they are held too.
            if (!reply.error || reply.error == unreachable)
                c->setHolding(true);
            answer(reply);
        } else if (is("Release", {})) {
            ScriptRequest::release(*relays, c->holder);
            c->setHolding(false);
            answer({});
        } else if (is("Configure", {T::Object})) {
            const QJsonObject rules = args.at(0).toObject();
            QList<std::pair<QString, QString>> settings;
            for (auto it = rules.begin(); it != rules.end(); ++it) {
                if (!it.value().isString())
                    return c->sendLast(errorLine(badRequest, QStringLiteral("„Configure“ traži tekst za svako pravilo")));
                settings.append({it.key(), it.value().toString()});
            }
            answer(ScriptRequest::configure(*relays, settings, com));
        } else if (is("Watch", {})) {
            c->watching = true;
            c->stopIdling();
            answer({});
        } else {
            c->sendLast(errorLine(badRequest, QStringLiteral("nepoznat zahtev „%1“ ili pogrešni argumenti").arg(method)));
        }
    }
};

Scripts::Scripts(Relays *relays, QObject *parent)
    : QObject(parent)
    , m_link(new Link(relays))
{
    m_link->told = m_link->properties();
    // Without a pipe scripts cannot reach this window; dravelsundctl then
    // says that none is running, and the journal why.
    if (const QString why = m_link->start(); !why.isEmpty()) {
        printLine(QStringLiteral("Dravelsund: skripte (dravelsundctl) ne mogu do ovog prozora: ") + why);
        return;
    }
    connect(relays, &Relays::changed, this, [this] { m_link->changed(); });
}

Scripts::~Scripts()
{
    delete m_link;
}
