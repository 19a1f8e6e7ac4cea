#include "platform/os/clock.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace platform {

namespace {
struct tm localNow() {
    const time_t now = ::time(nullptr);
    struct tm parts {};
    ::localtime_r(&now, &parts);
    return parts;
}
}  // namespace

LocalDate localToday() {
    const struct tm parts = localNow();
    return LocalDate{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday};
}

int localHour() {
    return localNow().tm_hour;
}

void sleepMilliseconds(int milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
