// What every system's File shares: the fault hook and the change observer that each call passes
// before it reaches the system (file_hooks.h), and the reporting of errors. Internal to
// src/platform/os.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>

#include "platform/os/file.h"
#include "platform/os/file_hooks.h"
#include "platform/os/system_error.h"

namespace platform::detail {

// The installed hook's decision for one call (Proceed when none is installed).
FaultDecision consult(FileOperation operation, std::size_t bytes = 0);

// Closes a descriptor of this system (File::close counts it).
void closeDescriptor(int fd);

// Tells the installed change observer, if any.
void observe(const FileChange& change);
// Whether syncs are only counted (benchmarks).
bool syncsSkipped();

// Hands an error to a caller's optional out-parameter.
inline void report(Error* out, const Error& error) {
    if (out != nullptr) *out = error;
}

// True when the decision keeps the call from reaching the system at all.
inline bool refused(const FaultDecision& decision) {
    return decision.kind == FaultDecision::Kind::Fail ||
           decision.kind == FaultDecision::Kind::HeldElsewhere;
}

// Asks the hook about a call that moves no bytes: true when the call must not reach the
// system, with the hook's error in *error.
inline bool refusedByHook(FileOperation operation, Error* error) {
    const FaultDecision fault = consult(operation);
    if (!refused(fault)) return false;
    report(error, errorOfKind(fault.error));
    return true;
}

// What the hook lets a read or write of `size` bytes move: all of them, or the first part when
// the call is to fail after it (`failAfter`, a disk that fills up midway, a short read).
struct Transfer {
    std::size_t bytes = 0;
    std::optional<Error> failAfter;
};
// None when the call must not reach the system at all, with the hook's error in `error`.
inline std::optional<Transfer> transferByHook(FileOperation operation, std::size_t size,
                                              Error& error) {
    const FaultDecision fault = consult(operation, size);
    if (refused(fault)) {
        error = errorOfKind(fault.error);
        return std::nullopt;
    }
    if (fault.kind == FaultDecision::Kind::Partial)
        return Transfer{std::min(fault.bytes, size), errorOfKind(fault.error)};
    return Transfer{size, std::nullopt};
}

// Asks the hook about a lock: the outcome it decides on, or none when the lock is to be tried.
inline std::optional<LockOutcome> lockDecidedByHook(Error& error) {
    const FaultDecision fault = consult(FileOperation::Lock);
    if (fault.kind == FaultDecision::Kind::HeldElsewhere) {
        error = errorOfKind(ErrorKind::LockedElsewhere);
        return LockOutcome::HeldElsewhere;
    }
    if (fault.kind == FaultDecision::Kind::Fail) {
        error = errorOfKind(fault.error);
        return LockOutcome::Failed;
    }
    return std::nullopt;
}

}  // namespace platform::detail
