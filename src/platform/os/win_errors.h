// Windows error codes in errno terms (ENOENT, EACCES, EROFS, EEXIST, EAGAIN, ENOSPC...), which
// errorKind() (error_kind.cpp) turns into the portable kinds the store decides on, so that a
// refusal means the same on both systems: the one place where the Windows build translates
// them. Internal to src/platform, Windows only.
#pragma once

#include <cstdint>
#include <string>

namespace platform::detail {

// The errno value with the meaning of a GetLastError() code.
int errnoFromWindows(std::uint32_t windowsError);
// The last Windows error as an errno value.
int lastErrnoFromWindows();
// The system's own text for a Windows error code, for messages meant for an administrator.
std::string describeWindowsError(std::uint32_t windowsError);

}  // namespace platform::detail
