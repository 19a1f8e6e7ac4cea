// The machine registry of this system. On Windows it is the system's own, in the 32-bit view
// that the installation's other programs see (registry_store_win.cpp). On Linux it is the keys
// of HKEY_LOCAL_MACHINE kept in one text file in the registry editor's export format
// (registry_format.h), so that an administrator can read and edit it, with the open, create, query,
// set and close calls of the registry.
//
// Every call reads the file afresh. A change is made in the file's own text, so comments, the
// order of its sections and its line ends stay (registryTextWithKey/registryTextWithValue),
// written to a temporary file in the same folder and renamed over the file, so a reader never
// sees half a file. Writers take turns on a lock of the file itself (a byte-range lock of its
// first byte), taken again when the file was replaced while they waited, so two processes that
// change it at once both keep their changes and no lock file is left beside it. A missing file
// is first created empty to be locked; an empty file reads as a registry with no keys.
//
// Results follow the registry's: opening with full access or creating needs a file (and
// folder) this user can write, else AccessDenied, as for a key the user may not write; an open
// for reading needs only to read the file, and a key opened so refuses changes. A file with the
// read-only attribute (no write permission bits) counts as unwritable even for root. A
// malformed file refuses every call with BadFile and is never rewritten. A missing file is a
// registry with no keys; the first change creates it and its folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace platform {

enum class RegResult {
    Success,
    NotFound,          // no such key or value
    AccessDenied,      // the file or its folder cannot be written (or read)
    MoreData,          // the value does not fit the caller's buffer
    BadFile,           // the file is not a registry file (see lastProblem)
    InvalidParameter,  // a name the file cannot hold
    InvalidHandle,     // a key that is not open
};

// A key handle. It names a key and holds nothing open: closing it only ends its use. The root
// handle stands for HKEY_LOCAL_MACHINE itself, which holds no values of its own.
class RegKey {
  public:
    RegKey() = default;
    static RegKey root() { return RegKey(std::string(), true); }
    bool isRoot() const { return open_ && path_.empty(); }
    bool isOpen() const { return open_; }
    bool forReadingOnly() const { return readOnly_; }
    const std::string& path() const { return path_; }  // the full path, with its root

  private:
    friend class MachineRegistry;
    RegKey(std::string path, bool open, bool readOnly = false, std::uintptr_t handle = 0)
        : path_(std::move(path)), open_(open), readOnly_(readOnly), handle_(handle) {}
    std::string path_;
    bool open_ = false;
    bool readOnly_ = false;
    std::uintptr_t handle_ = 0;  // the system's key handle where the registry is the system's
};

class MachineRegistry {
  public:
    // The variable that names the file, for a machine-wide file or for tests.
    static constexpr const char* kLocationVariable = "CARD_QUILLON_REGISTRY";
    static constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE";

    explicit MachineRegistry(std::filesystem::path file);
    // The file that kLocationVariable names when it is set and not empty, else the default:
    // registry.reg in the card-quillon folder of the user's configuration folder
    // ($XDG_CONFIG_HOME, or ~/.config).
    static std::filesystem::path location();

    const std::filesystem::path& file() const { return file_; }

    // `subKey` is a path below HKEY_LOCAL_MACHINE ("SOFTWARE\Vashtorn\KM71\Setup"). Opens
    // with full access.
    RegResult openKey(std::string_view subKey, RegKey& key) const {
        return openExisting(subKey, key, /*forReading=*/false);
    }
    // Opens for reading only: the file need not be writable; setValue on the key is refused.
    RegResult openKeyForReading(std::string_view subKey, RegKey& key) const {
        return openExisting(subKey, key, /*forReading=*/true);
    }
    // Opens the key, creating it and every missing key above it.
    RegResult createKey(std::string_view subKey, RegKey& key) const;
    // Copies the value's bytes into `buffer`; `size` receives their count (also on MoreData,
    // when the buffer is left as it was). `type` may be null.
    RegResult queryValue(const RegKey& key, std::string_view name, std::uint32_t* type,
                         std::span<char> buffer, std::uint32_t& size) const;
    RegResult setValue(const RegKey& key, std::string_view name, std::uint32_t type,
                       std::span<const char> data) const;
    RegResult closeKey(RegKey& key) const;

    // What was wrong in the last call that failed for a reason of the file itself (the file
    // and line of a malformed file, an unwritable folder); empty otherwise.
    const std::string& lastProblem() const { return problem_; }

    // The key's full path, with its root: HKEY_LOCAL_MACHINE\`subKey`.
    static std::string keyPath(std::string_view subKey) {
        std::string path(kRoot);
        if (!subKey.empty()) {
            path += '\\';
            path += subKey;
        }
        return path;
    }

  private:
    // openKey and openKeyForReading: an existing key, with full access or for reading only.
    RegResult openExisting(std::string_view subKey, RegKey& key, bool forReading) const;
    struct Loaded;
    RegResult load(Loaded& loaded) const;
    bool writable() const;
    // Under the file's lock: `change` gets what the file holds and gives the new text, or
    // leaves it empty for no change.
    template <typename Change>
    RegResult change(Change&& change) const;
    RegResult fileProblem(RegResult result, std::string problem) const;

    std::filesystem::path file_;
    mutable std::string problem_;
};

}  // namespace platform
