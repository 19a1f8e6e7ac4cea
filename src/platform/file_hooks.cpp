#include "platform/file_hooks.h"

namespace platform {

IoCounters& ioCounters() {
    static IoCounters counters;
    return counters;
}

namespace {
FaultHook faultHook = nullptr;
}  // namespace

void installFaultHook(FaultHook hook) {
    faultHook = hook;
}

namespace detail {

FaultDecision consult(FileOperation operation, std::size_t bytes) {
    if (faultHook == nullptr) return {};
    return faultHook(operation, bytes);
}

}  // namespace detail
}  // namespace platform
