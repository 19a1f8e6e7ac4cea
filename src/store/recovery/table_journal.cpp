#include "store/recovery/table_journal.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/file.h"
#include "store/coding.h"
#include "store/error_locations.h"
#include "store/format/dbf_header.h"
#include "store/index/table_index.h"
#include "store/kept_journal.h"
#include "store/recovery/journaled_table.h"

namespace store {

namespace {

// Pack journal layout (docs/recovery.md): a fixed header, the original bytes of the slots
// [first, newCount), then (version 3) one entry per record of the tail [newCount, oldCount): its
// deletion flag and the digest of its bytes after the flag.
constexpr char kPackMagic[8] = {'C', 'Q', 'P', 'A', 'C', 'K', '0', '3'};
constexpr char kPackMagicV2[8] = {'C', 'Q', 'P', 'A', 'C', 'K', '0', '2'};
constexpr std::size_t kHeaderLengthAt = 8;
constexpr std::size_t kRecordLengthAt = 12;
constexpr std::size_t kOldCountAt = 16;
constexpr std::size_t kNewCountAt = 20;
constexpr std::size_t kFirstAt = 24;
constexpr std::size_t kTailDigestAt = 28;  // version 2 only; 0 in version 3
constexpr std::size_t kCommittedAt = 36;   // not under the checksum: written after it
constexpr std::size_t kChecksumAt = 40;
constexpr std::size_t kPackHeaderSize = 48;
constexpr std::size_t kTailEntrySize = 9;
constexpr std::size_t kChunkRecords = 512;
constexpr std::uint64_t kSector = 512;
constexpr int kSettlePollMilliseconds = 10;

std::uint64_t recordOffset(const JournaledTable& t, std::uint32_t index) {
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

void chainSignature(Fnv64& chain, const RecordSignature& sig) {
    char bytes[kTailEntrySize];
    bytes[0] = sig.flag;
    writeLe64(bytes + 1, sig.body);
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

}  // namespace

RecordSignature signatureOf(std::span<const char> record) {
    assert(!record.empty());
    return RecordSignature{record[0], digestOf(record.subspan(1))};
}

namespace {

struct PackHeader {
    int version = 0;
    std::uint32_t oldCount = 0;
    std::uint32_t newCount = 0;
    std::uint32_t first = 0;
    std::uint64_t tailDigest = 0;
    bool committed = false;
};

// What a complete pack journal says: its header and the signature of every record from the
// first deleted one to the old count, as the pack read them (for a journal of version 2 those of
// the tail only when the table still holds them: tailKnown).
struct PackRecord {
    PackHeader h;
    std::vector<RecordSignature> original;  // [first, oldCount), or [first, newCount)
    bool tailKnown = false;
};

std::uint64_t imageOffset(const PackHeader& h, std::uint32_t at, std::size_t length) {
    return kPackHeaderSize + std::uint64_t{at - h.first} * length;
}

// Reads and checks a pack journal against this layout of records: false when it is not a
// complete one (never complete: nothing moved).
bool readPackJournal(platform::File& journal, std::int64_t size, std::uint32_t headerLength,
                     std::size_t length, PackRecord* out) {
    if (size < static_cast<std::int64_t>(kPackHeaderSize)) return false;
    char header[kPackHeaderSize];
    if (journal.readAt(0, header) != static_cast<std::int64_t>(kPackHeaderSize)) return false;
    PackHeader h;
    if (std::memcmp(header, kPackMagic, sizeof kPackMagic) == 0) {
        h.version = 3;
    } else if (std::memcmp(header, kPackMagicV2, sizeof kPackMagicV2) == 0) {
        h.version = 2;
    } else {
        return false;
    }
    if (readLe32(header + kHeaderLengthAt) != headerLength ||
        readLe32(header + kRecordLengthAt) != length) {
        return false;
    }
    h.oldCount = readLe32(header + kOldCountAt);
    h.newCount = readLe32(header + kNewCountAt);
    h.first = readLe32(header + kFirstAt);
    h.tailDigest = readLe64(header + kTailDigestAt);
    h.committed = header[kCommittedAt] != 0;
    if (h.first > h.newCount || h.newCount > h.oldCount) return false;
    const std::uint64_t imageBytes = static_cast<std::uint64_t>(h.newCount - h.first) * length;
    const std::uint64_t tailBytes =
        h.version == 3 ? std::uint64_t{h.oldCount - h.newCount} * kTailEntrySize : 0;
    if (static_cast<std::uint64_t>(size) != kPackHeaderSize + imageBytes + tailBytes) return false;

    PackRecord record;
    record.original.reserve(h.oldCount - h.first);
    Fnv64 sum;
    sum.add(std::span<const char>(header, kCommittedAt));
    std::vector<char> buffer;
    for (std::uint32_t at = h.first; at < h.newCount;) {
        const std::uint32_t n = std::min<std::uint32_t>(kChunkRecords, h.newCount - at);
        buffer.resize(std::size_t{n} * length);
        if (journal.readAt(imageOffset(h, at, length), buffer) !=
            static_cast<std::int64_t>(buffer.size()))
            return false;
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::span<const char> one =
                std::span<const char>(buffer).subspan(std::size_t{i} * length, length);
            record.original.push_back(signatureOf(one));
            if (h.version == 2) {
                chainDigest(sum, digestOf(one));
            } else {
                chainSignature(sum, record.original.back());
            }
        }
        at += n;
    }
    if (h.version == 3) {
        buffer.resize(static_cast<std::size_t>(tailBytes));
        if (journal.readAt(kPackHeaderSize + imageBytes, buffer) !=
            static_cast<std::int64_t>(buffer.size()))
            return false;
        sum.add(buffer);
        for (std::size_t at = 0; at < buffer.size(); at += kTailEntrySize)
            record.original.push_back(
                RecordSignature{buffer[at], readLe64(buffer.data() + at + 1)});
        record.tailKnown = true;
    }
    if (sum.value() != readLe64(header + kChecksumAt)) return false;
    record.h = h;
    *out = std::move(record);
    return true;
}

// The signatures of the table's records [from, to) as they are now, as far as the file holds
// them whole; false when the file cannot be read.
bool currentSignatures(JournaledTable& t, std::uint32_t from, std::uint32_t to,
                       std::vector<RecordSignature>* out) {
    const std::size_t length = t.schema().recordLength;
    std::vector<char> buffer;
    for (std::uint32_t at = from; at < to;) {
        const std::uint32_t n = std::min<std::uint32_t>(kChunkRecords, to - at);
        buffer.resize(std::size_t{n} * length);
        const std::int64_t got = t.file().readAt(recordOffset(t, at), buffer);
        if (got < 0) return false;
        const auto whole = static_cast<std::uint32_t>(static_cast<std::uint64_t>(got) / length);
        for (std::uint32_t i = 0; i < whole; ++i)
            out->push_back(signatureOf(
                std::span<const char>(buffer).subspan(std::size_t{i} * length, length)));
        if (whole < n) return true;
        at += n;
    }
    return true;
}

// A version 2 journal keeps one digest of the whole tail: while the table still holds it, the
// tail's records are read from the table, as the pack read them.
Status tailFromTable(JournaledTable& t, PackRecord& pack, std::int64_t count) {
    const PackHeader& h = pack.h;
    if (count < static_cast<std::int64_t>(h.oldCount)) return Status::ok();
    Fnv64 tail;
    bool failed = false;
    const bool whole = chainRecords(tail, h.newCount, h.oldCount, t.schema().recordLength,
                                    [&](std::uint32_t at, std::span<char> bytes) {
                                        const std::int64_t got =
                                            t.file().readAt(recordOffset(t, at), bytes);
                                        if (got < 0) failed = true;
                                        return got == static_cast<std::int64_t>(bytes.size());
                                    });
    if (failed)
        return Status::of(Status::Kind::ReadFailed, loc::kPackRecovery, "pack recovery",
                          {t.path().string()});
    if (!whole || tail.value() != h.tailDigest) return Status::ok();
    std::vector<RecordSignature> now;
    if (!currentSignatures(t, h.newCount, h.oldCount, &now))
        return Status::of(Status::Kind::ReadFailed, loc::kPackRecovery, "pack recovery",
                          {t.path().string()});
    pack.original.insert(pack.original.end(), now.begin(), now.end());
    pack.tailKnown = true;
    return Status::ok();
}

}  // namespace

// How a pack is settled from its journal (settlePack). The journal knows, for every record from
// the first deleted one to the old count, its deletion flag and digest as the pack read it, so it
// knows what the compaction writes into each slot of [first, newCount): the next kept record, in
// order (its target). Let C be the count the table holds now:
//   - committed: the new count is on the disk (it was forced before the mark was written), so
//     the pack is finished. Finishing writes no record (the file is cut after the count, the tags
//     are rebuilt), so whatever another program did since stays as it is;
//   - rolled back, when the table shows that the new count was never written and no record has
//     moved under another hand: C is at least the old count, every record of the tail still holds
//     what the pack read there, and every slot holds its original or its target (after a power
//     cut, a slot may hold each of its 512-byte sectors from either; after a write cut short,
//     the target up to a point and the original after it). The slots holding anything but their
//     original get it back;
//   - finished, when every slot holds its target and no record at or after the new count holds
//     the bytes of a kept record of the tail (deletion flag aside): a count that never reached
//     the disk would leave such a record there, moved down by another program's pack or not,
//     beside its copy in a slot;
//   - otherwise the records are not what either outcome needs (another program packed the table
//     while the compaction was half done, or changed a slot): nothing is written, and the
//     journal is kept aside for the operator (decideKeptAside).
// A journal of version 2 keeps the tail as one digest: its records are known only while the
// table still holds them (then read from the table), and without them a pack that is not
// committed is finished only when C is exactly the new count and every slot whose target is
// known holds it.
// What this cannot tell apart: a new count written and then lost from the journal's mark (a kill
// or a power cut between the two), after which another program appends records byte for byte
// equal to the tail the pack left behind, up to the old count; it reads as a pack that never
// wrote its count, and is rolled back.

namespace {

enum class PackOutcome { Untouched, RollBack, Finish, KeepAside };

struct PackPlan {
    PackOutcome outcome = PackOutcome::Untouched;
    std::vector<std::uint32_t> targets;  // per slot of [first, newCount): its source, or kNone
    std::vector<std::uint32_t> torn;     // slots to compare sector by sector
    std::string why;                     // KeepAside: what did not fit
};

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

PackPlan planPack(const PackRecord& pack, std::int64_t count,
                  const std::vector<RecordSignature>& now) {
    const PackHeader& h = pack.h;
    PackPlan plan;
    if (h.committed) {
        plan.outcome = PackOutcome::Finish;
        return plan;
    }
    const auto known = static_cast<std::uint32_t>(pack.original.size());  // from h.first on
    const auto at = [&](std::uint32_t j) -> const RecordSignature* {
        return j - h.first < now.size() ? &now[j - h.first] : nullptr;
    };
    // The targets: the kept records from the first deleted one on, in order.
    plan.targets.assign(h.newCount - h.first, kNone);
    std::uint32_t slot = 0;
    for (std::uint32_t i = 0; i < known && slot < plan.targets.size(); ++i)
        if (pack.original[i].flag == ' ') plan.targets[slot++] = h.first + i;
    if (pack.tailKnown && slot != plan.targets.size()) {
        plan.outcome = PackOutcome::KeepAside;
        plan.why = "it counts other kept records than its new count";
        return plan;
    }
    const auto holdsTarget = [&](std::uint32_t j) {
        const std::uint32_t source = plan.targets[j - h.first];
        const RecordSignature* s = at(j);
        return source != kNone && s && *s == pack.original[source - h.first];
    };

    bool tailIntact = pack.tailKnown && count >= static_cast<std::int64_t>(h.oldCount);
    for (std::uint32_t j = h.newCount; tailIntact && j < h.oldCount; ++j) {
        const RecordSignature* s = at(j);
        tailIntact = s && *s == pack.original[j - h.first];
    }
    if (tailIntact) {
        for (std::uint32_t j = h.first; j < h.newCount; ++j) {
            const RecordSignature* s = at(j);
            if (s && (*s == pack.original[j - h.first] || holdsTarget(j))) continue;
            plan.torn.push_back(j);  // settled by its bytes
        }
        plan.outcome = PackOutcome::RollBack;
        return plan;
    }

    bool slotsMoved = true;
    for (std::uint32_t j = h.first; slotsMoved && j < h.newCount; ++j)
        slotsMoved = holdsTarget(j) || (!pack.tailKnown && plan.targets[j - h.first] == kNone);
    if (!slotsMoved) {
        plan.outcome = PackOutcome::KeepAside;
        plan.why = "its slots hold neither their own records nor the ones it moved there";
        return plan;
    }
    bool copyLeft = false;
    if (pack.tailKnown) {
        std::vector<std::uint64_t> keptTail;
        for (std::uint32_t j = h.newCount; j < h.oldCount; ++j)
            if (pack.original[j - h.first].flag == ' ')
                keptTail.push_back(pack.original[j - h.first].body);
        std::sort(keptTail.begin(), keptTail.end());
        for (std::size_t i = h.newCount - h.first; !copyLeft && i < now.size(); ++i)
            copyLeft = std::binary_search(keptTail.begin(), keptTail.end(), now[i].body);
    } else {
        copyLeft = count != static_cast<std::int64_t>(h.newCount);
    }
    if (copyLeft) {
        plan.outcome = PackOutcome::KeepAside;
        plan.why = pack.tailKnown ? "a record it moved may stand twice in the table now"
                                  : "the table no longer holds the records it read";
        return plan;
    }
    plan.outcome = PackOutcome::Finish;
    return plan;
}

// Whether the slot holds, in each of the file's 512-byte sectors, either its original bytes or
// the target's: what a power cut leaves of a compaction never forced to the disk.
bool heldBySectors(std::uint64_t offset, std::span<const char> now, std::span<const char> original,
                   std::span<const char> target) {
    for (std::size_t from = 0; from < now.size();) {
        const std::size_t to = std::min<std::size_t>(
            now.size(),
            static_cast<std::size_t>((offset + from) / kSector * kSector + kSector - offset));
        const auto piece = [&](std::span<const char> b) { return b.subspan(from, to - from); };
        if (!std::ranges::equal(piece(now), piece(original)) &&
            !std::ranges::equal(piece(now), piece(target)))
            return false;
        from = to;
    }
    return true;
}

// Whether the slot holds the target's bytes up to some point and its original bytes after it:
// what a write of the compaction cut short leaves.
bool heldAsCutShort(std::span<const char> now, std::span<const char> original,
                    std::span<const char> target) {
    std::size_t cut = 0;
    while (cut < now.size() && now[cut] == target[cut]) ++cut;
    return std::ranges::equal(now.subspan(cut), original.subspan(cut));
}

// The bytes of record j as the pack read it: the journal's image for a slot, else the table's
// own (the tail, which the pack never writes, checked intact by the caller).
bool originalBytes(JournaledTable& t, platform::File& journal, const PackHeader& h, std::uint32_t j,
                   std::span<char> out) {
    const std::size_t length = t.schema().recordLength;
    const std::int64_t got = j < h.newCount ? journal.readAt(imageOffset(h, j, length), out)
                                            : t.file().readAt(recordOffset(t, j), out);
    return got == static_cast<std::int64_t>(out.size());
}

// Copies the journal beside itself (NAME.CQJ.damaged) for the operator and answers BadData
// naming it, which the kit reports. The journal stays, so that every open of the table stops
// here again until the operator has looked and cleared the copy (cardq damaged): nothing is read
// from or written to the table meanwhile.
Status keepPackJournalAside(JournaledTable& t, platform::File& journal, std::int64_t size,
                            const std::string& why) {
    std::vector<char> bytes(static_cast<std::size_t>(size));
    if (journal.readAt(0, bytes) != size)
        return Status::of(Status::Kind::ReadFailed, loc::kPackRecovery, "pack recovery",
                          {t.journalPath().string()});
    std::filesystem::path kept = t.journalPath();
    kept += ".damaged";
    platform::Error error;
    platform::File existing = platform::File::open(kept, platform::OpenMode::ReadOnly, &error);
    std::vector<char> there;
    if (existing.isOpen() && existing.size() == size) {
        there.resize(bytes.size());
        if (existing.readAt(0, there) != size) there.clear();
    }
    existing.close();
    if (there != bytes) {
        platform::File copy =
            platform::File::create(kept, &error, platform::File::CreateMode::Truncate);
        if (!copy.isOpen() || !copy.writeAt(0, bytes) || !copy.sync())
            return Status::of(Status::Kind::WriteFailed, loc::kPackRecovery, "pack recovery",
                              {kept.string(), error.message()});
    }
    // The box shows three short lines at the most: the why comes last, for the handlers that
    // keep every line.
    return Status::of(
        Status::Kind::BadData, loc::kPackRecovery, "pack recovery",
        {t.journalPath().string(), "a pack cut short, kept as " + kept.filename().string(),
         "not used until cardq damaged DIR --clear", why});
}

// Puts a pack right by its journal (see above): rolled back, or left for the caller to finish
// (cut the file, rebuild the tags), or kept aside (BadData).
Status recoverPack(JournaledTable& t, platform::File& journal, std::int64_t size, int location) {
    const std::size_t length = t.schema().recordLength;
    PackRecord pack;
    if (!readPackJournal(journal, size, t.schema().headerLength, length, &pack))
        return Status::ok();  // never complete: nothing moved
    const PackHeader& h = pack.h;
    const std::int64_t count = t.countInHeader();
    if (count < 0)
        return Status::of(Status::Kind::ReadFailed, location, "pack recovery", {t.path().string()});
    if (!pack.tailKnown && !h.committed) {
        if (Status r = tailFromTable(t, pack, count); !r.isOk()) return r;
    }
    std::vector<RecordSignature> now;
    if (!h.committed &&
        !currentSignatures(
            t, h.first, static_cast<std::uint32_t>(std::max<std::int64_t>(count, h.first)), &now))
        return Status::of(Status::Kind::ReadFailed, location, "pack recovery", {t.path().string()});
    PackPlan plan = planPack(pack, count, now);
    if (plan.outcome == PackOutcome::Finish) return Status::ok();

    std::vector<char> original(length), target(length), here(length);
    if (plan.outcome == PackOutcome::RollBack) {
        for (const std::uint32_t j : plan.torn) {
            const std::uint32_t source = plan.targets[j - h.first];
            const bool read =
                source != kNone && originalBytes(t, journal, h, j, original) &&
                originalBytes(t, journal, h, source, target) &&
                t.file().readAt(recordOffset(t, j), here) == static_cast<std::int64_t>(length);
            if (!read || (!heldBySectors(recordOffset(t, j), here, original, target) &&
                          !heldAsCutShort(here, original, target))) {
                plan.outcome = PackOutcome::KeepAside;
                plan.why = "a slot holds neither its own record nor the one it moved there";
                break;
            }
        }
    }
    if (plan.outcome == PackOutcome::KeepAside)
        return keepPackJournalAside(t, journal, size, plan.why);

    // Roll back: every slot that holds other bytes than its own gets them again; each was
    // checked above to hold only what the pack wrote there.
    for (std::uint32_t j = h.first; j < h.newCount; ++j) {
        const RecordSignature* s = j - h.first < now.size() ? &now[j - h.first] : nullptr;
        if (s && *s == pack.original[j - h.first]) continue;
        if (!originalBytes(t, journal, h, j, original))
            return Status::of(Status::Kind::ReadFailed, location, "pack recovery",
                              {t.journalPath().string()});
        if (!t.file().writeAt(recordOffset(t, j), original))
            return Status::of(Status::Kind::WriteFailed, location, "pack recovery",
                              {t.path().string()});
    }
    return Status::ok();
}

// The whole-table lock and, when the index is open, the index lock, taken without waiting.
Status tryRepairLocks(JournaledTable& t, bool* granted) {
    *granted = false;
    switch (t.file().lock(lockpos::kWholeTableStart, lockpos::kWholeTableLength)) {
        case platform::LockOutcome::Granted:
            break;
        case platform::LockOutcome::HeldElsewhere:
            return Status::ok();
        case platform::LockOutcome::Failed:
            return Status::of(Status::Kind::LockFailed, loc::kRepairLock, "lock",
                              {t.path().string()});
    }
    if (t.index()) {
        Status r = t.index()->tryBeginWrites();  // the caller polls
        if (!r.isOk()) {
            t.file().unlock(lockpos::kWholeTableStart, lockpos::kWholeTableLength);
            return r == Status::Kind::Locked ? Status::ok() : r;
        }
    }
    *granted = true;
    return Status::ok();
}

void releaseRepairLocks(JournaledTable& t) {
    if (t.index()) t.index()->releaseLock();
    t.file().unlock(lockpos::kWholeTableStart, lockpos::kWholeTableLength);
}

}  // namespace

bool creationRefused(const platform::Error& error) {
    const platform::ErrorKind kind = error.kind;
    return kind == platform::ErrorKind::AccessDenied || kind == platform::ErrorKind::NotPermitted;
}

namespace {
bool extensionHasCapitals(const std::filesystem::path& file) {
    const std::string extension = file.extension().string();
    return std::any_of(extension.begin(), extension.end(),
                       [](unsigned char c) { return std::isupper(c) != 0; });
}
}  // namespace

std::filesystem::path journalPathFor(const std::filesystem::path& tableFile) {
    std::filesystem::path path = tableFile;
    path.replace_extension(extensionHasCapitals(tableFile) ? ".CQJ" : ".cqj");
    return path;
}

namespace {
bool forceToDisk(JournaledTable& t, bool tableOnDisk = false) {
    return (tableOnDisk || t.file().sync()) && (!t.index() || t.index()->sync());
}
}  // namespace

Status syncTableFiles(JournaledTable& t, int location) {
    if (!forceToDisk(t))
        return Status::of(Status::Kind::WriteFailed, location, "sync", {t.path().string()});
    return Status::ok();
}

bool syncFolderOf(const std::filesystem::path& file) {
    return platform::syncFolder(file.parent_path());
}

Status SessionMarker::begin(JournaledTable& table, int location) {
    table_ = &table;
    platform::Error error;
    if (platform::createEmptyFile(table.journalPath(), &error)) {
        owned_ = true;
        // The mark is what tells the next open to repair: on the disk before the first change.
        if (!syncFolderOf(table.journalPath())) {
            platform::removeFile(table.journalPath());
            table_ = nullptr;
            owned_ = false;
            return Status::of(Status::Kind::WriteFailed, location, "write session",
                              {table.journalPath().string()});
        }
        return Status::ok();
    }
    owned_ = false;
    if (error.kind == platform::ErrorKind::Exists)
        return Status::ok();  // a dead writer's mark: it stays until repaired
    table_ = nullptr;
    if (creationRefused(error)) return Status::ok();
    return Status::of(Status::Kind::WriteFailed, location, "write session",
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

void SessionMarker::finishForced() {
    if (table_ && owned_) platform::removeFile(table_->journalPath());
    table_ = nullptr;
    owned_ = false;
}

PackJournal::~PackJournal() {
    if (!complete_) abandon();
}

Status PackJournal::start(JournaledTable& t, std::uint32_t oldCount, std::uint32_t first,
                          int location) {
    assert(first <= oldCount && !file_.isOpen() && "the first deleted record of one pack");
    platform::Error error;
    file_ = platform::File::create(t.journalPath(), &error, platform::File::CreateMode::Truncate);
    if (!file_.isOpen()) {
        if (creationRefused(error)) return Status::ok();
        return Status::of(Status::Kind::WriteFailed, location, "d4pack",
                          {t.journalPath().string(), error.message()});
    }
    table_ = &t;
    oldCount_ = oldCount;
    first_ = first;
    return Status::ok();
}

Status PackJournal::fail(Status::Kind kind, int location) {
    const std::string name = table_->journalPath().string();
    abandon();
    return Status::of(kind, location, "d4pack", {name});
}

Status PackJournal::writeFront(int location) {
    const Piece& piece = held_.front();
    const std::size_t length = table_->schema().recordLength;
    if (!file_.writeAt(kPackHeaderSize + std::uint64_t{piece.at - first_} * length, piece.bytes))
        return fail(Status::Kind::WriteFailed, location);
    written_ = piece.at - first_ + static_cast<std::uint32_t>(piece.bytes.size() / length);
    heldBytes_ -= piece.bytes.size();
    held_.pop_front();
    return Status::ok();
}

Status PackJournal::add(std::uint32_t at, std::span<const char> records, std::uint32_t bound,
                        int location) {
    if (!file_.isOpen()) return Status::ok();
    const std::size_t length = table_->schema().recordLength;
    const auto count = static_cast<std::uint32_t>(records.size() / length);
    // The signature of every record: the slots' part of the checksum and the tail's entries
    // are known only once the new count is, and nothing is read twice for them.
    for (std::uint32_t i = 0; i < count; ++i)
        signatures_.push_back(signatureOf(records.subspan(std::size_t{i} * length, length)));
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
        if (Status r = writeFront(location); !r.isOk()) return r;
    }
    return Status::ok();
}

Status PackJournal::complete(std::uint32_t newCount, int location) {
    if (!file_.isOpen()) return Status::ok();
    JournaledTable& t = *table_;
    const std::size_t length = t.schema().recordLength;
    while (!held_.empty() && held_.front().at < newCount) {
        Piece& piece = held_.front();
        piece.bytes.resize(
            std::min<std::size_t>(piece.bytes.size(), std::size_t{newCount - piece.at} * length));
        if (Status r = writeFront(location); !r.isOk()) return r;
    }
    held_.clear();
    heldBytes_ = 0;
    if (first_ + written_ < newCount)
        return fail(Status::Kind::BadPosition, location);  // a slot never seen
    if (first_ + written_ > newCount &&
        !file_.truncate(kPackHeaderSize + std::uint64_t{newCount - first_} * length)) {
        return fail(Status::Kind::WriteFailed, location);
    }

    if (signatures_.size() != oldCount_ - first_) return fail(Status::Kind::BadPosition, location);
    // The tail's entries: its records' flags and digests, which tell at repair whether a record
    // the pack moved down still stands where it was read (docs/recovery.md).
    std::vector<char> tail;
    tail.reserve(std::size_t{oldCount_ - newCount} * kTailEntrySize);
    for (std::uint32_t at = newCount; at < oldCount_; ++at) {
        const RecordSignature& sig = signatures_[at - first_];
        tail.push_back(sig.flag);
        putLe64(tail, sig.body);
    }
    if (!file_.writeAt(kPackHeaderSize + std::uint64_t{newCount - first_} * length, tail))
        return fail(Status::Kind::WriteFailed, location);

    char header[kPackHeaderSize] = {};
    std::memcpy(header, kPackMagic, sizeof kPackMagic);
    writeLe32(header + kHeaderLengthAt, t.schema().headerLength);
    writeLe32(header + kRecordLengthAt, t.schema().recordLength);
    writeLe32(header + kOldCountAt, oldCount_);
    writeLe32(header + kNewCountAt, newCount);
    writeLe32(header + kFirstAt, first_);
    Fnv64 sum;
    sum.add(std::span<const char>(header, kCommittedAt));
    for (std::uint32_t at = first_; at < newCount; ++at)
        chainSignature(sum, signatures_[at - first_]);
    sum.add(tail);
    writeLe64(header + kChecksumAt, sum.value());
    // The header last: a journal cut short by a kill has no valid header. Journal and folder
    // entry on the disk before the first record moves.
    if (!file_.writeAt(0, header) || !file_.sync() || !syncFolderOf(t.journalPath()))
        return fail(Status::Kind::WriteFailed, location);
    complete_ = true;
    return Status::ok();
}

void PackJournal::markCommitted() {
    // Forced, so that a power cut after it cannot leave the new count on the disk without the
    // mark: a journal without it is rolled back when the tail still reads as the pack read it,
    // which would take away requests another program appended since with the tail's very bytes.
    // One sync per pack.
    const char mark = 1;
    if (file_.isOpen() && file_.writeAt(kCommittedAt, std::span(&mark, 1))) file_.sync();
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

bool cutAfterRecords(JournaledTable& t, std::uint32_t count) {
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
//      moved; otherwise it is rolled back, or finished by the steps below, or kept aside with
//      the table left as it is and unused (see "How a pack is settled" above).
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
Status repairWith(JournaledTable& t, bool cutTrailing, bool reclaimPages, int location) {
    t.forgetImageUnderLock();  // a pack's slots may get their old bytes back
    platform::Error error;
    platform::File journal =
        platform::File::open(t.journalPath(), platform::OpenMode::ReadOnly, &error);
    if (!journal.isOpen()) {
        if (error.kind == platform::ErrorKind::NotFound) return Status::ok();  // repaired meanwhile
        return Status::of(Status::Kind::OpenFailed, location, "repair",
                          {t.journalPath().string(), error.message()});
    }
    const std::int64_t size = journal.size();
    if (size < 0)
        return Status::of(Status::Kind::ReadFailed, location, "repair", {t.journalPath().string()});
    if (size > 0) {
        if (Status r = recoverPack(t, journal, size, location); !r.isOk()) return r;
    }
    journal.close();
    if (cutTrailing) {
        std::int64_t count = t.countInHeader();
        if (count < 0)
            return Status::of(Status::Kind::ReadFailed, location, "repair", {t.path().string()});
        // A count the file cannot hold: after a power cut, the count of an append reached the
        // disk and its record did not. The records that are whole are the table.
        const std::int64_t size = t.file().size();
        if (size < 0)
            return Status::of(Status::Kind::ReadFailed, location, "repair", {t.path().string()});
        const auto whole = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(std::max<std::int64_t>(size, t.schema().headerLength)) -
             t.schema().headerLength) /
            t.schema().recordLength);
        if (whole < count) {
            char bytes[4];
            writeLe32(bytes, static_cast<std::uint32_t>(whole));
            if (!t.file().writeAt(kRecordCountOffset, bytes))
                return Status::of(Status::Kind::WriteFailed, location, "repair",
                                  {t.path().string()});
            count = whole;
        }
        if (!cutAfterRecords(t, static_cast<std::uint32_t>(count)))
            return Status::of(Status::Kind::WriteFailed, location, "repair", {t.path().string()});
    }
    if (t.index()) {
        Status r = t.index()->rebuildTags(reclaimPages);
        if (r.isOk()) r = t.index()->bumpChangeCounter();
        if (!r.isOk()) return r;
    } else if (t.schema().hasProductionIndex()) {
        return Status::ok();  // opened without its index: the tags wait for an open that has it
    }
    // A writer repairing its own session leaves the mark to its SessionMarker: one found there
    // before it began may still stand for a record beyond the count that only a full repair cuts.
    if (!cutTrailing) return Status::ok();
    if (Status r = syncTableFiles(t, location); !r.isOk()) return r;
    if (!platform::removeFile(t.journalPath(), &error))
        return Status::of(Status::Kind::WriteFailed, location, "repair",
                          {t.journalPath().string(), error.message()});
    return Status::ok();
}

}  // namespace

Status repairTable(JournaledTable& t, bool cutTrailing, int location) {
    return repairWith(t, cutTrailing, cutTrailing && t.holdsWholeTable(), location);
}

Status settleTable(JournaledTable& t, int location) {
    if (t.settled()) return Status::ok();
    if (t.readOnly()) {
        t.markSettled();  // nothing of this engine's writes can be pending on it
        return Status::ok();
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
                return Status::ok();
            case platform::PathState::Unknown:
                return Status::of(Status::Kind::OpenFailed, location, "d4open",
                                  {t.journalPath().string(), error.message()});
            case platform::PathState::Present:
                break;
        }
        // A live writer holds a lock that the repair needs and removes its mark before it lets
        // go, so a mark seen under both locks is a dead writer's.
        bool granted = false;
        Status r = tryRepairLocks(t, &granted);
        if (!r.isOk()) return r;
        if (granted) {
            r = repairWith(t, /*cutTrailing=*/true, /*reclaimPages=*/true, location);
            releaseRepairLocks(t);
            if (r.isOk()) t.markSettled();
            return r;
        }
        if (budget >= 0 && platform::monotonicMilliseconds() - start >= budget)
            return Status::of(Status::Kind::Locked);
        platform::sleepMilliseconds(kSettlePollMilliseconds);
    }
}

namespace {

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// NAME.CQJ.damaged -> NAME.CQJ
std::filesystem::path journalOfCopy(const std::filesystem::path& copy) {
    std::filesystem::path journal = copy;
    journal.replace_extension();
    return journal;
}

// The table beside a journal: NAME.DBF for NAME.CQJ, name.dbf for name.cqj, else the other case.
std::filesystem::path tableOfJournal(const std::filesystem::path& journal) {
    const bool upper = extensionHasCapitals(journal);
    std::filesystem::path table = journal;
    table.replace_extension(upper ? ".DBF" : ".dbf");
    std::error_code error;
    if (!std::filesystem::exists(table, error)) table.replace_extension(upper ? ".dbf" : ".DBF");
    return table;
}

std::string numbers(const std::vector<std::uint32_t>& records) {
    std::string text;
    for (std::size_t i = 0; i < records.size(); ++i)
        text += (i == 0                    ? "#"
                 : i + 1 == records.size() ? " and #"
                                           : ", #") +
                std::to_string(records[i] + 1);
    return text;
}

}  // namespace

bool isKeptPackJournal(const std::filesystem::path& copy) {
    const std::string name = lowered(copy.filename().string());
    const std::string suffix = ".cqj.damaged";
    return name.size() > suffix.size() && name.ends_with(suffix);
}

std::vector<std::string> describeKeptPackJournal(const std::filesystem::path& copy,
                                                 std::span<const char> bytes) {
    std::vector<std::string> lines;
    if (bytes.size() < kPackHeaderSize) {
        lines.push_back("not a whole pack journal (" + std::to_string(bytes.size()) + " bytes)");
        return lines;
    }
    const std::uint32_t headerLength = readLe32(bytes.data() + kHeaderLengthAt);
    const std::uint32_t length = readLe32(bytes.data() + kRecordLengthAt);
    platform::Error error;
    platform::File file = platform::File::open(copy, platform::OpenMode::ReadOnly, &error);
    PackRecord pack;
    if (length == 0 || !file.isOpen() ||
        !readPackJournal(file, static_cast<std::int64_t>(bytes.size()), headerLength, length,
                         &pack)) {
        lines.push_back("not a complete pack journal: nothing of it was relied on");
        return lines;
    }
    const PackHeader& h = pack.h;
    const std::filesystem::path tablePath = tableOfJournal(journalOfCopy(copy));
    lines.push_back("pack journal (version " + std::to_string(h.version) + ") of " +
                    tablePath.filename().string() + ": " + std::to_string(h.oldCount) +
                    " records before the pack, " + std::to_string(h.newCount) +
                    " after; records from #" + std::to_string(h.first + 1) +
                    " on were being moved down; " +
                    (h.committed ? "its new count was written" : "its new count was not written"));

    // The records the pack moved: the kept ones that do not stay in their own slot.
    std::vector<std::uint64_t> moved;
    std::uint32_t slot = h.first;
    for (std::uint32_t i = 0; i < pack.original.size(); ++i) {
        if (pack.original[i].flag != ' ') continue;
        if (h.first + i != slot) moved.push_back(pack.original[i].body);
        ++slot;
    }
    std::sort(moved.begin(), moved.end());
    platform::File table = platform::File::open(tablePath, platform::OpenMode::ReadOnly, &error);
    char header[12];
    if (!table.isOpen() || table.readAt(0, header) != 12) {
        lines.push_back(tablePath.filename().string() + " cannot be read: " + error.message());
        return lines;
    }
    const std::uint32_t count = readLe32(header + 4);
    lines.push_back(tablePath.filename().string() + " counts " + std::to_string(count) +
                    " records now");
    std::vector<std::pair<std::uint64_t, std::uint32_t>> held;  // body, record
    std::vector<std::uint64_t> read;                            // every live record the pack read
    for (const RecordSignature& sig : pack.original)
        if (sig.flag == ' ') read.push_back(sig.body);
    std::sort(read.begin(), read.end());
    std::vector<std::uint64_t> live;  // of every live record now
    std::vector<std::uint32_t> unknown;
    std::vector<char> buffer;
    for (std::uint32_t at = 0; at < count; at += kChunkRecords) {
        const std::uint32_t n = std::min<std::uint32_t>(kChunkRecords, count - at);
        buffer.resize(std::size_t{n} * length);
        const std::int64_t got = table.readAt(headerLength + std::uint64_t{at} * length, buffer);
        const auto whole = static_cast<std::uint32_t>(std::max<std::int64_t>(got, 0) / length);
        for (std::uint32_t i = 0; i < whole; ++i) {
            const RecordSignature sig =
                signatureOf(std::span<const char>(buffer).subspan(std::size_t{i} * length, length));
            if (sig.flag != ' ') continue;
            live.push_back(sig.body);
            if (std::binary_search(moved.begin(), moved.end(), sig.body))
                held.emplace_back(sig.body, at + i);
            if (at + i >= h.first && !std::binary_search(read.begin(), read.end(), sig.body))
                unknown.push_back(at + i);
        }
        if (whole < n) break;
    }
    std::stable_sort(held.begin(), held.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::vector<std::uint32_t>> twice;  // in the order of their first record
    for (std::size_t i = 0; i < held.size();) {
        std::size_t end = i;
        std::vector<std::uint32_t> records;
        while (end < held.size() && held[end].first == held[i].first)
            records.push_back(held[end++].second);
        if (records.size() > 1) {
            std::sort(records.begin(), records.end());
            twice.push_back(std::move(records));
        }
        i = end;
    }
    std::sort(twice.begin(), twice.end());
    const std::size_t groups = twice.size();
    for (std::size_t g = 0; g < groups && g < 50; ++g)
        lines.push_back("live records " + numbers(twice[g]) +
                        " hold the same bytes as a record the pack moved: one of them may be its "
                        "copy");
    if (groups > 50) lines.push_back("... and " + std::to_string(groups - 50) + " more such");
    if (groups == 0)
        lines.push_back("no live record holds the bytes of a record the pack moved more than once");
    // A power cut can tear a slot the compaction wrote, and another program's pack then keeps
    // the torn record and loses the one the slot held: that one is in the journal's image.
    if (!unknown.empty())
        lines.push_back("live records " + numbers(unknown) +
                        " hold bytes the pack never read as a live record: torn by a power cut "
                        "(a deleted record's with a live flag among them), or another program's "
                        "since");
    std::sort(live.begin(), live.end());
    std::vector<char> image(length);
    for (std::uint32_t j = h.first; j < h.newCount; ++j) {
        const RecordSignature& sig = pack.original[j - h.first];
        if (sig.flag != ' ' || std::binary_search(live.begin(), live.end(), sig.body)) continue;
        if (file.readAt(imageOffset(h, j, length), image) != static_cast<std::int64_t>(length))
            break;
        std::string text(image.begin(), image.end());
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '.';
        lines.push_back("record #" + std::to_string(j + 1) +
                        " as the pack read it is no live record now: [" + text + "]");
    }
    return lines;
}

std::string releaseKeptPackJournal(const std::filesystem::path& copy, std::span<const char> bytes) {
    if (!isKeptPackJournal(copy)) return copy.string() + " is not a kept pack journal";
    const std::filesystem::path journal = journalOfCopy(copy);
    platform::Error error;
    {
        platform::File file = platform::File::open(journal, platform::OpenMode::ReadWrite, &error);
        if (file.isOpen()) {
            const std::int64_t size = file.size();
            std::vector<char> now(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
            if (size < 0 || (size > 0 && file.readAt(0, now) != size))
                return "cannot read " + journal.string();
            // One that no longer holds the copy's bytes is not the one the operator looked at.
            if (std::ranges::equal(now, bytes) && (!file.truncate(0) || !file.sync()))
                return "cannot empty " + journal.string();
        } else if (error.kind != platform::ErrorKind::NotFound) {
            return "cannot open " + journal.string() + ": " + error.message();
        }
    }
    if (!platform::removeFile(copy, &error))
        return "cannot remove " + copy.string() + ": " + error.message();
    return "";
}

}  // namespace store
