#include "app/win32/paint_wait.h"

#include <windows.h>

#include <algorithm>

namespace win32shell {

// The wait runs in slices: each slice first takes every paint message due (PM_QS_PAINT with
// the range WM_PAINT..WM_PAINT leaves posted messages, input and timer ticks queued), then
// sleeps for the rest of the slice. A WM_QUIT, which a peek returns whatever the filter, is
// posted again once the wait is over so that the message loop still ends.
void waitPainting(int milliseconds) {
    constexpr ULONGLONG kSlice = 50;
    const ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(std::max(milliseconds, 0));
    bool quit = false;
    WPARAM quitCode = 0;
    for (;;) {
        MSG message;
        while (!quit &&
               ::PeekMessageW(&message, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE | PM_QS_PAINT)) {
            if (message.message == WM_QUIT) {
                quit = true;
                quitCode = message.wParam;
                break;
            }
            ::DispatchMessageW(&message);
        }
        const ULONGLONG now = ::GetTickCount64();
        if (now >= end) break;
        ::Sleep(static_cast<DWORD>(std::min(end - now, kSlice)));
    }
    if (quit) ::PostQuitMessage(static_cast<int>(quitCode));
}

}  // namespace win32shell
