// The modal boxes through which failures reach the user: the registry's "Registry Error"
// boxes, the database kit's "CODEBASE ERROR" box and the application's exception box. Each
// runs its own event loop until it is dismissed, so timer ticks and tray clicks go on meanwhile.
#pragma once

#include <string_view>

inline constexpr std::string_view kApplicationTitle = "Card Quillon ";

// Caption, fixed text and, folded away under "Show Details...", what is known of the cause.
void showRegistryErrorBox(std::string_view caption, std::string_view text, std::string_view detail);
// The kit's box: its title and text (lines that end with CR LF), with the error icon.
void showKitErrorBox(std::string_view title, std::string_view text);
// An exception's message, captioned with the application title.
void showExceptionBox(std::string_view message);
