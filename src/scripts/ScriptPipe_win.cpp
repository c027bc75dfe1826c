// SPDX-License-Identifier: MIT
#include "ScriptPipe_win.h"

#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>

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

QString newPipeName(const QString &sid)
{
    QString random;
    for (int i = 0; i < 4; ++i)
        random += QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    return QStringLiteral("\\\\.\\pipe\\Dravelsund-%1-%2").arg(sid, random);
}

namespace {

// Where the names are published, beside the kept device choice.
QString publishedKey()
{
    return QStringLiteral("HKEY_CURRENT_USER\\Software\\Dravelsund\\Dravelsund\\windows");
}

} // namespace

void publish(const QString &name)
{
    QSettings windows(publishedKey(), QSettings::NativeFormat);
    for (const QString &pid : windows.childKeys()) {
        if (!pipeExists(windows.value(pid).toString()))
            windows.remove(pid);
    }
    windows.setValue(QString::number(::GetCurrentProcessId()), name);
}

void withdraw(const QString &name)
{
    QSettings windows(publishedKey(), QSettings::NativeFormat);
    const QString pid = QString::number(::GetCurrentProcessId());
    if (windows.value(pid).toString() == name)
        windows.remove(pid);
}

QStringList publishedNames(const QString &sid)
{
    const QSettings windows(publishedKey(), QSettings::NativeFormat);
    static const QRegularExpression form(QStringLiteral("^\\\\\\\\\\.\\\\pipe\\\\Dravelsund-(S-[0-9-]+)-[0-9a-f]{32}$"));
    QStringList names;
    for (const QString &pid : windows.childKeys()) {
        const QString name = windows.value(pid).toString();
        if (form.match(name).captured(1) == sid)
            names << name;
    }
    return names;
}

bool pipeExists(const QString &name)
{
    // Waits a millisecond at most where every instance is busy.
    return ::WaitNamedPipeW(reinterpret_cast<const wchar_t *>(name.utf16()), 1)
        || ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

bool ownedBy(void *handle, const QString &sid)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return false;
    PSID wanted = nullptr;
    const bool same = ::ConvertStringSidToSidW(reinterpret_cast<const wchar_t *>(sid.utf16()), &wanted)
        && ::EqualSid(owner, wanted);
    ::LocalFree(wanted);
    ::LocalFree(descriptor);
    return same;
}

} // namespace ScriptPipe
