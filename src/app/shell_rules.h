// What the utility's shell does, free of any toolkit, for the Qt shell and the Win32 shell
// alike: the caption, the tips, which picture each status shows, how the data folder is made
// from the registry's text, how the database context is set up, and what a tray mouse action
// does to the window.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/code4.h"
#include "store/kit.h"

namespace shell {

inline constexpr int kPollInterval = 2000;  // milliseconds
inline constexpr unsigned kTrayIconId = 0;
inline constexpr std::string_view kStartupTip = "Startup";
inline constexpr std::string_view kTrayTip = "Awaiting Cards...";  // minimised to the tray
inline constexpr std::string_view kFirstLabel = "Awaiting Cards...";

// "Card Quillon Utility Ver. 1.6.1.2".
inline std::string caption(std::string_view version) {
    return "Card Quillon Utility Ver. " + std::string(version);
}

// Picture of a status: 0 idle, 1 processing, 2 (crossed out) for every error; a negative
// value has none (the picture is kept).
inline int pictureFor(int status) {
    return std::min(status, 2);
}

// The tray icon's tip for a status: its text, and for "Error Opening File..." after an open
// that failed silently, the file and the reason as well ("Error Opening File... card.dbf:
// permission refused"), short enough for a tip of 127 characters.
inline std::string tipFor(std::string_view statusText, const store::Code4& codeBase) {
    std::string tip(statusText);
    const store::Code4::FailedOpen& failed = codeBase.lastFailedOpen();
    if (tip != "Error Opening File..." || failed.file.empty()) return tip;
    namespace fs = std::filesystem;
    const fs::path file(failed.file);
    std::error_code ec;
    std::string reason;
    if (failed.error == store::e4::access || failed.error == store::e4::permission)
        reason = "permission refused";
    else if (failed.error == store::e4::numFiles)
        reason = "too many open files";
    else if (failed.error == store::e4::lock)
        reason = "locked by another program";
    else if (!file.parent_path().empty() && !fs::exists(file.parent_path(), ec))
        reason = "no such folder " + file.parent_path().string();
    else if (!fs::exists(file, ec))
        reason = "no such file";
    else
        reason = "cannot be opened";
    tip.append(" ").append(file.filename().string()).append(": ").append(reason);
    if (tip.size() > 127) tip.resize(127);
    return tip;
}

// The data folder from the registry's text: always ending with one backslash.
inline std::string dataPathFrom(std::string text) {
    if (text.empty() || text.back() != '\\') text += '\\';
    return text;
}

// The database context as the utility sets it up in FormCreate.
inline constexpr int kKitVersion = 6300;
inline constexpr int kLockTries = 4;
inline void setUpContext(store::Code4& codeBase) {
    store::code4init(codeBase, kKitVersion);
    codeBase.openErrorReport = false;
    codeBase.lockTries = kLockTries;
}

// What a mouse action on the tray icon does: a left double-click restores the window, the
// right button opens the menu, anything else nothing.
enum class TrayAction { None, Restore, Menu };
inline TrayAction trayActionFor(long mouseMessage) {
    if (mouseMessage == 515) return TrayAction::Restore;  // WM_LBUTTONDBLCLK
    if (mouseMessage == 516) return TrayAction::Menu;     // WM_RBUTTONDOWN
    return TrayAction::None;
}

}  // namespace shell
