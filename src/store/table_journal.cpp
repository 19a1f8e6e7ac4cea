#include "store/table_journal.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "store/data4.h"
#include "store/dbf_header.h"
#include "store/table_index.h"

namespace store {

namespace {

// Pack journal layout: a fixed header, then the original bytes of records [first, oldCount).
constexpr char kPackMagic[8] = {'C', 'Q', 'P', 'A', 'C', 'K', '0', '1'};
constexpr std::size_t kHeaderLengthAt = 8;
constexpr std::size_t kRecordLengthAt = 12;
constexpr std::size_t kOldCountAt = 16;
constexpr std::size_t kNewCountAt = 20;
constexpr std::size_t kFirstAt = 24;
constexpr std::size_t kCommittedAt = 28;  // not under the checksum: written after it
constexpr std::size_t kChecksumAt = 32;
constexpr std::size_t kPackHeaderSize = 40;
constexpr std::size_t kChunkRecords = 512;
constexpr int kSettlePollMilliseconds = 10;

class Checksum {
  public:
    void add(std::span<const char> bytes) {
        for (const char c : bytes) {
            value_ ^= static_cast<unsigned char>(c);
            value_ *= 0x100000001b3ull;
        }
    }
    std::uint64_t value() const { return value_; }

  private:
    std::uint64_t value_ = 0xcbf29ce484222325ull;
};

void writeLe64(char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint64_t readLe64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::uint64_t recordOffset(const Data4& t, std::uint32_t index) {
    return t.schema.headerLength + static_cast<std::uint64_t>(index) * t.schema.recordLength;
}

long countOnDisk(Data4& t) {
    char bytes[4];
    if (t.file.readAt(kRecordCountOffset, bytes) != 4) return -1;
    return static_cast<long>(readLe32(bytes));
}

struct PackHeader {
    std::uint32_t oldCount = 0;
    std::uint32_t newCount = 0;
    std::uint32_t first = 0;
    bool committed = false;
};

// Reads and checks a pack journal: false when it is not a complete one for this table.
bool readPackJournal(Data4& t, platform::File& journal, std::int64_t size, PackHeader* out) {
    if (size < static_cast<std::int64_t>(kPackHeaderSize)) return false;
    char header[kPackHeaderSize];
    if (journal.readAt(0, header) != static_cast<std::int64_t>(kPackHeaderSize)) return false;
    if (std::memcmp(header, kPackMagic, sizeof kPackMagic) != 0) return false;
    if (readLe32(header + kHeaderLengthAt) != t.schema.headerLength ||
        readLe32(header + kRecordLengthAt) != t.schema.recordLength) {
        return false;
    }
    PackHeader h;
    h.oldCount = readLe32(header + kOldCountAt);
    h.newCount = readLe32(header + kNewCountAt);
    h.first = readLe32(header + kFirstAt);
    h.committed = header[kCommittedAt] != 0;
    if (h.first > h.newCount || h.newCount > h.oldCount) return false;
    const std::uint64_t imageBytes =
        static_cast<std::uint64_t>(h.oldCount - h.first) * t.schema.recordLength;
    if (static_cast<std::uint64_t>(size) != kPackHeaderSize + imageBytes) return false;
    Checksum sum;
    sum.add(std::span<const char>(header, kCommittedAt));
    std::vector<char> chunk(std::min<std::uint64_t>(imageBytes, 1 << 20));
    for (std::uint64_t done = 0; done < imageBytes;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), imageBytes - done));
        const std::span<char> part(chunk.data(), n);
        if (journal.readAt(kPackHeaderSize + done, part) != static_cast<std::int64_t>(n))
            return false;
        sum.add(part);
        done += n;
    }
    if (sum.value() != readLe64(header + kChecksumAt)) return false;
    *out = h;
    return true;
}

// Whether the records [newCount, oldCount) still hold the bytes the journal kept of them.
int tailUntouched(Data4& t, platform::File& journal, const PackHeader& h, bool* untouched) {
    const std::size_t length = t.schema.recordLength;
    std::vector<char> kept(length * kChunkRecords), now(length * kChunkRecords);
    for (std::uint32_t at = h.newCount; at < h.oldCount; at += kChunkRecords) {
        const std::uint32_t n = std::min<std::uint32_t>(kChunkRecords, h.oldCount - at);
        const std::span<char> a(kept.data(), n * length), b(now.data(), n * length);
        if (journal.readAt(kPackHeaderSize + static_cast<std::uint64_t>(at - h.first) * length,
                           a) != static_cast<std::int64_t>(a.size())) {
            return t.code.reportError(e4::read, 94301, "pack recovery", {t.journal.string()});
        }
        // A table cut shorter than the old count was cut by the pack itself.
        const std::int64_t got = t.file.readAt(recordOffset(t, at), b);
        if (got < 0) return t.code.reportError(e4::read, 94302, "pack recovery", {t.path.string()});
        if (got != static_cast<std::int64_t>(b.size())) {
            *untouched = false;
            return 0;
        }
        if (!std::equal(a.begin(), a.end(), b.begin())) {
            *untouched = false;
            return 0;
        }
    }
    *untouched = true;
    return 0;
}

