// SPDX-License-Identifier: MIT
#include "Journal.h"

#include <cstdio>
#include <windows.h>

namespace {

// A console shows bytes in its own code page unless told they are UTF-8;
// a file or a pipe takes them as they come.
void write(std::FILE *stream, const QString &text)
{
    static const bool utf8Console = ::SetConsoleOutputCP(CP_UTF8) != 0;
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
