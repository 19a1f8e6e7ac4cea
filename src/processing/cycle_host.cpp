#include "processing/cycle_host.h"

#include <array>

#include "platform/os/clock.h"
#include "store/date4.h"

namespace processing {

std::string_view statusText(int status) {
    static constexpr std::array<std::string_view, 5> kTexts = {
        "Awaiting Cards...", "Processing Card...", "Error Opening File...", "Error Locking File...",
        "Problem with CardType..."};
    if (status < 0 || status >= static_cast<int>(kTexts.size())) return {};
    return kTexts[static_cast<std::size_t>(status)];
}

long SystemClockHost::todayDayNumber() {
    const platform::LocalDate today = platform::localToday();
    return store::dayFromYmd(today.year, today.month, today.day);
}

int SystemClockHost::localHour() {
    return platform::localHour();
}

}  // namespace processing
