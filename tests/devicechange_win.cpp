// SPDX-License-Identifier: MIT
// Tells the program's window that devices changed, as Windows does when a USB
// adapter comes or goes: WM_DEVICECHANGE with DBT_DEVNODES_CHANGED, which is
// all some virtual COM drivers send. Exits 1 when there is no such window.
#include <windows.h>
#include <dbt.h>

int main()
{
    const HWND window = ::FindWindowW(nullptr, L"Dravelsund interfejs");
    if (!window)
        return 1;
    ::SendMessageW(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    return 0;
}
