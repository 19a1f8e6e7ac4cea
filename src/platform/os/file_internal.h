// What every system's File shares: the fault hook and the change observer that each call passes
// before it reaches the system (file_hooks.h). Internal to src/platform/os.
#pragma once

#include <cstddef>

#include "platform/os/file.h"
#include "platform/os/file_hooks.h"

namespace platform::detail {

// The installed hook's decision for one call (Proceed when none is installed).
FaultDecision consult(FileOperation operation, std::size_t bytes = 0);

// Tells the installed change observer, if any.
void observe(const FileChange& change);
// Whether syncs are only counted (benchmarks).
bool syncsSkipped();

// True when the decision keeps the call from reaching the system at all.
inline bool refused(const FaultDecision& decision) {
    return decision.kind == FaultDecision::Kind::Fail ||
           decision.kind == FaultDecision::Kind::HeldElsewhere;
}

}  // namespace platform::detail
