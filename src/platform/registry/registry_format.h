// The text form of the machine registry file: the registry editor's export format, so that an
// administrator can read and edit it.
//
//   Windows Registry Editor Version 5.00        (or REGEDIT4)
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Vashtorn\KM71\Setup]
//   "DataPath"="c:kmdata"
//
// Keys are [root\path] sections ([-path] removes a key and everything under it); values are
// "name"=... or @=... lines holding a "string" (\\ and \" escaped), dword:hhhhhhhh,
// hex:bb,bb,... or hex(type):bb,... (a trailing backslash continues the list on the next line),
// or - to remove the value; lines starting with ';' are comments. Names compare without regard
// to ASCII letter case. Texts are bytes: no character set is assumed. A UTF-8 byte-order mark
// is skipped and a UTF-16LE file (as the registry editor saves it) is read as UTF-8.
//
// parseRegistry is a pure function of the bytes: it reads nothing else, never reads past its
// input and turns anything it does not understand into an error with a line number, so a file
// that was mistyped is reported, never guessed at. formatRegistry writes the canonical form,
// which parseRegistry reads back to the same document (comments and layout are not kept).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Value types as the registry numbers them.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

struct RegistryValue {
    std::string name;  // "" is the key's default value, written @
    std::uint32_t type = kRegSz;
    std::string data;  // the stored bytes; a string holds its terminating NUL
    bool operator==(const RegistryValue&) const = default;
};

struct RegistryKey {
    std::string path;  // with its root: HKEY_LOCAL_MACHINE\SOFTWARE\...
    std::vector<RegistryValue> values;
    bool operator==(const RegistryKey&) const = default;
};

// The keys in the order they were first named; each path appears once. A key also exists
// when only keys below it are listed.
struct RegistryDocument {
    std::vector<RegistryKey> keys;

    RegistryKey* findKey(std::string_view path);
    const RegistryKey* findKey(std::string_view path) const;
    // The key is listed, or some key below it is.
    bool keyExists(std::string_view path) const;
    // Lists the key and every missing key above it (below the root); returns the key.
    RegistryKey& addKey(std::string_view path);
    bool operator==(const RegistryDocument&) const = default;
};

const RegistryValue* findValue(const RegistryKey& key, std::string_view name);
// Replaces the value of that name, or adds it at the end.
void setValue(RegistryKey& key, RegistryValue value);

// ASCII letters compare without regard to case; other bytes compare exactly.
bool sameRegistryName(std::string_view a, std::string_view b);

// A path of non-empty names separated by single backslashes whose first name is one of the
// registry's roots (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS,
// HKEY_CURRENT_CONFIG), without line breaks.
bool isValidKeyPath(std::string_view path);

struct RegistryParseResult {
    bool ok = false;
    RegistryDocument document;  // what was read; meaningful only when ok
    int errorLine = 0;          // 1-based line of the first problem
    std::string error;          // what is wrong there
};

RegistryParseResult parseRegistry(std::string_view bytes);
std::string formatRegistry(const RegistryDocument& document);

// Changes made in the file's own text, which keep every other byte of it (comments, blank
// lines, the order of the sections, its line ends): the key's section added at the end, with
// no section for the keys above it; or a value set in the key's last section, replacing that
// section's line for the value or added after its last value. A text that is empty gets the
// header first. None for a text that cannot be changed in place (a UTF-16 file); the caller
// then writes formatRegistry's form. The caller parses the result to make sure it holds what
// it should.
std::optional<std::string> registryTextWithKey(std::string_view text, std::string_view path);
std::optional<std::string> registryTextWithValue(std::string_view text, std::string_view path,
                                                 const RegistryValue& value);

}  // namespace platform
