#include "store/table_context.h"

#include "platform/os/clock.h"

namespace store {

void TableContext::waitBetweenLockAttempts() {
    const int milliseconds = lockDelay * 10;
    if (lockWait_) {
        lockWait_(milliseconds);
    } else {
        platform::sleepMilliseconds(milliseconds);
    }
}

}  // namespace store
