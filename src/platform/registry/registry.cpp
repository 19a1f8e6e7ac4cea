#include "platform/registry/registry.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>

#include "platform/registry/registry_format.h"

namespace platform {

namespace {

RegistryErrorBox& errorBox() {
    static RegistryErrorBox box;
    return box;
}

void show(std::string_view text, std::string_view detail) {
    if (errorBox()) {
        errorBox()(kRegistryErrorCaption, text, detail);
    } else {
        std::cerr << kRegistryErrorCaption << ": " << text << " (" << detail << ")\n";
    }
}

void showFor(std::string_view text, const MachineRegistry& registry) {
    show(text, registry.lastProblem().empty()
                   ? "The registry file is " + registry.file().string() + "."
                   : registry.lastProblem());
}

void closeAndReport(const MachineRegistry& registry, RegKey& key) {
    if (registry.closeKey(key) != RegResult::Success) showFor(kCloseKeyFailed, registry);
}

void copyTerminated(std::span<char> buffer, std::string_view text) {
    if (buffer.empty()) return;
    const std::size_t count = std::min(text.size(), buffer.size() - 1);
    std::copy_n(text.begin(), count, buffer.begin());
    buffer[count] = '\0';
}

}  // namespace

void setRegistryErrorBox(RegistryErrorBox box) {
    errorBox() = std::move(box);
}

RegKey openAppKey(std::string_view application, std::string_view section) {
    const MachineRegistry registry(MachineRegistry::location());
    std::string path = "SOFTWARE\\Vashtorn\\";
    path += application;
    path += '\\';
    path += section;
    RegKey key = RegKey::root();
    if (path.size() > kKeyPathLimit) {
        show(kCreateKeyFailed, "The key path " + path + " is longer than " +
                                   std::to_string(kKeyPathLimit) + " characters.");
        return key;
    }
    if (registry.openKey(path, key) == RegResult::Success) return key;
    if (registry.createKey(path, key) == RegResult::Success) return key;
    const std::string createProblem = registry.lastProblem();
    // A key that this user may read but not write (a shared file that only an administrator
    // writes) is opened for reading, as the registry does for a machine key: its values are
    // read, and a change is refused by the set, which says so itself.
    if (registry.openKeyForReading(path, key) == RegResult::Success) return key;
    show(kCreateKeyFailed, createProblem.empty()
                               ? "The registry file is " + registry.file().string() + "."
                               : createProblem);
    return RegKey::root();
}

void writeRegString(std::string_view application, std::string_view section,
                    std::string_view valueName, std::string_view text) {
    RegKey key = openAppKey(application, section);
    const MachineRegistry registry(MachineRegistry::location());
    std::string data(text);
    data += '\0';
    if (registry.setValue(key, valueName, kRegSz, data) != RegResult::Success) {
        showFor(kSetValueFailed, registry);
    }
    closeAndReport(registry, key);
}

void readRegString(std::string_view application, std::string_view section,
                   std::string_view valueName, std::string_view defaultText,
                   std::span<char> buffer) {
    RegKey key = openAppKey(application, section);
    const MachineRegistry registry(MachineRegistry::location());
    std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
    // The value's type is not looked at: whatever bytes it holds are taken as the text.
    RegResult query = registry.queryValue(key, valueName, nullptr, buffer, size);
    closeAndReport(registry, key);
    if (query == RegResult::Success) {
        // Bytes stored without a terminator are terminated right after them, when the buffer
        // has room; a value that fills the buffer to the last byte has none and is refused.
        const auto data = buffer.first(size);
        if (std::find(data.begin(), data.end(), '\0') == data.end()) {
            if (size < buffer.size()) {
                buffer[size] = '\0';
            } else {
                query = RegResult::MoreData;
            }
        }
    }
    if (query != RegResult::Success) {
        writeRegString(application, section, valueName, defaultText);
        copyTerminated(buffer, defaultText);
    }
}

}  // namespace platform
