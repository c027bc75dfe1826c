// SPDX-License-Identifier: MIT
#include "HeldCommand.h"

#include "Journal.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>
#include <QtCore/QWinEventNotifier>

#include <csignal>
#include <string>
#include <utility>
#include <windows.h>

namespace {

// Set from the console's own thread, where its handler runs; read in the
// event loop.
HANDLE interruptEvent = nullptr;
volatile LONG interruptSignal = 0;

// Ctrl+C, Ctrl+Break and the console's close reach every process on the
// console, the command's too: this one takes them, and waits for it.
BOOL WINAPI takeInterrupt(DWORD type)
{
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    ::InterlockedExchange(&interruptSignal, type == CTRL_C_EVENT ? SIGINT : SIGTERM);
    ::SetEvent(interruptEvent);
    return TRUE;
}

// One argument as the C runtime's command-line parser reads it back:
// backslashes before a quote, and at the end, doubled.
QString quotedArgument(const QString &argument)
{
    if (!argument.isEmpty() && !argument.contains(u' ') && !argument.contains(u'\t') && !argument.contains(u'"'))
        return argument;
    QString quoted = QStringLiteral("\"");
    qsizetype backslashes = 0;
    for (const QChar c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        quoted += QString(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
        quoted += c;
        backslashes = 0;
    }
    quoted += QString(2 * backslashes, u'\\');
    return quoted + u'"';
}

} // namespace

struct HeldCommand::Private
{
    HANDLE process = nullptr;
    std::unique_ptr<QWinEventNotifier> interrupts;
    std::unique_ptr<QWinEventNotifier> end;
};

HeldCommand::HeldCommand()
    : d(std::make_unique<Private>())
{
    interruptEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!interruptEvent)
        return;
    d->interrupts = std::make_unique<QWinEventNotifier>(interruptEvent);
    connect(d->interrupts.get(), &QWinEventNotifier::activated, this,
            [this] { emit interrupted(int(::InterlockedExchange(&interruptSignal, 0))); });
    ::SetConsoleCtrlHandler(takeInterrupt, TRUE);
}

HeldCommand::~HeldCommand()
{
    ::SetConsoleCtrlHandler(takeInterrupt, FALSE);
    d->end.reset();
    d->interrupts.reset();
    if (d->process)
        ::CloseHandle(d->process);
}

QString HeldCommand::programOf(const QString &name)
{
    if (name.contains(u'/') || name.contains(u'\\')) {
        const QFileInfo file(name);
        return file.exists() && !file.isDir() ? name : QString();
    }
    return name.isEmpty() ? QString() : QStandardPaths::findExecutable(name);
}

bool HeldCommand::start(const QString &program, const QStringList &command, int *status, QString *why)
{
    QStringList words {quotedArgument(QDir::toNativeSeparators(program))};
    for (qsizetype i = 1; i < command.size(); ++i)
        words << quotedArgument(command.at(i));
    std::wstring line = words.join(u' ').toStdWString();
    // The standard handles as they are, files and pipes too: handed on.
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    for (auto [which, handle] : {std::pair {STD_INPUT_HANDLE, &startup.hStdInput},
                                 std::pair {STD_OUTPUT_HANDLE, &startup.hStdOutput},
                                 std::pair {STD_ERROR_HANDLE, &startup.hStdError}}) {
        *handle = ::GetStdHandle(which);
        if (*handle && *handle != INVALID_HANDLE_VALUE)
            ::SetHandleInformation(*handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    PROCESS_INFORMATION started {};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
        const DWORD error = ::GetLastError();
        *status = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 127 : 126;
        *why = systemWords(int(error));
        return false;
    }
    ::CloseHandle(started.hThread);
    d->process = started.hProcess;
    d->end = std::make_unique<QWinEventNotifier>(d->process);
    connect(d->end.get(), &QWinEventNotifier::activated, this, [this] {
        d->end->setEnabled(false);
        DWORD code = 0;
        ::GetExitCodeProcess(d->process, &code);
        ::CloseHandle(std::exchange(d->process, nullptr));
        emit ended(int(code));
    });
    return true;
}

bool HeldCommand::isRunning() const
{
    return d->process != nullptr;
}
