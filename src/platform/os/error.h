// What went wrong in a call to the system, in the terms both systems share. Each system's code
// maps its own error codes onto these kinds (error_posix.cpp, error_win.cpp); callers decide on
// the kind alone and keep the system's code for nothing but the message, so no error number of
// either system is looked at outside this folder.
#pragma once

#include <string>

namespace platform {

enum class ErrorKind {
    None,
    NotFound,          // no such file, or a folder on the way is missing
    AccessDenied,      // refused by the file's or folder's rights, or a read-only file system
    NotPermitted,      // an operation the system does not allow on this file
    Exists,            // something is there already
    LockedElsewhere,   // another holder keeps a conflicting lock
    NoSpace,           // the disk or the user's quota is full
    TooManyOpenFiles,  // this process or the system has no file handle left
    Other,
};

struct Error {
    ErrorKind kind = ErrorKind::None;
    int osCode = 0;  // errno on Linux, a GetLastError() code on Windows: for message() only

    explicit operator bool() const { return kind != ErrorKind::None; }
    // The system's own text for the code, for messages meant for an administrator.
    std::string message() const;
};

// An error of this kind with a code of this system that means it: for failures that come from
// no system call (a write that moved no bytes, the test builds' fault hook).
Error errorOfKind(ErrorKind kind);

}  // namespace platform
