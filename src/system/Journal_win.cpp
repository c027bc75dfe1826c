// SPDX-License-Identifier: MIT
#include "Journal.h"

#include <cstdio>
#include <cstdlib>
#include <windows.h>

namespace {

UINT consoleCodePage = 0;  // the console's own, while it is told UTF-8

void restoreCodePage()
{
    if (consoleCodePage)
        ::SetConsoleOutputCP(consoleCodePage);
}

// Ctrl+C and a closed console end the process without exit(): the code
// page goes back first. The system's own handling follows.
BOOL WINAPI restoreAtInterrupt(DWORD)
{
    restoreCodePage();
    return FALSE;
}

// The console is told UTF-8 for as long as the program writes, and gets its
// own code page back at exit: the console outlives the program, and programs
// run in it after would write in the wrong one.
bool tellConsoleUtf8()
{
    consoleCodePage = ::GetConsoleOutputCP();
    if (!consoleCodePage || consoleCodePage == CP_UTF8 || !::SetConsoleOutputCP(CP_UTF8))
        return false;
    std::atexit(restoreCodePage);
    ::SetConsoleCtrlHandler(restoreAtInterrupt, TRUE);
    return true;
}

// A console shows bytes in its own code page unless told they are UTF-8;
// a file or a pipe takes them as they come.
void write(std::FILE *stream, const QString &text)
{
    static const bool utf8Console = tellConsoleUtf8();
    Q_UNUSED(utf8Console);
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

void printLine(const QString &line)
{
    write(stderr, line + QLatin1Char('\n'));
}

void printOut(const QString &text)
{
    write(stdout, text);
}

QString systemWords(int error)
{
    wchar_t *text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        DWORD(error), 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    const QString words = QString::fromWCharArray(text, int(length)).trimmed();
    ::LocalFree(text);
    return words.isEmpty() ? QStringLiteral("greška %1").arg(error) : words;
}
