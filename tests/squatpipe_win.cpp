// SPDX-License-Identifier: MIT
// squatpipe SECONDS: another program in the way of the window's pipe. It
// takes the sixteen numbered names that windows of release 1.4.0 took first
// come, first served, and makes a pipe of a window's own form, published as
// a window's is, whose one instance it keeps busy itself, so that no one can
// connect to it and tell its owner. Prints "ready", holds them SECONDS, and
// exits 1 where it could not take them.
#include "ScriptPipe_win.h"

#include <cstdio>
#include <cstdlib>
#include <windows.h>

namespace {

HANDLE makePipe(const QString &name, DWORD instances)
{
    return ::CreateNamedPipeW(reinterpret_cast<const wchar_t *>(name.utf16()),
                              PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_BYTE | PIPE_WAIT,
                              instances, 4096, 4096, 0, nullptr);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 2;
    const QString sid = ScriptPipe::userSid();
    for (int n = 1; n <= 16; ++n) {
        if (makePipe(QStringLiteral("\\\\.\\pipe\\Dravelsund-%1-%2").arg(sid).arg(n), PIPE_UNLIMITED_INSTANCES)
            == INVALID_HANDLE_VALUE)
            return 1;
    }
    const QString busy = ScriptPipe::newPipeName(sid);
    if (makePipe(busy, 1) == INVALID_HANDLE_VALUE)
        return 1;
    const HANDLE self = ::CreateFileW(reinterpret_cast<const wchar_t *>(busy.utf16()), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (self == INVALID_HANDLE_VALUE)
        return 1;
    ScriptPipe::publish(busy);
    std::puts("ready");
    std::fflush(stdout);
    ::Sleep(DWORD(std::atoi(argv[1])) * 1000);
    ScriptPipe::withdraw(busy);
    return 0;
}
