// SPDX-License-Identifier: MIT
// rawpipe SECONDS [PART...]: talks to the first window's published pipe as a
// careless script might. Each PART is sent as one line, except x*N, which is
// N bytes "x" and no newline; $SOON in it stands for a deadline a second
// after it is sent. Then prints what the window sends until it closes the
// pipe ("closed") or SECONDS pass ("open"). Exits 1 where there is no pipe.
#include "ScriptInterface.h"
#include "ScriptPipe_win.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <windows.h>

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    const DWORD wait = DWORD(std::atoi(argv[1])) * 1000;
    const QString name = ScriptPipe::publishedNames(ScriptPipe::userSid()).value(0);
    const HANDLE pipe = ::CreateFileW(reinterpret_cast<const wchar_t *>(name.utf16()), GENERIC_READ | GENERIC_WRITE,
                                      0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return 1;
    OVERLAPPED overlapped {};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD done = 0;
    for (int i = 2; i < argc; ++i) {
        std::string part = argv[i];
        if (const auto soon = part.find("$SOON"); soon != std::string::npos)
            part.replace(soon, 5, std::to_string(ScriptInterface::monotonicMicroseconds() + 1'000'000));
        const std::string data = part.rfind("x*", 0) == 0 ? std::string(std::atoi(part.c_str() + 2), 'x') : part + '\n';
        if (!::WriteFile(pipe, data.data(), DWORD(data.size()), nullptr, &overlapped)
            && ::GetLastError() != ERROR_IO_PENDING)
            break;
        if (!::GetOverlappedResult(pipe, &overlapped, &done, TRUE))
            break;
    }
    const ULONGLONG deadline = ::GetTickCount64() + wait;
    for (;;) {
        char buffer[4096];
        if (!::ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped) && ::GetLastError() != ERROR_IO_PENDING) {
            std::puts("closed");
            break;
        }
        const ULONGLONG now = ::GetTickCount64();
        if (::WaitForSingleObject(overlapped.hEvent, now < deadline ? DWORD(deadline - now) : 0) != WAIT_OBJECT_0) {
            ::CancelIoEx(pipe, &overlapped);
            ::GetOverlappedResult(pipe, &overlapped, &done, TRUE);
            std::puts("open");
            break;
        }
        if (!::GetOverlappedResult(pipe, &overlapped, &done, FALSE)) {
            std::puts("closed");
            break;
        }
        std::fwrite(buffer, 1, done, stdout);
        std::fflush(stdout);
    }
    ::CloseHandle(pipe);
    return 0;
}
