// The Win32 shell's wait between two lock attempts: the window is painted during the wait;
// the timer tick, the tray callback and the menu command that fall due meanwhile stay queued
// for the message loop; a quit asked for before the wait still ends the loop after it.
#include <gtest/gtest.h>

#include <windows.h>

#include "app/win32/paint_wait.h"

namespace {

constexpr UINT kTrayCallback = WM_USER + 1;
constexpr UINT_PTR kTimerId = 1;

struct Seen {
    int paints = 0;
    int ticks = 0;
    int trayCallbacks = 0;
    int commands = 0;
};
Seen seen;

LRESULT CALLBACK countingProcedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT paint;
            ::BeginPaint(window, &paint);
            ::EndPaint(window, &paint);
            ++seen.paints;
            return 0;
        }
        case WM_TIMER:
            ++seen.ticks;
            return 0;
        case kTrayCallback:
            ++seen.trayCallbacks;
            return 0;
        case WM_COMMAND:
            ++seen.commands;
            return 0;
        default:
            return ::DefWindowProcW(window, message, w, l);
    }
}

class PaintWait : public ::testing::Test {
  protected:
    void SetUp() override {
        seen = {};
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = countingProcedure;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"CQPaintWaitTest";
        ::RegisterClassW(&windowClass);
        window = ::CreateWindowExW(0, L"CQPaintWaitTest", L"paint wait", WS_OVERLAPPEDWINDOW, 0, 0,
                                   200, 100, nullptr, nullptr, windowClass.hInstance, nullptr);
        if (window == nullptr) GTEST_SKIP() << "no windows here (Wine without an X display)";
        ::ShowWindow(window, SW_SHOWNOACTIVATE);
        drain();
        seen = {};
    }
    void TearDown() override {
        if (window == nullptr) return;
        ::KillTimer(window, kTimerId);
        ::DestroyWindow(window);
        drain();
    }
    // Runs the loop's dispatch over everything queued now.
    static void drain() {
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) continue;
            ::DispatchMessageW(&message);
        }
    }
    HWND window = nullptr;
};

TEST_F(PaintWait, PaintsTheWindowAndLeavesEverythingElseQueued) {
    ::SetTimer(window, kTimerId, 10, nullptr);
    ::PostMessageW(window, kTrayCallback, 0, WM_LBUTTONDBLCLK);
    ::PostMessageW(window, WM_COMMAND, 2, 0);
    ::InvalidateRect(window, nullptr, TRUE);  // a status just shown, an uncovered window

    const ULONGLONG started = ::GetTickCount64();
    win32shell::waitPainting(300);
    const ULONGLONG waited = ::GetTickCount64() - started;

    EXPECT_GE(waited, 300u - 20u) << "the wait returned well before the lock delay";
    EXPECT_GE(seen.paints, 1) << "the window was not painted during the wait";
    EXPECT_EQ(seen.ticks, 0) << "a timer tick ran inside the wait";
    EXPECT_EQ(seen.trayCallbacks, 0) << "a tray action ran inside the wait";
    EXPECT_EQ(seen.commands, 0) << "a menu command ran inside the wait";

    ::KillTimer(window, kTimerId);
    drain();  // the message loop, after the pass
    EXPECT_EQ(seen.trayCallbacks, 1);
    EXPECT_EQ(seen.commands, 1);
}

TEST_F(PaintWait, QuitAskedForBeforeTheWaitStillEndsTheLoop) {
    ::PostQuitMessage(7);
    win32shell::waitPainting(60);
    MSG message;
    ASSERT_TRUE(::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(message.wParam, 7u);
}

TEST_F(PaintWait, NothingDueReturnsAfterTheDelay) {
    const ULONGLONG started = ::GetTickCount64();
    win32shell::waitPainting(120);
    EXPECT_GE(::GetTickCount64() - started, 120u - 20u);
    EXPECT_EQ(seen.paints, 0);
}

}  // namespace
