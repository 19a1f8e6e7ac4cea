// Linux error numbers (errno) in portable terms.
#include <cerrno>
#include <cstring>

#include "platform/os/system_error.h"

namespace platform {

namespace {

ErrorKind kindOf(int code) {
    switch (code) {
        case 0:
            return ErrorKind::None;
        case ENOENT:
        case ENOTDIR:
            return ErrorKind::NotFound;
        case EACCES:
        case EROFS:  // a read-only file system refuses as a read-only file does
            return ErrorKind::AccessDenied;
        case EPERM:
            return ErrorKind::NotPermitted;
        case EEXIST:
            return ErrorKind::Exists;
        case EAGAIN:
            return ErrorKind::LockedElsewhere;
        case ENOSPC:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return ErrorKind::NoSpace;
        case EMFILE:
        case ENFILE:
            return ErrorKind::TooManyOpenFiles;
        default:
            return ErrorKind::Other;
    }
}

}  // namespace

std::string Error::message() const {
    return std::strerror(osCode);
}

Error errorOfKind(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::None:
            return {};
        case ErrorKind::NotFound:
            return {kind, ENOENT};
        case ErrorKind::AccessDenied:
            return {kind, EACCES};
        case ErrorKind::NotPermitted:
            return {kind, EPERM};
        case ErrorKind::Exists:
            return {kind, EEXIST};
        case ErrorKind::LockedElsewhere:
            return {kind, EAGAIN};
        case ErrorKind::NoSpace:
            return {kind, ENOSPC};
        case ErrorKind::TooManyOpenFiles:
            return {kind, EMFILE};
        case ErrorKind::Other:
            break;
    }
    return {ErrorKind::Other, EIO};
}

namespace detail {

Error systemError(int code) {
    return {kindOf(code), code};
}

Error lastSystemError() {
    return systemError(errno);
}

}  // namespace detail
}  // namespace platform
