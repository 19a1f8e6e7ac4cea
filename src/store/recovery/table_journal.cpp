#include "store/recovery/table_journal.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/file.h"
#include "store/format/coding.h"
#include "store/format/dbf_header.h"
#include "store/index/table_index.h"
#include "store/table/data4.h"
#include "store/table/error_locations.h"

namespace store {

namespace {

// Pack journal layout: a fixed header, then the original bytes of the slots [first, newCount).
constexpr char kPackMagic[8] = {'C', 'Q', 'P', 'A', 'C', 'K', '0', '2'};
constexpr std::size_t kHeaderLengthAt = 8;
constexpr std::size_t kRecordLengthAt = 12;
constexpr std::size_t kOldCountAt = 16;
constexpr std::size_t kNewCountAt = 20;
constexpr std::size_t kFirstAt = 24;
constexpr std::size_t kTailDigestAt = 28;
constexpr std::size_t kCommittedAt = 36;  // not under the checksum: written after it
constexpr std::size_t kChecksumAt = 40;
constexpr std::size_t kPackHeaderSize = 48;
constexpr std::size_t kChunkRecords = 512;
constexpr int kSettlePollMilliseconds = 10;

std::uint64_t recordOffset(const Data4& t, std::uint32_t index) {
    return t.schema().headerLength + static_cast<std::uint64_t>(index) * t.schema().recordLength;
}

std::uint64_t digestOf(std::span<const char> bytes) {
    Fnv64 sum;
    sum.add(bytes);
    return sum.value();
}

void chainDigest(Fnv64& chain, std::uint64_t digest) {
    char bytes[8];
    writeLe64(bytes, digest);
    chain.add(bytes);
}

// Adds the digest of every record of [from, to) to chain; read(at, bytes) fills bytes with
// records from `at` on and says whether it could.
template <typename Read>
bool chainRecords(Fnv64& chain, std::uint32_t from, std::uint32_t to, std::size_t length,
                  Read read) {
    std::vector<char> buffer;
    for (std::uint32_t at = from; at < to;) {
        const std::uint32_t n = std::min<std::uint32_t>(kChunkRecords, to - at);
        buffer.resize(std::size_t{n} * length);
        if (!read(at, std::span<char>(buffer))) return false;
        for (std::uint32_t i = 0; i < n; ++i)
            chainDigest(chain, digestOf(std::span<const char>(buffer).subspan(i * length, length)));
        at += n;
    }
    return true;
}

struct PackHeader {
    std::uint32_t oldCount = 0;
    std::uint32_t newCount = 0;
    std::uint32_t first = 0;
    std::uint64_t tailDigest = 0;
    bool committed = false;
};

// Reads and checks a pack journal: false when it is not a complete one for this table.
bool readPackJournal(Data4& t, platform::File& journal, std::int64_t size, PackHeader* out) {
    if (size < static_cast<std::int64_t>(kPackHeaderSize)) return false;
    char header[kPackHeaderSize];
    if (journal.readAt(0, header) != static_cast<std::int64_t>(kPackHeaderSize)) return false;
    if (std::memcmp(header, kPackMagic, sizeof kPackMagic) != 0) return false;
    if (readLe32(header + kHeaderLengthAt) != t.schema().headerLength ||
        readLe32(header + kRecordLengthAt) != t.schema().recordLength) {
        return false;
    }
    PackHeader h;
    h.oldCount = readLe32(header + kOldCountAt);
    h.newCount = readLe32(header + kNewCountAt);
    h.first = readLe32(header + kFirstAt);
    h.tailDigest = readLe64(header + kTailDigestAt);
    h.committed = header[kCommittedAt] != 0;
    if (h.first > h.newCount || h.newCount > h.oldCount) return false;
    const std::size_t length = t.schema().recordLength;
    const std::uint64_t imageBytes = static_cast<std::uint64_t>(h.newCount - h.first) * length;
    if (static_cast<std::uint64_t>(size) != kPackHeaderSize + imageBytes) return false;
    Fnv64 sum;
    sum.add(std::span<const char>(header, kCommittedAt));
    const bool read = chainRecords(
        sum, h.first, h.newCount, length, [&](std::uint32_t at, std::span<char> bytes) {
            return journal.readAt(kPackHeaderSize + std::uint64_t{at - h.first} * length, bytes) ==
                   static_cast<std::int64_t>(bytes.size());
        });
    if (!read || sum.value() != readLe64(header + kChecksumAt)) return false;
    *out = h;
    return true;
}

// Whether the records [newCount, oldCount) still match the digest the journal kept of them.
int tailUntouched(Data4& t, const PackHeader& h, bool* untouched) {
    Fnv64 tail;
    bool failed = false;
    // A table cut shorter than the old count was cut by the pack itself.
    const bool whole = chainRecords(tail, h.newCount, h.oldCount, t.schema().recordLength,
                                    [&](std::uint32_t at, std::span<char> bytes) {
                                        const std::int64_t got =
                                            t.file().readAt(recordOffset(t, at), bytes);
                                        if (got < 0) failed = true;
                                        return got == static_cast<std::int64_t>(bytes.size());
                                    });
    if (failed)
        return t.context().reportError(e4::read, loc::kPackRecovery, "pack recovery",
                                       {t.path().string()});
    *untouched = whole && tail.value() == h.tailDigest;
    return 0;
}

// Puts a pack right by its journal: rolled back when it had not reached its new count, else
// left finished (the caller cuts the file and rebuilds the tags).
int recoverPack(Data4& t, platform::File& journal, std::int64_t size, int location) {
    PackHeader h;
    if (!readPackJournal(t, journal, size, &h)) return 0;  // never complete: nothing moved
    const std::int64_t count = t.countInHeader();
    if (count < 0)
        return t.context().reportError(e4::read, location, "pack recovery", {t.path().string()});
    bool finished = h.committed || count < static_cast<std::int64_t>(h.oldCount);
    if (!finished) {
        bool untouched = true;
        const int r = tailUntouched(t, h, &untouched);
        if (r != 0) return r;
        finished = !untouched;
    }
    if (finished) return 0;
    // Roll back: the overwritten slots [first, newCount) get their own bytes again.
    const std::size_t length = t.schema().recordLength;
    std::vector<char> chunk(length * kChunkRecords);
    for (std::uint32_t at = h.first; at < h.newCount; at += kChunkRecords) {
        const std::uint32_t n = std::min<std::uint32_t>(kChunkRecords, h.newCount - at);
        const std::span<char> part(chunk.data(), n * length);
        if (journal.readAt(kPackHeaderSize + static_cast<std::uint64_t>(at - h.first) * length,
                           part) != static_cast<std::int64_t>(part.size())) {
            return t.context().reportError(e4::read, location, "pack recovery",
                                           {t.path().string()});
        }
        if (!t.file().writeAt(recordOffset(t, at), part))
            return t.context().reportError(e4::write, location, "pack recovery",
                                           {t.path().string()});
    }
    return 0;
}

// The whole-table lock and, when the index is open, the index lock, taken without waiting.
int tryRepairLocks(Data4& t, bool* granted) {
    *granted = false;
    switch (t.file().lock(lockpos::kWholeTableStart, lockpos::kWholeTableLength)) {
        case platform::LockOutcome::Granted:
            break;
        case platform::LockOutcome::HeldElsewhere:
            return 0;
        case platform::LockOutcome::Failed:
            return t.context().reportError(e4::lock, loc::kRepairLock, "lock", {t.path().string()});
    }
    if (t.index()) {
        const int r = t.index()->tryBeginWrites();  // the caller polls
        if (r != 0) {
            t.file().unlock(lockpos::kWholeTableStart, lockpos::kWholeTableLength);
            return r == r4locked ? 0 : r;
        }
    }
    *granted = true;
    return 0;
}

void releaseRepairLocks(Data4& t) {
    if (t.index()) t.index()->releaseLock();
    t.file().unlock(lockpos::kWholeTableStart, lockpos::kWholeTableLength);
}

}  // namespace

bool creationRefused(const platform::Error& error) {
    const platform::ErrorKind kind = error.kind;
    return kind == platform::ErrorKind::AccessDenied || kind == platform::ErrorKind::NotPermitted;
}

std::filesystem::path journalPathFor(const std::filesystem::path& tableFile) {
    const std::string extension = tableFile.extension().string();
    const bool upper = std::any_of(extension.begin(), extension.end(),
                                   [](unsigned char c) { return std::isupper(c) != 0; });
    std::filesystem::path path = tableFile;
    path.replace_extension(upper ? ".CQJ" : ".cqj");
    return path;
}

namespace {
bool forceToDisk(Data4& t, bool tableOnDisk = false) {
    return (tableOnDisk || t.file().sync()) && (!t.index() || t.index()->sync());
}
}  // namespace

int syncTableFiles(Data4& t, int location) {
    if (!forceToDisk(t))
        return t.context().reportError(e4::write, location, "sync", {t.path().string()});
    return 0;
}

bool syncFolderOf(const std::filesystem::path& file) {
    return platform::syncFolder(file.parent_path());
}

int SessionMarker::begin(Data4& table, int location) {
    table_ = &table;
    platform::Error error;
    if (platform::createEmptyFile(table.journalPath(), &error)) {
        owned_ = true;
        // The mark is what tells the next open to repair: on the disk before the first change.
        if (!syncFolderOf(table.journalPath())) {
            platform::removeFile(table.journalPath());
            table_ = nullptr;
            owned_ = false;
            return table.context().reportError(e4::write, location, "write session",
                                               {table.journalPath().string()});
        }
        return 0;
    }
    owned_ = false;
    if (error.kind == platform::ErrorKind::Exists)
        return 0;  // a dead writer's mark: it stays until repaired
    table_ = nullptr;
    if (creationRefused(error)) return 0;
    return table.context().reportError(e4::write, location, "write session",
                                       {table.journalPath().string(), error.message()});
}

bool SessionMarker::finish(bool tableOnDisk) {
    // The session's changes reach the disk before its mark goes; a mark that cannot be removed
    // (or whose removal is lost) only costs the next open a needless repair; nor does one left
    // because the disk refused the sync.
    bool synced = false;
    if (table_ && owned_ && forceToDisk(*table_, tableOnDisk)) {
        synced = true;
        platform::removeFile(table_->journalPath());
    }
    table_ = nullptr;
    owned_ = false;
    return synced;
}

PackJournal::~PackJournal() {
    if (!complete_) abandon();
}

int PackJournal::start(Data4& t, std::uint32_t oldCount, std::uint32_t first, int location) {
    platform::Error error;
    file_ = platform::File::create(t.journalPath(), &error, platform::File::CreateMode::Truncate);
    if (!file_.isOpen()) {
        if (creationRefused(error)) return 0;
        return t.context().reportError(e4::write, location, "d4pack",
                                       {t.journalPath().string(), error.message()});
    }
    table_ = &t;
    oldCount_ = oldCount;
    first_ = first;
    return 0;
}

int PackJournal::fail(int error, int location) {
    const std::string name = table_->journalPath().string();
    Data4& t = *table_;
    abandon();
    return t.context().reportError(error, location, "d4pack", {name});
}

int PackJournal::writeFront(int location) {
    const Piece& piece = held_.front();
    const std::size_t length = table_->schema().recordLength;
    if (!file_.writeAt(kPackHeaderSize + std::uint64_t{piece.at - first_} * length, piece.bytes))
        return fail(e4::write, location);
    written_ = piece.at - first_ + static_cast<std::uint32_t>(piece.bytes.size() / length);
    heldBytes_ -= piece.bytes.size();
    held_.pop_front();
    return 0;
}

int PackJournal::add(std::uint32_t at, std::span<const char> records, std::uint32_t bound,
                     int location) {
    if (!file_.isOpen()) return 0;
    const std::size_t length = table_->schema().recordLength;
    const auto count = static_cast<std::uint32_t>(records.size() / length);
    // The digest of every record: the slots' part of the checksum and the tail's are known
    // only once the new count is, and nothing is read twice for them.
    for (std::uint32_t i = 0; i < count; ++i)
        recordDigests_.push_back(digestOf(records.subspan(std::size_t{i} * length, length)));
    // Slots at or past the bound will never be overwritten.
    while (!held_.empty()) {
        Piece& last = held_.back();
        const auto held = static_cast<std::uint32_t>(last.bytes.size() / length);
        if (last.at + held <= bound) break;
        const std::size_t keep = last.at < bound ? std::size_t{bound - last.at} * length : 0;
        heldBytes_ -= last.bytes.size() - keep;
        if (keep == 0) {
            held_.pop_back();
        } else {
            last.bytes.resize(keep);
        }
    }
    const std::uint32_t next =
        held_.empty()
            ? first_ + written_
            : held_.back().at + static_cast<std::uint32_t>(held_.back().bytes.size() / length);
    if (at < bound && at == next) {
        const std::uint32_t n = std::min(count, bound - at);
        held_.push_back(Piece{
            at, std::vector<char>(records.begin(), records.begin() + std::size_t{n} * length)});
        heldBytes_ += held_.back().bytes.size();
    }
    while (heldBytes_ > holdBytes_) {
        if (const int r = writeFront(location); r != 0) return r;
    }
    return 0;
}

int PackJournal::complete(std::uint32_t newCount, int location) {
    if (!file_.isOpen()) return 0;
    Data4& t = *table_;
    const std::size_t length = t.schema().recordLength;
    while (!held_.empty() && held_.front().at < newCount) {
        Piece& piece = held_.front();
        piece.bytes.resize(
            std::min<std::size_t>(piece.bytes.size(), std::size_t{newCount - piece.at} * length));
        if (const int r = writeFront(location); r != 0) return r;
    }
    held_.clear();
    heldBytes_ = 0;
    if (first_ + written_ < newCount) return fail(e4::info, location);  // a slot never seen
    if (first_ + written_ > newCount &&
        !file_.truncate(kPackHeaderSize + std::uint64_t{newCount - first_} * length)) {
        return fail(e4::write, location);
    }

    if (recordDigests_.size() != oldCount_ - first_) return fail(e4::info, location);
    Fnv64 tail;
    for (std::uint32_t at = newCount; at < oldCount_; ++at)
        chainDigest(tail, recordDigests_[at - first_]);

    char header[kPackHeaderSize] = {};
    std::memcpy(header, kPackMagic, sizeof kPackMagic);
    writeLe32(header + kHeaderLengthAt, t.schema().headerLength);
    writeLe32(header + kRecordLengthAt, t.schema().recordLength);
    writeLe32(header + kOldCountAt, oldCount_);
    writeLe32(header + kNewCountAt, newCount);
    writeLe32(header + kFirstAt, first_);
    writeLe64(header + kTailDigestAt, tail.value());
    Fnv64 sum;
    sum.add(std::span<const char>(header, kCommittedAt));
    for (std::uint32_t at = first_; at < newCount; ++at)
        chainDigest(sum, recordDigests_[at - first_]);
    writeLe64(header + kChecksumAt, sum.value());
    // The header last: a journal cut short by a kill has no valid header. Journal and folder
    // entry on the disk before the first record moves.
    if (!file_.writeAt(0, header) || !file_.sync() || !syncFolderOf(t.journalPath()))
        return fail(e4::write, location);
    complete_ = true;
    return 0;
}

void PackJournal::markCommitted() {
    const char mark = 1;
    if (file_.isOpen()) file_.writeAt(kCommittedAt, std::span(&mark, 1));
}

void PackJournal::finish() {
    file_.close();
    // The packed table and its rebuilt tags on the disk before the journal goes.
    if (table_ && forceToDisk(*table_)) platform::removeFile(table_->journalPath());
    table_ = nullptr;
    complete_ = true;
}

void PackJournal::abandon() {
    if (!file_.isOpen()) return;
    file_.close();
    platform::removeFile(table_->journalPath());
    table_ = nullptr;
    held_.clear();
    heldBytes_ = 0;
}

bool cutAfterRecords(Data4& t, std::uint32_t count) {
    t.forgetImageUnderLock();
    const std::int64_t size = t.file().size();
    if (size < 0) return false;
    const std::uint64_t end = recordOffset(t, count);
    if (static_cast<std::uint64_t>(size) <= end + 1) return true;
    const char mark = '\x1A';
    return t.file().truncate(end + 1) && t.file().writeAt(end, std::span(&mark, 1));
}

// How a killed writer's session is repaired (settleTable, then repairWith), step by step:
//   1. Once per open: a table whose journal was looked at since it was opened is not looked at
//      again, and one opened for reading only has nothing of ours pending.
//   2. Is there a journal beside the table? None: nothing to repair (the usual case: one look).
//   3. There is one: try the whole-table lock and, when the index is open, the index lock, once
//      each and without waiting. A live writer of this engine holds one of them for as long as
//      its mark exists (a record write or an append under the index lock, an append to a table
//      without an index under the append lock, which the whole-table range covers, a pack or a
//      reindex under the whole-table lock), so a journal seen with both held is a dead
//      writer's. Not granted: look again every few milliseconds, up to the context's lock
//      attempts; then r4locked, and the table is not used.
//   4. Under both locks: open the journal again (gone meanwhile: another process repaired it).
//      One with content is a pack's (recoverPack): incomplete (size or checksum) means nothing
//      moved; committed, or a table counting fewer than the old count, or a tail that no longer
//      matches its digest, means the pack is finished by the steps below; otherwise the slots it
//      overwrote get their original bytes back from the journal.
//   5. A count the file cannot hold (a power cut kept an append's count, not its record) is
//      lowered to the records that are whole.
//   6. Everything after the counted records is cut off, one end mark kept: a record a dead
//      append wrote beyond the count, what a pack left after its new count.
//   7. Every tag is rebuilt from the records (its old pages reused, as the whole table is
//      locked) and the index's change counter bumped, so other programs drop cached pages. A
//      table opened without its index leaves tags and journal for an open that has the index.
//   8. The table and its index are forced to the disk, then the journal is removed: a removal
//      that a power cut loses costs one more repair, never a wrong one.
//   9. The locks go; the table counts as settled.
// A writer whose own session fails half way calls repairTable with cutTrailing unset, under the
// lock of its session: only step 7 (and step 4 for a pack) runs, since another program may be
// appending past the count, and the writer's SessionMarker removes the mark.

namespace {

// reclaimPages: the whole-table lock is held as well, so the tags' rebuild may use the old
// trees' pages again.
int repairWith(Data4& t, bool cutTrailing, bool reclaimPages, int location) {
    t.forgetImageUnderLock();  // a pack's slots may get their old bytes back
    platform::Error error;
    platform::File journal =
        platform::File::open(t.journalPath(), platform::OpenMode::ReadOnly, &error);
    if (!journal.isOpen()) {
        if (error.kind == platform::ErrorKind::NotFound) return 0;  // repaired meanwhile
        return t.context().reportError(e4::open, location, "repair",
                                       {t.journalPath().string(), error.message()});
    }
    const std::int64_t size = journal.size();
    if (size < 0)
        return t.context().reportError(e4::read, location, "repair", {t.journalPath().string()});
    if (size > 0) {
        const int r = recoverPack(t, journal, size, location);
        if (r != 0) return r;
    }
    journal.close();
    if (cutTrailing) {
        std::int64_t count = t.countInHeader();
        if (count < 0)
            return t.context().reportError(e4::read, location, "repair", {t.path().string()});
        // A count the file cannot hold: after a power cut, the count of an append reached the
        // disk and its record did not. The records that are whole are the table.
        const std::int64_t size = t.file().size();
        if (size < 0)
            return t.context().reportError(e4::read, location, "repair", {t.path().string()});
        const auto whole = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(std::max<std::int64_t>(size, t.schema().headerLength)) -
             t.schema().headerLength) /
            t.schema().recordLength);
        if (whole < count) {
            char bytes[4];
            writeLe32(bytes, static_cast<std::uint32_t>(whole));
            if (!t.file().writeAt(kRecordCountOffset, bytes))
                return t.context().reportError(e4::write, location, "repair", {t.path().string()});
            count = whole;
        }
        if (!cutAfterRecords(t, static_cast<std::uint32_t>(count)))
            return t.context().reportError(e4::write, location, "repair", {t.path().string()});
    }
    if (t.index()) {
        int r = t.index()->rebuildTags(reclaimPages);
        if (r == 0) r = t.index()->bumpChangeCounter();
        if (r != 0) return r;
    } else if (t.schema().hasProductionIndex()) {
        return 0;  // opened without its index: the tags wait for an open that has it
    }
    // A writer repairing its own session leaves the mark to its SessionMarker: one found there
    // before it began may still stand for a record beyond the count that only a full repair cuts.
    if (!cutTrailing) return 0;
    if (const int r = syncTableFiles(t, location); r != 0) return r;
    if (!platform::removeFile(t.journalPath(), &error))
        return t.context().reportError(e4::write, location, "repair",
                                       {t.journalPath().string(), error.message()});
    return 0;
}

}  // namespace

