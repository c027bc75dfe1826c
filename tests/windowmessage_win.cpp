// SPDX-License-Identifier: MIT
// windowmessage MESSAGE WPARAM: sends the program's window a message as
// Windows does, by name: WM_DEVICECHANGE DBT_DEVNODES_CHANGED, as when a USB
// adapter comes or goes (all some virtual COM drivers send), or
// WM_POWERBROADCAST PBT_APMSUSPEND before a sleep and PBT_APMRESUMEAUTOMATIC
// after it. Each window of that title gets it, as from Windows's broadcast.
// Exits 1 when there is no such window, 2 for names not in the table.
#include <windows.h>
#include <dbt.h>

#include <cstring>
#include <cwchar>

namespace {

struct Named
{
    const char *name;
    UINT value;
};

constexpr Named messages[] = {{"WM_DEVICECHANGE", WM_DEVICECHANGE}, {"WM_POWERBROADCAST", WM_POWERBROADCAST}};
constexpr Named parameters[] = {{"DBT_DEVNODES_CHANGED", DBT_DEVNODES_CHANGED},
                                {"PBT_APMSUSPEND", PBT_APMSUSPEND},
                                {"PBT_APMRESUMEAUTOMATIC", PBT_APMRESUMEAUTOMATIC},
                                {"PBT_APMRESUMESUSPEND", PBT_APMRESUMESUSPEND}};

template<size_t N>
const Named *find(const Named (&table)[N], const char *name)
{
    for (const Named &entry : table) {
        if (std::strcmp(entry.name, name) == 0)
            return &entry;
    }
    return nullptr;
}

struct Sending
{
    UINT message;
    WPARAM parameter;
    int windows = 0;
};

BOOL CALLBACK sendTo(HWND window, LPARAM context)
{
    auto *sending = reinterpret_cast<Sending *>(context);
    wchar_t title[64] = {};
    ::GetWindowTextW(window, title, 64);
    if (std::wcscmp(title, L"Dravelsund interfejs") == 0) {
        ::SendMessageW(window, sending->message, sending->parameter, 0);
        ++sending->windows;
    }
    return TRUE;
}

} // namespace

int main(int argc, char *argv[])
{
    const Named *message = argc == 3 ? find(messages, argv[1]) : nullptr;
    const Named *parameter = argc == 3 ? find(parameters, argv[2]) : nullptr;
    if (!message || !parameter)
        return 2;
    Sending sending {message->value, parameter->value};
    ::EnumWindows(sendTo, reinterpret_cast<LPARAM>(&sending));
    return sending.windows ? 0 : 1;
}
