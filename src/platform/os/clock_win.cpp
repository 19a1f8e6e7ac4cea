// The clock on Windows: the local time of day from GetLocalTime.
#include <windows.h>

#include "platform/os/clock.h"

namespace platform {

LocalDate localToday() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return LocalDate{now.wYear, now.wMonth, now.wDay};
}

int localHour() {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return now.wHour;
}

void sleepMilliseconds(int milliseconds) {
    if (milliseconds > 0) ::Sleep(static_cast<DWORD>(milliseconds));
}

}  // namespace platform
