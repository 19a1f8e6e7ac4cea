#include <cerrno>
#include <cstring>

#include "platform/os/file.h"

namespace platform {

// The one place where an error number becomes a decision. On Windows the file layer has already
// put the system's code into these terms (win_errors.cpp), so both systems meet here.
ErrorKind errorKind(int errorNumber) {
    switch (errorNumber) {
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

std::string errorMessage(int errorNumber) {
    return std::strerror(errorNumber);
}

}  // namespace platform
