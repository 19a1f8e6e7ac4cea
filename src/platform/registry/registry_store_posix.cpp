#include "platform/registry/registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/os/clock.h"
#include "platform/os/file.h"
#include "platform/registry/registry_format.h"

namespace platform {

namespace {

// A registry file is a few lines; anything this large is not one.
constexpr std::int64_t kLargestFile = 16 * 1024 * 1024;
// How long a change waits for another process that is changing the file.
constexpr std::int64_t kLockWaitMilliseconds = 5000;
constexpr int kLockRetryMilliseconds = 5;

bool mayWrite(const std::filesystem::path& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

std::filesystem::path folderOf(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// The file that changes replace: the target of a symbolic link, so the link stays.
std::filesystem::path replacedFile(const std::filesystem::path& file) {
    std::error_code error;
    if (std::filesystem::is_symlink(file, error)) {
        std::filesystem::path target = std::filesystem::weakly_canonical(file, error);
        if (!error) return target;
    }
    return file;
}

}  // namespace

struct MachineRegistry::Loaded {
    RegistryDocument document;
    std::string text;  // the file's bytes
    bool exists = false;
};

MachineRegistry::MachineRegistry(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path MachineRegistry::location() {
    if (const char* named = std::getenv(kLocationVariable); named != nullptr && *named != '\0') {
        return named;
    }
    // The setting stands for a machine-wide key, yet the utility writes its default back on the
    // first start and runs as an ordinary desktop user, who cannot write a file under /etc. So
    // the default file lives in that user's configuration folder, where the first start always
    // succeeds; an installation that wants one file for every user puts it in a shared place
    // (/etc/card-quillon/registry.reg, writable by the operators' group) and names it in
    // CARD_QUILLON_REGISTRY.
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        config = std::filesystem::path(home) / ".config";
    } else {
        config = ".config";
    }
    return config / "card-quillon" / "registry.reg";
}

RegResult MachineRegistry::fileProblem(RegResult result, std::string problem) const {
    problem_ = std::move(problem);
    return result;
}

RegResult MachineRegistry::load(Loaded& loaded) const {
    Error error;
    File file = File::open(file_, OpenMode::ReadOnly, &error);
    if (!file.isOpen()) {
        if (error.kind == ErrorKind::NotFound) return RegResult::Success;  // no keys yet
        return fileProblem(RegResult::AccessDenied,
                           "cannot read " + file_.string() + ": " + error.message());
    }
    const std::int64_t size = file.size();
    if (size < 0 || size > kLargestFile) {
        return fileProblem(RegResult::BadFile, file_.string() + " is not a registry file");
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const std::int64_t read = file.readAt(0, bytes);
    if (read < 0) {
        return fileProblem(RegResult::AccessDenied,
                           "cannot read " + file_.string() + ": " + file.lastError().message());
    }
    bytes.resize(static_cast<std::size_t>(read));
    RegistryParseResult parsed = parseRegistry(bytes);
    if (!parsed.ok) {
        return fileProblem(
            RegResult::BadFile,
            file_.string() + " line " + std::to_string(parsed.errorLine) + ": " + parsed.error);
    }
    loaded.document = std::move(parsed.document);
    loaded.text = std::move(bytes);
    loaded.exists = true;
    return RegResult::Success;
}

bool MachineRegistry::writable() const {
    const std::filesystem::path file = replacedFile(file_);
    std::error_code error;
    if (std::filesystem::exists(file, error)) {
        if (hasReadOnlyAttribute(file) || !mayWrite(file) || !mayWrite(folderOf(file))) {
            problem_ = "cannot write " + file.string();
            return false;
        }
        return true;
    }
    // A file still to be made: the nearest folder that exists must take new entries.
    std::filesystem::path folder = folderOf(file);
    while (!std::filesystem::exists(folder, error)) {
        const std::filesystem::path upper = folder.parent_path();
        if (upper.empty() || upper == folder) break;
        folder = upper;
    }
    if (!std::filesystem::is_directory(folder, error) || !mayWrite(folder)) {
        problem_ = "cannot create " + file.string();
        return false;
    }
    return true;
}

template <typename Change>
RegResult MachineRegistry::change(Change&& change) const {
    const std::filesystem::path file = replacedFile(file_);
    const std::filesystem::path folder = folderOf(file);
    std::error_code fsError;
    std::filesystem::create_directories(folder, fsError);
    if (fsError) {
        return fileProblem(RegResult::AccessDenied,
                           "cannot create " + folder.string() + ": " + fsError.message());
    }

    // Writers take turns on a lock of the file itself; readers need none, since the file is
    // only ever replaced whole. A writer that waited while another replaced the file holds the
    // lock of a file that is gone: it locks the one that is there now instead. A missing file
    // is created empty to be locked (an empty file holds no keys).
    const std::int64_t deadline = monotonicMilliseconds() + kLockWaitMilliseconds;
    File target;
    bool createdHere = false;
    while (true) {
        Error error;
        target = File::open(file, OpenMode::ReadWrite, &error);
        createdHere = false;
        if (!target.isOpen() && error.kind == ErrorKind::NotFound) {
            target = File::create(file, &error, File::CreateMode::New);
            createdHere = target.isOpen();
            if (!target.isOpen() && error.kind == ErrorKind::Exists) continue;
        }
        if (!target.isOpen()) {
            return fileProblem(RegResult::AccessDenied,
                               "cannot open " + file.string() + ": " + error.message());
        }
        LockOutcome outcome = target.lock(0, 1);
        while (outcome == LockOutcome::HeldElsewhere && monotonicMilliseconds() < deadline) {
            sleepMilliseconds(kLockRetryMilliseconds);
            outcome = target.lock(0, 1);
        }
        if (outcome != LockOutcome::Granted) {
            return fileProblem(RegResult::AccessDenied,
                               "cannot lock " + file.string() + " for the change");
        }
        const std::optional<FileIdentity> held = target.identity();
        struct stat now {};
        if (held && ::stat(file.c_str(), &now) == 0 &&
            held->device == static_cast<std::uint64_t>(now.st_dev) &&
            held->inode == static_cast<std::uint64_t>(now.st_ino)) {
            break;
        }
        if (monotonicMilliseconds() >= deadline) {
            return fileProblem(RegResult::AccessDenied,
                               "cannot lock " + file.string() + " for the change");
        }
    }
    // A file made here only to be locked does not stay when no change is written into it.
    struct RemoveUnlessKept {
        const std::filesystem::path& file;
        bool remove;
        ~RemoveUnlessKept() {
            std::error_code ignored;
            if (remove) std::filesystem::remove(file, ignored);
        }
    } madeHere{file, createdHere};

    Loaded loaded;
    if (const RegResult result = load(loaded); result != RegResult::Success) return result;
    std::string text;
    if (const RegResult result = change(loaded, text); result != RegResult::Success || text.empty())
        return result;

    const std::filesystem::path temporary =
        file.string() + ".new-" + std::to_string(static_cast<long>(::getpid()));
    std::filesystem::remove(temporary, fsError);  // left by a writer that died
    Error error;
    File out = File::create(temporary, &error);
    if (!out.isOpen()) {
        return fileProblem(RegResult::AccessDenied,
                           "cannot create " + temporary.string() + ": " + error.message());
    }
    const bool written = out.writeAt(0, text) && out.sync();
    out.close();
    if (written) {
        // The replacement keeps the permissions of the file it replaces.
        const auto permissions = createdHere ? std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write |
                                                   std::filesystem::perms::group_read |
                                                   std::filesystem::perms::others_read
                                             : std::filesystem::status(file, fsError).permissions();
        std::filesystem::permissions(temporary, permissions, fsError);
        std::filesystem::rename(temporary, file, fsError);
    }
    if (!written || fsError) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return fileProblem(RegResult::AccessDenied, "cannot write " + file.string());
    }
    madeHere.remove = false;
    // The rename itself reaches the disk with the folder.
    if (File dir = File::open(folder, OpenMode::ReadOnly, &error); dir.isOpen()) dir.sync();
    return RegResult::Success;
}

namespace {

// The new text of a change, made in place when the file's text allows it, and checked: read
// back, it must hold exactly the document expected; else the canonical form of that document.
std::string changedText(std::optional<std::string> inPlace, const RegistryDocument& expected) {
    if (inPlace) {
        const RegistryParseResult reread = parseRegistry(*inPlace);
        if (reread.ok && reread.document == expected) return std::move(*inPlace);
    }
    return formatRegistry(expected);
}

}  // namespace

RegResult MachineRegistry::openExisting(std::string_view subKey, RegKey& key,
                                        bool forReading) const {
    problem_.clear();
    const std::string path = keyPath(subKey);
    if (!isValidKeyPath(path)) return RegResult::InvalidParameter;
    Loaded loaded;
    if (const RegResult result = load(loaded); result != RegResult::Success) return result;
    if (!loaded.document.keyExists(path)) return RegResult::NotFound;
    // Full access needs a file this user can write; reading needs only to read it.
    if (!forReading && !writable()) return RegResult::AccessDenied;
    key = RegKey(path, true, forReading);
    return RegResult::Success;
}

RegResult MachineRegistry::createKey(std::string_view subKey, RegKey& key) const {
    problem_.clear();
    const std::string path = keyPath(subKey);
    if (!isValidKeyPath(path)) return RegResult::InvalidParameter;
    Loaded loaded;
    if (const RegResult result = load(loaded); result != RegResult::Success) return result;
    if (!writable()) return RegResult::AccessDenied;
    if (!loaded.document.keyExists(path)) {
        const RegResult result = change([&](const Loaded& now, std::string& text) {
            if (now.document.keyExists(path)) return RegResult::Success;
            // Only the key itself is listed: the keys above it exist through it.
            RegistryDocument expected = now.document;
            expected.keys.push_back(RegistryKey{path, {}});
            text = changedText(registryTextWithKey(now.text, path), expected);
            return RegResult::Success;
        });
        if (result != RegResult::Success) return result;
    }
    key = RegKey(path, true);
    return RegResult::Success;
}

RegResult MachineRegistry::queryValue(const RegKey& key, std::string_view name, std::uint32_t* type,
                                      std::span<char> buffer, std::uint32_t& size) const {
    problem_.clear();
    if (!key.isOpen()) return RegResult::InvalidHandle;
    if (key.isRoot()) return RegResult::NotFound;
    Loaded loaded;
    if (const RegResult result = load(loaded); result != RegResult::Success) return result;
    const RegistryKey* stored = loaded.document.findKey(key.path());
    const RegistryValue* value = stored ? findValue(*stored, name) : nullptr;
    if (value == nullptr) return RegResult::NotFound;
    if (type) *type = value->type;
    size = static_cast<std::uint32_t>(value->data.size());
    if (value->data.size() > buffer.size()) return RegResult::MoreData;
    std::copy(value->data.begin(), value->data.end(), buffer.begin());
    return RegResult::Success;
}

RegResult MachineRegistry::setValue(const RegKey& key, std::string_view name, std::uint32_t type,
                                    std::span<const char> data) const {
    problem_.clear();
    if (!key.isOpen()) return RegResult::InvalidHandle;
    if (key.isRoot() || key.forReadingOnly()) return RegResult::AccessDenied;
    if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return RegResult::InvalidParameter;
    }
    if (!writable()) return RegResult::AccessDenied;
    return change([&](const Loaded& now, std::string& text) {
        if (!now.document.keyExists(key.path())) return RegResult::NotFound;
        RegistryValue value{std::string(name), type, std::string(data.begin(), data.end())};
        RegistryDocument expected = now.document;
        RegistryKey* stored = expected.findKey(key.path());
        if (stored == nullptr) {
            // A key found only through the keys below it gets a section of its own, alone.
            expected.keys.push_back(RegistryKey{key.path(), {}});
            stored = &expected.keys.back();
        }
        const RegistryValue* existing = findValue(*stored, name);
        if (existing && existing->type == value.type && existing->data == value.data) {
            return RegResult::Success;
        }
        platform::setValue(*stored, value);
        text = changedText(registryTextWithValue(now.text, key.path(), value), expected);
        return RegResult::Success;
    });
}

RegResult MachineRegistry::closeKey(RegKey& key) const {
    problem_.clear();
    if (!key.isOpen()) return RegResult::InvalidHandle;
    key = RegKey();
    return RegResult::Success;
}

}  // namespace platform
