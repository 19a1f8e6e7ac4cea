// How long each card record stays locked, seen from this program's own lock calls.
//
// A program that links lock_trace.cpp has the C library's open, fcntl and close replaced by
// functions that make the same system call with the same arguments (so system call counts do
// not change) and, while a trace runs, note for the files named "card.dbf" (any letter case)
// when a record lock is granted and when it ends: an unlock of a range over it, or the close of
// the descriptor that holds it. A record lock is the one-byte form below the append lock
// (0x7FFFFFFE - n), the form of a table with a production index. Nothing is allocated and
// nothing of the clock costs a system call, so the drain's other counters stay as they are.
// A refused record lock, or append lock, can also be handed to a hook (onRefusedCardLock).
//
// Linux only; the engine's file layer reaches these calls through the C library by name.
#pragma once

#include <cstdint>

namespace bench {

// The holds that ended while the trace ran, in microseconds.
struct LockHolds {
    std::uint64_t count = 0;
    double medianUs = 0;
    double p99Us = 0;
    double maxUs = 0;
    std::uint64_t over20ms = 0;  // holds longer than 20 ms
};

// Forgets earlier holds and starts noting new ones.
void startLockTrace();
// Stops noting and sums up the holds noted since startLockTrace (locks still held are left out).
LockHolds stopLockTrace();

// Called for every record lock and append lock of a card table that another holder refused,
// with the descriptor and the lock's offset (the append lock's: kAppendLockOffset), before the
// refusal returns to the caller (trace or not). Tests use it to act while this process is
// waiting for a lock. nullptr: none.
inline constexpr std::uint64_t kAppendLockOffset = 0x7FFFFFFE;
using RefusedCardLock = void (*)(int fd, std::uint64_t offset);
void onRefusedCardLock(RefusedCardLock hook);

}  // namespace bench
