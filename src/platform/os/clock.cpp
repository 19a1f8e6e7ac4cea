// The parts of the clock that the standard library gives alike on both systems; the local
// time of day and waiting are each system's own (clock_posix.cpp, clock_win.cpp).
#include "platform/os/clock.h"

#include <chrono>
#include <ctime>

namespace platform {

std::int64_t wallSeconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::int64_t monotonicMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace platform
