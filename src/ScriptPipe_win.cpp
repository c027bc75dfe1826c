// SPDX-License-Identifier: MIT
#include "ScriptPipe_win.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

namespace ScriptPipe {

QString userSid()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    // A SID varies in length, so the first call passes no buffer and only learns the size. Should
    // it give none, one byte is still allocated, the second call fails and the text stays empty.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto user = std::make_unique<char[]>(size ? size : 1);
    QString text;
    wchar_t *sid = nullptr;
    if (::GetTokenInformation(token, TokenUser, user.get(), size, &size)
        && ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(user.get())->User.Sid, &sid)) {
        text = QString::fromWCharArray(sid);
        ::LocalFree(sid);
    }
    ::CloseHandle(token);
    return text;
}

QString pipeName(const QString &sid, int n)
{
    return QStringLiteral("\\\\.\\pipe\\Dravelsund-%1-%2").arg(sid).arg(n);
}

// Only a name that is not found counts as absent: a wait that times out on a busy pipe, or fails
// in some other way, still returns true.
bool pipeExists(const QString &name)
{
    // Waits a millisecond at most where every instance is busy.
    return ::WaitNamedPipeW(reinterpret_cast<const wchar_t *>(name.utf16()), 1)
        || ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

bool ownedBy(void *handle, const QString &sid)
{
    // The owner points into the descriptor, so the descriptor is freed only after the comparison.
    // The handle stays open for the caller.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return false;
    // Stays null when the text is no valid SID; EqualSid is then skipped and the answer is false.
    PSID wanted = nullptr;
    const bool same = ::ConvertStringSidToSidW(reinterpret_cast<const wchar_t *>(sid.utf16()), &wanted)
        && ::EqualSid(owner, wanted);
    ::LocalFree(wanted);
    ::LocalFree(descriptor);
    return same;
}

} // namespace ScriptPipe
