#include "app/win32/message_box.h"

namespace win32shell {

std::string errorBoxText(std::string_view text, std::string_view detail) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string shown(text);
    if (!detail.empty()) {
        shown += "\r\n\r\n";
        shown += detail;
    }
    return shown;
}

void showErrorBox(HWND owner, std::string_view caption, std::string_view text,
                  std::string_view detail, UINT extraFlags) {
    const std::string captionText(caption);
    const std::string body = errorBoxText(text, detail);
    ::MessageBoxA(owner, body.c_str(), captionText.c_str(), MB_OK | MB_ICONERROR | extraFlags);
}

}  // namespace win32shell