int repairTable(Data4& t, bool cutTrailing, int location) {
    return repairWith(t, cutTrailing, cutTrailing && t.holdsWholeTable(), location);
}

int settleTable(Data4& t, int location) {
    if (t.settled()) return 0;
    if (t.readOnly()) {
        t.markSettled();  // nothing of this engine's writes can be pending on it
        return 0;
    }
    platform::Error error;
    const std::int64_t budget =
        t.context().lockTries > 0 ? std::int64_t{t.context().lockTries} * t.context().lockDelay * 10
                                  : -1;
    const std::int64_t start = platform::monotonicMilliseconds();
    for (;;) {
        switch (platform::pathState(t.journalPath(), &error)) {
            case platform::PathState::Absent:
                t.markSettled();
                return 0;
            case platform::PathState::Unknown:
                return t.context().reportError(e4::open, location, "d4open",
                                               {t.journalPath().string(), error.message()});
            case platform::PathState::Present:
                break;
        }
        // A live writer holds a lock that the repair needs and removes its mark before it lets
        // go, so a mark seen under both locks is a dead writer's.
        bool granted = false;
        int r = tryRepairLocks(t, &granted);
        if (r != 0) return r;
        if (granted) {
            r = repairWith(t, /*cutTrailing=*/true, /*reclaimPages=*/true, location);
            releaseRepairLocks(t);
            if (r == 0) t.markSettled();
            return r;
        }
        if (budget >= 0 && platform::monotonicMilliseconds() - start >= budget) return r4locked;
        platform::sleepMilliseconds(kSettlePollMilliseconds);
    }
}

}  // namespace store
