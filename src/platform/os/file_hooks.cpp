#include "platform/os/file_hooks.h"

#include "platform/os/file_internal.h"

namespace platform {

IoCounters& ioCounters() {
    static IoCounters counters;
    return counters;
}

namespace {
FaultHook faultHook = nullptr;
ChangeObserver changeObserver = nullptr;
bool syncsOnlyCounted = false;
}  // namespace

void installFaultHook(FaultHook hook) {
    faultHook = hook;
}

void installChangeObserver(ChangeObserver observer) {
    changeObserver = observer;
}

void skipSyncsForMeasurement(bool skip) {
    syncsOnlyCounted = skip;
}

namespace detail {

FaultDecision consult(FileOperation operation, std::size_t bytes) {
    if (faultHook == nullptr) return {};
    return faultHook(operation, bytes);
}

void observe(const FileChange& change) {
    if (changeObserver != nullptr) changeObserver(change);
}

bool syncsSkipped() {
    return syncsOnlyCounted;
}

}  // namespace detail
}  // namespace platform
