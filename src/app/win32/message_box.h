// The utility's message boxes on Windows, as the Qt shell shows them: the caption, the fixed
// text, one OK button and the stop icon (flags 16, MB_OK | MB_ICONERROR), modal, owned by the
// main window. What the Qt box keeps behind "Show Details..." (for a registry failure, the
// system's reason and where) stands below the text after a blank line, since a Windows
// message box has no details part. Trailing line ends of the text are not shown.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace win32shell {

// The text the box shows.
std::string errorBoxText(std::string_view text, std::string_view detail);

void showErrorBox(HWND owner, std::string_view caption, std::string_view text,
                  std::string_view detail = {}, UINT extraFlags = 0);

}  // namespace win32shell
