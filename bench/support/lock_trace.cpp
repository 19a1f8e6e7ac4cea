// The card table's record locks, timed by replacing open, fcntl and close (lock_trace.h).
//
// How it works: open notes which descriptors name a card table; fcntl, after the system call
// returned, notes a granted record lock on such a descriptor as an open hold (fd, offset, the
// monotonic time), and an unlock ends every open hold of that descriptor inside the unlocked
// range; close ends the descriptor's holds. A hold ended goes into a fixed array of durations,
// which stopLockTrace sorts for the median, the 99th percentile and the most. A second lock of
// a record already held through the same descriptor is no new hold (the system merges them).
// A refused record or append lock goes to the hook, if one is set, with errno kept for the
// caller.
#include "lock_trace.h"

#include <fcntl.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

constexpr int kMaxDescriptor = 4096;
constexpr std::uint64_t kAppendLock = bench::kAppendLockOffset;
constexpr std::uint64_t kLowestRecordLock = 0x7FFFFFFE - 0x07FFFFFF;  // the file lock's start

struct OpenHold {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t since = 0;  // nanoseconds
};

bool tracing = false;
bench::RefusedCardLock refusedHook = nullptr;
std::array<bool, kMaxDescriptor> namesCardTable{};
std::array<OpenHold, 64> openHolds{};
std::array<std::uint64_t, 1 << 18> heldFor{};  // nanoseconds, the holds ended
std::size_t holdsEnded = 0;

std::uint64_t nowNanoseconds() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);  // the vDSO: no system call
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(t.tv_nsec);
}

bool isCardTable(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return ::strcasecmp(slash ? slash + 1 : path, "card.dbf") == 0;
}

void endHolds(int fd, std::uint64_t from, std::uint64_t length) {
    const std::uint64_t now = nowNanoseconds();
    for (OpenHold& hold : openHolds) {
        if (hold.fd != fd || hold.offset < from || (length != 0 && hold.offset >= from + length))
            continue;
        if (holdsEnded < heldFor.size()) heldFor[holdsEnded++] = now - hold.since;
        hold.fd = -1;
    }
}

void beginHold(int fd, std::uint64_t offset) {
    OpenHold* free = nullptr;
    for (OpenHold& hold : openHolds) {
        if (hold.fd == fd && hold.offset == offset) return;  // held already
        if (hold.fd < 0 && free == nullptr) free = &hold;
    }
    if (free != nullptr) *free = OpenHold{fd, offset, nowNanoseconds()};
}

// A lock call on a card table's descriptor that sets or releases a range.
bool isCardLockCall(int fd, int cmd) {
    return fd >= 0 && fd < kMaxDescriptor && namesCardTable[static_cast<std::size_t>(fd)] &&
           (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_SETLK || cmd == F_SETLKW);
}

bool isRecordLock(const struct flock& range) {
    const auto start = static_cast<std::uint64_t>(range.l_start);
    return range.l_type != F_UNLCK && range.l_len == 1 && start >= kLowestRecordLock &&
           start < kAppendLock;
}

void noteGrantedCall(int fd, const struct flock& range) {
    if (range.l_type == F_UNLCK) {
        endHolds(fd, static_cast<std::uint64_t>(range.l_start),
                 static_cast<std::uint64_t>(range.l_len));
    } else if (isRecordLock(range)) {
        beginHold(fd, static_cast<std::uint64_t>(range.l_start));
    }
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    unsigned mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, unsigned);
        va_end(arguments);
    }
    const long fd = ::syscall(SYS_openat, AT_FDCWD, path, flags, mode);
    if (fd >= 0 && fd < kMaxDescriptor)
        namesCardTable[static_cast<std::size_t>(fd)] = isCardTable(path);
    return static_cast<int>(fd);
}

extern "C" int fcntl(int fd, int cmd, ...) {
    va_list arguments;
    va_start(arguments, cmd);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    const long result = ::syscall(SYS_fcntl, fd, cmd, argument);
    if (!isCardLockCall(fd, cmd)) return static_cast<int>(result);
    const auto& range = *static_cast<const struct flock*>(argument);
    if (result == 0 && tracing) noteGrantedCall(fd, range);
    const bool appendLock = range.l_start == static_cast<off_t>(kAppendLock) && range.l_len == 1;
    if (result == -1 && (errno == EAGAIN || errno == EACCES) && refusedHook != nullptr &&
        (isRecordLock(range) || appendLock)) {
        const int refusal = errno;
        refusedHook(fd, static_cast<std::uint64_t>(range.l_start));
        errno = refusal;
    }
    return static_cast<int>(result);
}

extern "C" int close(int fd) {
    if (tracing && fd >= 0 && fd < kMaxDescriptor && namesCardTable[static_cast<std::size_t>(fd)])
        endHolds(fd, 0, 0);
    if (fd >= 0 && fd < kMaxDescriptor) namesCardTable[static_cast<std::size_t>(fd)] = false;
    return static_cast<int>(::syscall(SYS_close, fd));
}

namespace bench {

void onRefusedCardLock(RefusedCardLock hook) {
    refusedHook = hook;
}

void startLockTrace() {
    for (OpenHold& hold : openHolds) hold.fd = -1;
    holdsEnded = 0;
    tracing = true;
}

LockHolds stopLockTrace() {
    tracing = false;
    LockHolds holds;
    holds.count = holdsEnded;
    if (holdsEnded == 0) return holds;
    const auto first = heldFor.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(holdsEnded);
    std::sort(first, last);
    // Nearest rank: the smallest duration that at least that share of the holds do not exceed.
    auto rank = [&](double share) {
        const auto k = static_cast<std::size_t>(std::ceil(share * static_cast<double>(holdsEnded)));
        return static_cast<double>(heldFor[std::max<std::size_t>(k, 1) - 1]) / 1000.0;
    };
    holds.medianUs = rank(0.5);
    holds.p99Us = rank(0.99);
    holds.maxUs = static_cast<double>(heldFor[holdsEnded - 1]) / 1000.0;
    holds.over20ms = static_cast<std::uint64_t>(
        last - std::upper_bound(first, last, std::uint64_t{20} * 1000000u));
    return holds;
}

}  // namespace bench
