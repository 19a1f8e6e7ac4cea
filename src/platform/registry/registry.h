// The application's settings in the machine registry: one key per application and section,
// HKEY_LOCAL_MACHINE\SOFTWARE\Vashtorn\<application>\<section>, opened with full access, and
// text values read with a default that is written back whenever the read fails.
//
// No function reports failure to its caller. Each failure is shown in a box captioned
// "Registry Error" with a fixed text ("Trying to Create KeyEx", "Trying to Set ValueEx",
// "Trying to Close Handle") and the operation carries on; a read then ends with the default.
// A read always leaves a terminated text in the caller's buffer: a value that would not fit
// with its terminator (128 bytes or more of text in a 128-byte buffer) is refused and replaced
// by the default. The key path keeps to 79 characters; a longer one is refused as a key that
// cannot be created.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "platform/registry/registry_store.h"

namespace platform {

inline constexpr std::string_view kRegistryErrorCaption = "Registry Error";
inline constexpr std::string_view kCreateKeyFailed = "Trying to Create KeyEx";
inline constexpr std::string_view kSetValueFailed = "Trying to Set ValueEx";
inline constexpr std::string_view kCloseKeyFailed = "Trying to Close Handle";
inline constexpr std::size_t kKeyPathLimit = 79;

// Shows one failure: the caption, the fixed text, and what is known of the cause for the
// administrator (the registry file, a line that cannot be read). The application installs a
// modal box; until it does, failures go to standard error.
using RegistryErrorBox =
    std::function<void(std::string_view caption, std::string_view text, std::string_view detail)>;
void setRegistryErrorBox(RegistryErrorBox box);

// Opens the application's key, creating it (and the keys above it) when it cannot be opened.
// A key that exists but that this user cannot write is opened for reading, without a box: its
// values can be read and a set on it fails (and shows "Trying to Set ValueEx"). When the key
// can be neither opened nor created the failure is shown and the root handle comes back, on
// which every value operation fails.
RegKey openAppKey(std::string_view application, std::string_view section);

// Stores `text` as a string value (with its terminating NUL).
void writeRegString(std::string_view application, std::string_view section,
                    std::string_view valueName, std::string_view text);

// Reads a string value into `buffer`; when the read fails for any reason the default is
// written back and copied into the buffer (cut to fit, and terminated).
void readRegString(std::string_view application, std::string_view section,
                   std::string_view valueName, std::string_view defaultText,
                   std::span<char> buffer);

}  // namespace platform
