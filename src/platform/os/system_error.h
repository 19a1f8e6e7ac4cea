// This system's error codes in portable terms (error.h): the one place per system where its
// codes become kinds. Internal to src/platform.
#pragma once

#include "platform/os/error.h"

namespace platform::detail {

// An errno value on Linux, a GetLastError() or registry status code on Windows.
Error systemError(int code);
// The calling thread's last error (errno, or GetLastError()).
Error lastSystemError();

}  // namespace platform::detail
