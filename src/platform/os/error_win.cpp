// Windows error codes (GetLastError(), the registry's status codes) in portable terms, so that
// a refusal means the same on both systems.
#include <windows.h>

#include <cstdint>

#include "platform/os/system_error.h"

namespace platform {

namespace {

ErrorKind kindOf(DWORD code) {
    switch (code) {
        case ERROR_SUCCESS:
            return ErrorKind::None;
        // Nothing there: a missing file or folder, a drive or share that does not exist, a
        // folder part that is a file.
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_NOT_READY:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_NAME:
        case ERROR_DIRECTORY:
            return ErrorKind::NotFound;
        // Refused: permissions, the read-only attribute, a file another program opened without
        // sharing it, a write-protected medium.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_NETWORK_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return ErrorKind::AccessDenied;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return ErrorKind::Exists;
        // A byte range that another handle keeps locked.
        case ERROR_LOCK_VIOLATION:
        case ERROR_IO_PENDING:
            return ErrorKind::LockedElsewhere;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ErrorKind::NoSpace;
        case ERROR_TOO_MANY_OPEN_FILES:
            return ErrorKind::TooManyOpenFiles;
        default:
            return ErrorKind::Other;
    }
}

}  // namespace

std::string Error::message() const {
    const auto code = static_cast<DWORD>(osCode);
    char* text = nullptr;
    const DWORD length = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = length > 0 ? std::string(text, length) : std::string();
    if (text != nullptr) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    if (out.empty()) out = "Windows error " + std::to_string(code);
    return out;
}

Error errorOfKind(ErrorKind kind) {
    DWORD code = ERROR_IO_DEVICE;
    switch (kind) {
        case ErrorKind::None:
            return {};
        case ErrorKind::NotFound:
            code = ERROR_FILE_NOT_FOUND;
            break;
        case ErrorKind::AccessDenied:
        case ErrorKind::NotPermitted:
            code = ERROR_ACCESS_DENIED;
            break;
        case ErrorKind::Exists:
            code = ERROR_FILE_EXISTS;
            break;
        case ErrorKind::LockedElsewhere:
            code = ERROR_LOCK_VIOLATION;
            break;
        case ErrorKind::NoSpace:
            code = ERROR_DISK_FULL;
            break;
        case ErrorKind::TooManyOpenFiles:
            code = ERROR_TOO_MANY_OPEN_FILES;
            break;
        case ErrorKind::Other:
            break;
    }
    return {kind, static_cast<int>(code)};
}

namespace detail {

Error systemError(int code) {
    return {kindOf(static_cast<DWORD>(code)), code};
}

Error lastSystemError() {
    return systemError(static_cast<int>(::GetLastError()));
}

}  // namespace detail
}  // namespace platform
