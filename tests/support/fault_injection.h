// Fault injection for the test builds: makes the n-th call of one kind through platform::File
// (or any kind) fail, move only half its bytes, find its lock held elsewhere, or kill the
// process with SIGKILL just before the call reaches the system.
//
// Test support, not part of the platform: linked only into test binaries and the crash
// harness's cardq_faulty (tools/CMakeLists.txt), as the object library cq_fault_injection, so
// that nothing needs to call it for it to be linked; the shipped programs carry no injector.
// It works through the file layer's seam (platform/os/file_hooks.h). Linking it installs the
// hook at start-up, armed from the environment when CQ_FAULT_AT is set:
//   CQ_FAULT_AT=n        the n-th matching call (counted from 1 since the process started)
//   CQ_FAULT_OP=kind     open create read write lock unlock truncate sync stat remove, or any
//                        (the default)
//   CQ_FAULT_KIND=what   kill (the default), eio (an error of kind Other), enospc (NoSpace),
//                        eacces (AccessDenied), short (half the bytes, then NoSpace for a write
//                        or a short read), busy (a lock found held elsewhere)
//   CQ_FAULT_STICKY=1    every matching call from the n-th on fails, not only that one
//   CQ_FAULT_COUNTS=file at a normal exit, write "kind count" lines of the calls seen, so a
//                        harness knows how many points a run has
//   CQ_FAULT_TRACE=1     print every call (its number, kind and size) on standard error, to
//                        find out what the n-th call of a failing run was
//   CQ_POWER_TRACE=file  (Linux) append every change of a file and every sync to `file`, for the
//                        power-loss harness: it rebuilds from that record what the disk could
//                        hold after a power cut at the point where the process was killed. The
//                        syncs are then recorded, not made (the harness decides what they kept).
//                        Record: per call u8 kind (platform::FileChange::Kind), i64 handle,
//                        u32 path length, path, u64 offset, u32 data length, data.
// Tests in the same process arm and disarm it directly.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/os/file_hooks.h"

namespace platform::faults {

enum class Effect { Kill, IoError, NoSpace, Denied, Short, Busy };

struct Plan {
    std::optional<FileOperation> operation;  // none: every kind of call counts
    std::uint64_t at = 0;                    // 0: never fires
    Effect effect = Effect::IoError;
    bool sticky = false;
};

// Starts counting afresh with this plan.
void arm(const Plan& plan);
void disarm();
// Calls seen since arm() (or start-up) of one kind, or of every kind.
std::uint64_t calls(std::optional<FileOperation> operation = std::nullopt);
// How many calls the plan has made fail so far, and the kind of the last one.
std::uint64_t fired();
std::optional<FileOperation> firedOn();

}  // namespace platform::faults