// Puts a pack right by its journal: rolled back when it had not reached its new count, else
// left finished (the caller cuts the file and rebuilds the tags).
int recoverPack(Data4& t, platform::File& journal, std::int64_t size, int location) {
    PackHeader h;
    if (!readPackJournal(t, journal, size, &h)) return 0;  // never complete: nothing moved
    const long count = countOnDisk(t);
    if (count < 0)
        return t.code.reportError(e4::read, location, "pack recovery", {t.path.string()});
    bool finished = h.committed || count < static_cast<long>(h.oldCount);
    if (!finished) {
        bool untouched = true;
        const int r = tailUntouched(t, journal, h, &untouched);
        if (r != 0) return r;
        finished = !untouched;
    }
    if (finished) return 0;
    // Roll back: the moved-over records [first, newCount) get their own bytes again.
    const std::size_t length = t.schema.recordLength;
    std::vector<char> chunk(length * kChunkRecords);
    for (std::uint32_t at = h.first; at < h.newCount; at += kChunkRecords) {
        const std::uint32_t n = std::min<std::uint32_t>(kChunkRecords, h.newCount - at);
        const std::span<char> part(chunk.data(), n * length);
        if (journal.readAt(kPackHeaderSize + static_cast<std::uint64_t>(at - h.first) * length,
                           part) != static_cast<std::int64_t>(part.size())) {
            return t.code.reportError(e4::read, location, "pack recovery", {t.path.string()});
        }
        if (!t.file.writeAt(recordOffset(t, at), part))
            return t.code.reportError(e4::write, location, "pack recovery", {t.path.string()});
    }
    return 0;
}

// The whole-table lock and, when the index is open, the index lock, taken without waiting.
int tryRepairLocks(Data4& t, bool* granted) {
    *granted = false;
    switch (t.file.lock(lockpos::kWholeTableStart, lockpos::kWholeTableLength)) {
        case platform::LockOutcome::Granted:
            break;
        case platform::LockOutcome::HeldElsewhere:
            return 0;
        case platform::LockOutcome::Failed:
            return t.code.reportError(e4::lock, 94101, "lock", {t.path.string()});
    }
    if (t.index) {
        const int r = t.index->tryBeginWrites();  // the caller polls
        if (r != 0) {
            t.file.unlock(lockpos::kWholeTableStart, lockpos::kWholeTableLength);
            return r == r4locked ? 0 : r;
        }
    }
    *granted = true;
    return 0;
}

void releaseRepairLocks(Data4& t) {
    if (t.index) t.index->releaseLock();
    t.file.unlock(lockpos::kWholeTableStart, lockpos::kWholeTableLength);
}

}  // namespace

bool creationRefused(int errorNumber) {
    return errorNumber == EACCES || errorNumber == EPERM || errorNumber == EROFS;
}

std::filesystem::path journalPathFor(const std::filesystem::path& tableFile) {
    const std::string extension = tableFile.extension().string();
    const bool upper = std::any_of(extension.begin(), extension.end(),
                                   [](unsigned char c) { return std::isupper(c) != 0; });
    std::filesystem::path path = tableFile;
    path.replace_extension(upper ? ".CQJ" : ".cqj");
    return path;
}

int SessionMarker::begin(Data4& table, int location) {
    table_ = &table;
    int error = 0;
    if (platform::createEmptyFile(table.journal, &error)) {
        owned_ = true;
        return 0;
    }
    owned_ = false;
    if (error == EEXIST) return 0;  // a dead writer's mark: it stays until repaired
    table_ = nullptr;
    if (creationRefused(error)) return 0;
    return table.code.reportError(e4::write, location, "write session",
                                  {table.journal.string(), std::strerror(error)});
}

void SessionMarker::finish() {
    // A mark that cannot be removed only costs the next open a needless repair.
    if (table_ && owned_) platform::removeFile(table_->journal);
    table_ = nullptr;
    owned_ = false;
}

