// The machine registry on Windows: HKEY_LOCAL_MACHINE itself, through the ANSI registry calls,
// always in the 32-bit view (KEY_WOW64_32KEY), so that this 64-bit program reads and writes the
// same values as the installation's 32-bit programs.
//
// Opening asks for full access. A user without administrator rights is refused that; the key is
// then opened for reading only, so a standard user still gets the value an administrator set,
// and a later change through that key is refused as it would have been anyway.
#include <windows.h>

#include <string>

#include "platform/os/system_error.h"
#include "platform/registry/registry_store.h"

namespace platform {

namespace {

constexpr REGSAM kView = KEY_WOW64_32KEY;

HKEY nativeOf(std::uintptr_t handle) {
    return reinterpret_cast<HKEY>(handle);
}

RegResult resultOf(LONG status) {
    switch (status) {
        case ERROR_SUCCESS:
            return RegResult::Success;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return RegResult::NotFound;
        case ERROR_ACCESS_DENIED:
            return RegResult::AccessDenied;
        case ERROR_MORE_DATA:
            return RegResult::MoreData;
        case ERROR_INVALID_HANDLE:
            return RegResult::InvalidHandle;
        case ERROR_INVALID_PARAMETER:
            return RegResult::InvalidParameter;
        default:
            return RegResult::BadFile;
    }
}

// The system's text for a refused call, for the administrator's eyes.
std::string refusal(std::string_view call, LONG status) {
    return std::string(call) + ": " + detail::systemError(static_cast<int>(status)).message();
}

}  // namespace

MachineRegistry::MachineRegistry(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path MachineRegistry::location() {
    return std::filesystem::path("HKEY_LOCAL_MACHINE");
}

RegResult MachineRegistry::fileProblem(RegResult result, std::string problem) const {
    problem_ = std::move(problem);
    return result;
}

RegResult MachineRegistry::openExisting(std::string_view subKey, RegKey& key,
                                        bool forReading) const {
    const std::string name(subKey);
    HKEY handle = nullptr;
    bool readOnly = forReading;
    LONG status = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0,
                                  (forReading ? KEY_READ : KEY_ALL_ACCESS) | kView, &handle);
    if (status == ERROR_ACCESS_DENIED && !forReading) {
        status = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_READ | kView, &handle);
        readOnly = true;
    }
    if (status != ERROR_SUCCESS)
        return fileProblem(resultOf(status), refusal("RegOpenKeyExA", status));
    problem_.clear();
    key = RegKey(keyPath(subKey), true, readOnly, reinterpret_cast<std::uintptr_t>(handle));
    return RegResult::Success;
}

RegResult MachineRegistry::createKey(std::string_view subKey, RegKey& key) const {
    const std::string name(subKey);
    HKEY handle = nullptr;
    const LONG status =
        ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_ALL_ACCESS | kView, nullptr, &handle, nullptr);
    if (status != ERROR_SUCCESS)
        return fileProblem(resultOf(status), refusal("RegCreateKeyExA", status));
    problem_.clear();
    key = RegKey(keyPath(subKey), true, false, reinterpret_cast<std::uintptr_t>(handle));
    return RegResult::Success;
}

// HKEY_LOCAL_MACHINE itself holds no values of ours: a value call on the root handle fails
// without asking the system, as on Linux.
RegResult MachineRegistry::queryValue(const RegKey& key, std::string_view name, std::uint32_t* type,
                                      std::span<char> buffer, std::uint32_t& size) const {
    if (!key.isOpen() || key.isRoot()) {
        problem_ = "The key " + keyPath({}) + " holds no values.";
        return RegResult::InvalidHandle;
    }
    const std::string valueName(name);
    DWORD valueType = 0;
    DWORD count = static_cast<DWORD>(buffer.size());
    const LONG status =
        ::RegQueryValueExA(nativeOf(key.handle_), valueName.c_str(), nullptr, &valueType,
                           reinterpret_cast<BYTE*>(buffer.data()), &count);
    size = count;
    if (type != nullptr) *type = valueType;
    if (status != ERROR_SUCCESS)
        return fileProblem(resultOf(status), refusal("RegQueryValueExA", status));
    problem_.clear();
    return RegResult::Success;
}

RegResult MachineRegistry::setValue(const RegKey& key, std::string_view name, std::uint32_t type,
                                    std::span<const char> data) const {
    if (!key.isOpen() || key.isRoot()) {
        problem_ = "The key " + keyPath({}) + " holds no values.";
        return RegResult::InvalidHandle;
    }
    const std::string valueName(name);
    const LONG status = ::RegSetValueExA(nativeOf(key.handle_), valueName.c_str(), 0, type,
                                         reinterpret_cast<const BYTE*>(data.data()),
                                         static_cast<DWORD>(data.size()));
    if (status != ERROR_SUCCESS)
        return fileProblem(resultOf(status), refusal("RegSetValueExA", status));
    problem_.clear();
    return RegResult::Success;
}

RegResult MachineRegistry::closeKey(RegKey& key) const {
    if (!key.isOpen()) return RegResult::InvalidHandle;
    if (key.isRoot()) {
        key = RegKey();
        return RegResult::Success;
    }
    const LONG status = ::RegCloseKey(nativeOf(key.handle_));
    key = RegKey();
    if (status != ERROR_SUCCESS)
        return fileProblem(resultOf(status), refusal("RegCloseKey", status));
    return RegResult::Success;
}

}  // namespace platform
