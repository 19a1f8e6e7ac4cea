// The clock on Windows: the local time of day from GetLocalTime.
#include <windows.h>

#include <chrono>
#include <ctime>
#include <thread>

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

std::int64_t wallSeconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::int64_t monotonicMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void sleepMilliseconds(int milliseconds) {
    if (milliseconds > 0) ::Sleep(static_cast<DWORD>(milliseconds));
}

}  // namespace platform