int PackJournal::write(Data4& t, std::uint32_t oldCount, std::uint32_t newCount,
                       std::uint32_t first, int location) {
    int error = 0;
    platform::File journal =
        platform::File::create(t.journal, &error, platform::File::CreateMode::Truncate);
    auto fail = [&](int code) {
        journal.close();
        platform::removeFile(t.journal);
        return t.code.reportError(code, location, "d4pack", {t.journal.string()});
    };
    if (!journal.isOpen()) {
        if (creationRefused(error)) return 0;
        return t.code.reportError(e4::write, location, "d4pack",
                                  {t.journal.string(), std::strerror(error)});
    }
    char header[kPackHeaderSize] = {};
    std::memcpy(header, kPackMagic, sizeof kPackMagic);
    writeLe32(header + kHeaderLengthAt, t.schema.headerLength);
    writeLe32(header + kRecordLengthAt, t.schema.recordLength);
    writeLe32(header + kOldCountAt, oldCount);
    writeLe32(header + kNewCountAt, newCount);
    writeLe32(header + kFirstAt, first);
    Checksum sum;
    sum.add(std::span<const char>(header, kCommittedAt));
    // The image first, the header last: a journal cut short by a kill has no valid header.
    const std::size_t length = t.schema.recordLength;
    std::vector<char> chunk(length * kChunkRecords);
    for (std::uint32_t at = first; at < oldCount; at += kChunkRecords) {
        const std::uint32_t n = std::min<std::uint32_t>(kChunkRecords, oldCount - at);
        const std::span<char> part(chunk.data(), n * length);
        if (t.file.readAt(recordOffset(t, at), part) != static_cast<std::int64_t>(part.size()))
            return fail(e4::read);
        if (!journal.writeAt(kPackHeaderSize + static_cast<std::uint64_t>(at - first) * length,
                             part))
            return fail(e4::write);
        sum.add(part);
    }
    writeLe64(header + kChecksumAt, sum.value());
    if (!journal.writeAt(0, header)) return fail(e4::write);
    table_ = &t;
    return 0;
}

void PackJournal::markCommitted() {
    if (!table_) return;
    platform::File journal =
        platform::File::open(table_->journal, platform::OpenMode::ReadWrite, nullptr);
    const char mark = 1;
    if (journal.isOpen()) journal.writeAt(kCommittedAt, std::span(&mark, 1));
}

void PackJournal::finish() {
    if (table_) platform::removeFile(table_->journal);
    table_ = nullptr;
}

bool cutAfterRecords(Data4& t, std::uint32_t count) {
    const std::int64_t size = t.file.size();
    if (size < 0) return false;
    const std::uint64_t end = recordOffset(t, count);
    if (static_cast<std::uint64_t>(size) <= end + 1) return true;
    const char mark = '\x1A';
    return t.file.truncate(end + 1) && t.file.writeAt(end, std::span(&mark, 1));
}

int repairTable(Data4& t, bool cutTrailing, int location) {
    int error = 0;
    platform::File journal = platform::File::open(t.journal, platform::OpenMode::ReadOnly, &error);
    if (!journal.isOpen()) {
        if (error == ENOENT) return 0;  // repaired meanwhile
        return t.code.reportError(e4::open, location, "repair",
                                  {t.journal.string(), std::strerror(error)});
    }
    const std::int64_t size = journal.size();
    if (size < 0) return t.code.reportError(e4::read, location, "repair", {t.journal.string()});
    if (size > 0) {
        const int r = recoverPack(t, journal, size, location);
        if (r != 0) return r;
    }
    journal.close();
    if (cutTrailing) {
        const long count = countOnDisk(t);
        if (count < 0) return t.code.reportError(e4::read, location, "repair", {t.path.string()});
        if (!cutAfterRecords(t, static_cast<std::uint32_t>(count)))
            return t.code.reportError(e4::write, location, "repair", {t.path.string()});
    }
    if (t.index) {
        int r = t.index->rebuildTags();
        if (r == 0) r = t.index->bumpChangeCounter();
        if (r != 0) return r;
    } else if (t.schema.hasProductionIndex()) {
        return 0;  // opened without its index: the tags wait for an open that has it
    }
    // A writer repairing its own session leaves the mark to its SessionMarker: one found there
    // before it began may still stand for a record beyond the count that only a full repair cuts.
    if (!cutTrailing) return 0;
    if (!platform::removeFile(t.journal, &error))
        return t.code.reportError(e4::write, location, "repair",
                                  {t.journal.string(), std::strerror(error)});
    return 0;
}

int settleTable(Data4& t, int location) {
    if (t.settled) return 0;
    if (t.readOnly) {
        t.settled = true;  // nothing of this engine's writes can be pending on it
        return 0;
    }
    int error = 0;
    const std::int64_t budget =
        t.code.lockTries > 0 ? std::int64_t{t.code.lockTries} * t.code.lockDelay * 10 : -1;
    const std::int64_t start = platform::monotonicMilliseconds();
    for (;;) {
        switch (platform::pathState(t.journal, &error)) {
            case platform::PathState::Absent:
                t.settled = true;
                return 0;
            case platform::PathState::Unknown:
                return t.code.reportError(e4::open, location, "d4open",
                                          {t.journal.string(), std::strerror(error)});
            case platform::PathState::Present:
                break;
        }
        // A live writer holds a lock that the repair needs and removes its mark before it lets
        // go, so a mark seen under both locks is a dead writer's.
        bool granted = false;
        int r = tryRepairLocks(t, &granted);
        if (r != 0) return r;
        if (granted) {
            r = repairTable(t, /*cutTrailing=*/true, location);
            releaseRepairLocks(t);
            if (r == 0) t.settled = true;
            return r;
        }
        if (budget >= 0 && platform::monotonicMilliseconds() - start >= budget) return r4locked;
        platform::sleepMilliseconds(kSettlePollMilliseconds);
    }
}

}  // namespace store
