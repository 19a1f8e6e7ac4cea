// The Win32 shell's error boxes, shown for real and read back from the screen's windows as a
// person would see them: the caption, the fixed text with the details below it after a blank
// line (what the Qt box shows behind "Show Details..."), the stop icon and one OK button.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "app/win32/message_box.h"

namespace {

struct SeenBox {
    std::string text;
    bool stopIcon = false;
    std::vector<std::string> buttons;
};

// Finds the box with this caption, notes what it shows and presses its first button.
SeenBox readAndClose(const std::string& caption) {
    SeenBox seen;
    HWND box = nullptr;
    for (int i = 0; i < 200 && box == nullptr; ++i) {
        box = ::FindWindowA("#32770", caption.c_str());
        if (box == nullptr) ::Sleep(25);
    }
    if (box == nullptr) return seen;
    for (HWND child = ::GetWindow(box, GW_CHILD); child != nullptr;
         child = ::GetWindow(child, GW_HWNDNEXT)) {
        char className[32] = {};
        ::GetClassNameA(child, className, sizeof className);
        char text[512] = {};
        ::GetWindowTextA(child, text, sizeof text);
        const LONG style = ::GetWindowLongA(child, GWL_STYLE);
        if (lstrcmpiA(className, "Button") == 0 && (style & WS_VISIBLE)) {
            seen.buttons.emplace_back(text);
        } else if (lstrcmpiA(className, "Static") == 0) {
            if ((style & SS_TYPEMASK) == SS_ICON) {
                seen.stopIcon = ::SendMessageA(child, STM_GETICON, 0, 0) != 0;
            } else if (std::string(text).size() > seen.text.size()) {
                seen.text = text;
            }
        }
    }
    ::PostMessageA(box, WM_COMMAND, IDOK, 0);
    return seen;
}

TEST(ErrorBox, ShowsCaptionTextDetailsStopIconAndOneButton) {
    HWND probe =
        ::CreateWindowExA(0, "STATIC", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (probe == nullptr) GTEST_SKIP() << "no windows here (Wine without an X display)";
    ::DestroyWindow(probe);

    struct Case {
        const char* caption;
        const char* text;
        const char* detail;
        const char* shown;
    };
    const Case cases[] = {
        {"Registry Error", "Trying to Set ValueEx", "RegSetValueExA: Access denied.",
         "Trying to Set ValueEx\r\n\r\nRegSetValueExA: Access denied."},
        {"CODEBASE ERROR", "Error #: -60\r\nOpening File\r\n", "", "Error #: -60\r\nOpening File"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption);
        SeenBox seen;
        std::thread reader([&] { seen = readAndClose(c.caption); });
        win32shell::showErrorBox(nullptr, c.caption, c.text, c.detail);
        reader.join();
        EXPECT_EQ(seen.text, c.shown);
        EXPECT_TRUE(seen.stopIcon) << "no stop icon";
        EXPECT_EQ(seen.buttons, std::vector<std::string>{"OK"});
    }
}

}  // namespace
