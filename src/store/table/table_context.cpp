#include "store/table/table_context.h"

#include "platform/os/clock.h"

namespace store {

int TableContext::reportError(int code, int location, std::string_view operation,
                              std::initializer_list<std::string_view> details) {
    return reportError(code, location, operation,
                       std::span<const std::string_view>(details.begin(), details.size()));
}

int TableContext::reportError(int code, int location, std::string_view operation,
                              std::span<const std::string_view> details) {
    status_ = code;
    if (errorBoxShown)
        deliver(KitReport{KitReport::Kind::Error, code, location, operation, details});
    return code;
}

void TableContext::waitBetweenLockAttempts() {
    const int milliseconds = lockDelay * 10;
    if (lockWait_) {
        lockWait_(milliseconds);
    } else {
        platform::sleepMilliseconds(milliseconds);
    }
}

int TableContext::reportRefusal(std::string_view indexFile, std::string_view tag,
                                std::string_view collation, std::string_view operation,
                                std::string_view unknownCodePage) {
    ++refusals_;
    std::string shown(indexFile);
    shown += '\n';
    shown += tag;
    for (const std::string& s : refusedTagsShown_) {
        if (s == shown) return r4refused;
    }
    refusedTagsShown_.push_back(std::move(shown));
    if (!errorBoxShown) return r4refused;
    const std::string_view details[] = {indexFile, tag, collation, unknownCodePage};
    deliver(KitReport{KitReport::Kind::Refusal, r4refused, 0, operation, details});
    return r4refused;
}

}  // namespace store
