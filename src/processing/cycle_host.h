// The status codes with which every poll pass ends, and what a pass needs from its
// surroundings: the status display, the poll timer and the clock.
//
// The tray application, the command-line tool and the tests each provide a host; the clock
// calls are the only place where the pass and the command processor learn today's date and
// the hour, so a test can run the date rules on a fixed day.
#pragma once

#include <string_view>

namespace processing {

enum Status : int {
    StatusAwaiting = 0,
    StatusProcessing = 1,
    StatusOpenError = 2,
    StatusLockError = 3,
    StatusCardTypeError = 4,
};

// "Awaiting Cards...", "Processing Card...", "Error Opening File...", "Error Locking File...",
// "Problem with CardType..."; an empty text for any other value.
std::string_view statusText(int status);

class CycleHost {
  public:
    virtual ~CycleHost() = default;
    virtual void showStatus(int status) = 0;
    virtual void setTimerEnabled(bool enabled) = 0;
    // Julian day number of today's local date.
    virtual long todayDayNumber() = 0;
    // Hour of the local time of day, 0 to 23.
    virtual int localHour() = 0;
};

// The computer's clock for the two clock calls; the status display and the timer are left to
// a subclass.
class SystemClockHost : public CycleHost {
  public:
    long todayDayNumber() override;
    int localHour() override;
};

}  // namespace processing
