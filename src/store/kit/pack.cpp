// d4pack: removing the records marked deleted from a table, in place, and rebuilding its tags.
//
// How it works. The pack runs under the whole-table lock and the index lock, so no other
// program that follows the lock protocol reads or writes the table meanwhile:
//   1. locking: a write unit that died on this table is undone first (a pack renumbers the
//      records), a tag this engine cannot rebuild is refused before anything moves, the current
//      record is written, the whole-table and the index lock are taken, and the record count is
//      read from the disk once more under them;
//   2. scanning and journaling, one pass: the records are read in chunks; from the first deleted
//      record on, each chunk goes to the pack journal (table_journal.h), which keeps the bytes of
//      the slots the compaction will overwrite. The pass also counts the records kept. The
//      journal is complete (on the disk, with its checksum) before anything moves;
//   3. compaction: a second pass moves the kept records down over the deleted ones;
//   4. commit: the moved records are forced to the disk, then the new count, then the count
//      again is forced; only then does the journal say committed. The count is the point of no
//      return: before it, the table still counts the old records and the journal puts the
//      overwritten slots back; after it, the journal only finishes the pack;
//   5. truncation: an end-of-file mark after the last kept record, and the file cut there;
//   6. tag rebuild: every tag is built again from the records, the index's change counter is
//      bumped, and the journal goes.
// A table with no record marked deleted, as the scan of step 2 reads it under the locks, ends
// the pack there: no journal, no write, no sync (the utility packs the queue at every start).
//
// Why it is safe after a kill or a power cut. A failure after step 2 is put right at once by the
// pack itself (repairTable, then the journal goes); a kill leaves the journal, and the next open
// of the table repairs from it under the same locks. A journal that is not whole was never
// complete, so nothing had moved. A committed one is finished: cut and rebuild. Otherwise the
// table must show what happened, as another program may have appended, changed records or
// packed the table before that open: the overwritten slots get their original bytes back only
// while every slot holds its original or what was moved there and the tail is as read; the pack
// is finished when every slot holds what was moved there and no kept record of the tail still
// stands beside its copy; anything else keeps the journal aside for the operator and the table
// unused (table_journal.h). Nothing past the old count is touched. A power cut keeps any of the
// unforced writes: the order of the syncs in step 4 (records, count, committed) means that the
// disk never holds a committed journal with a count not yet written, nor a new count over
// records not yet moved. docs/recovery.md lists every sync; docs/formats.md the journal.
#include <algorithm>
#include <vector>

#include "store/error_locations.h"
#include "store/format/dbf_header.h"
#include "store/index/table_index.h"
#include "store/kit.h"
#include "store/kit/data4.h"
#include "store/kit/status_report.h"
#include "store/kit/write_back.h"
#include "store/recovery/table_journal.h"
#include "store/recovery/write_unit.h"

namespace store {

namespace {

constexpr std::size_t kChunkRecords = 512;

// Step 1. 0 with the whole-table and index lock held and the count on the disk held (holdCount)
// (oldCount), or the reported error.
int lockForPack(Data4* t, std::uint32_t& oldCount) {
    Code4& code = t->code();
    int r = reportStatus(t->code(), settleTable(*t, loc::kPackRepair));
    if (r != 0) return r;
    // A pack renumbers the records: a write unit that died on this table is undone first.
    if ((r = reportStatus(code, recoverWriteUnit(t))) != 0) return r;
    // A tag this engine cannot rebuild is refused before a single record moves.
    if (t->index() && (r = reportStatus(code, t->index()->checkRebuildable("d4pack"))) != 0)
        return r;
    r = flush(*t, loc::kPackFlush);
    if (r != 0) return r;
    if (!t->holdsWholeTable()) {
        unlockAuto(code);
        r = reportStatus(code, t->lockWholeTable(loc::kPackLock));
        if (r != 0) return r;
    }
    if (t->index() && (r = reportStatus(code, t->index()->beginWrites())) != 0) return r;
    // Read from the disk once more, under the locks, even when this table held the whole
    // table already (an earlier pack of this open): that count is the pack's.
    const long count = countOnDisk(*t);
    if (count < 0) return static_cast<int>(count);
    oldCount = static_cast<std::uint32_t>(count);
    t->holdCount(oldCount);
    return 0;
}

// Step 2. Which records stay: the first deleted one and how many are kept. From the first
// deleted record on, the pass hands what it reads to the journal, which keeps the slots the
// moves will overwrite: one read of the records for the journal and the count alike. On return
// 0 the journal is complete. `in` is the chunk buffer, kept for the compaction.
int scanAndJournal(Data4* t, std::uint32_t oldCount, PackJournal& journal, std::vector<char>& in,
                   std::uint32_t& first, std::uint32_t& kept) {
    Code4& code = t->code();
    const std::size_t length = t->schema().recordLength;
    const std::uint64_t start = t->schema().headerLength;
    in.assign(length * kChunkRecords, 0);
    first = oldCount;
    kept = 0;
    int r = 0;
    bool journalStarted = false;
    for (std::uint32_t at = 0; at < oldCount; at += kChunkRecords) {
        const std::uint32_t records = std::min<std::uint32_t>(kChunkRecords, oldCount - at);
        const std::span<char> chunk(in.data(), records * length);
        if (t->file().readAt(start + std::uint64_t{at} * length, chunk) !=
            static_cast<std::int64_t>(chunk.size())) {
            return code.reportError(e4::read, loc::kPackRead, "d4pack", {t->path().string()});
        }
        for (std::uint32_t i = 0; i < records; ++i) {
            if (chunk[i * length] != ' ') {
                first = std::min(first, at + i);
            } else {
                ++kept;
            }
        }
        if (first == oldCount) continue;
        if (!journalStarted) {
            r = reportStatus(t->code(), journal.start(*t, oldCount, first, loc::kPackJournal));
            if (r != 0) return r;
            journalStarted = true;
        }
        const std::uint32_t from = std::max(at, first);
        const std::uint32_t bound = kept + (oldCount - at - records);
        r = reportStatus(
            t->code(),
            journal.add(from, std::span<const char>(chunk).subspan(std::size_t{from - at} * length),
                        bound, loc::kPackJournal));
        if (r != 0) return r;
    }
    // No record marked deleted: nothing will move, so no journal is made.
    if (!journalStarted) return 0;
    return reportStatus(t->code(), journal.complete(kept, loc::kPackJournal));
}

// Step 3. Moves the kept records from `first` on down over the deleted ones. 0, or the reported
// error (the caller puts the table right).
int compactRecords(Data4* t, std::uint32_t oldCount, std::uint32_t first, std::vector<char>& in) {
    Code4& code = t->code();
    const std::size_t length = t->schema().recordLength;
    const std::uint64_t start = t->schema().headerLength;
    std::vector<char> out;
    out.reserve(in.size());
    std::uint64_t written = first;  // records already in place at the front
    for (std::uint32_t at = first; at < oldCount; at += kChunkRecords) {
        const std::uint32_t records = std::min<std::uint32_t>(kChunkRecords, oldCount - at);
        const std::span<char> chunk(in.data(), records * length);
        if (t->file().readAt(start + std::uint64_t{at} * length, chunk) !=
            static_cast<std::int64_t>(chunk.size())) {
            return code.reportError(e4::read, loc::kPackRead, "d4pack", {t->path().string()});
        }
        out.clear();
        for (std::uint32_t i = 0; i < records; ++i) {
            const char* rec = chunk.data() + i * length;
            if (rec[0] == ' ') out.insert(out.end(), rec, rec + length);
        }
        if (!out.empty()) {
            if (!t->file().writeAt(start + written * length, out))
                return code.reportError(e4::write, loc::kPackWrite, "d4pack", {t->path().string()});
            written += out.size() / length;
        }
    }
    return 0;
}

// Step 4. The new count is the point of no return; the journal says so for the rare case it
// cannot. The moved records are on the disk before it, and it before the journal says committed.
int commitCount(Data4* t, PackJournal& journal, std::uint32_t kept) {
    if (!t->file().sync() || !writeHeaderCount(*t, kept) || !t->file().sync())
        return t->code().reportError(e4::write, loc::kPackCommit, "d4pack", {t->path().string()});
    journal.markCommitted();
    t->holdCount(kept);
    return 0;
}

// Step 5. An end-of-file mark after the last kept record, and nothing after it.
int truncateAfter(Data4* t, std::uint32_t kept) {
    const std::uint64_t end =
        t->schema().headerLength + std::uint64_t{kept} * t->schema().recordLength;
    const char eof = '\x1A';
    if (!t->file().writeAt(end, std::span(&eof, 1)) || !t->file().truncate(end + 1))
        return t->code().reportError(e4::write, loc::kPackCommit, "d4pack", {t->path().string()});
    return 0;
}

// Step 6. Every tag built again from the packed records; the index lock is kept until the
// table closes.
int rebuildTags(Data4* t) {
    if (!t->index()) return 0;
    int r = 0;
    if ((r = reportStatus(t->code(), t->index()->rebuildTags())) != 0 ||
        (r = reportStatus(t->code(), t->index()->bumpChangeCounter())) != 0)
        return r;
    t->index()->keepLockUntilClose();
    return 0;
}

}  // namespace

int d4pack(Data4* t) {
    Code4& code = t->code();
    if (code.inErrorState()) return code.errorCode();
    if (t->readOnly())
        return code.reportError(e4::write, loc::kPackReadOnly, "d4pack", {t->path().string()});
    std::uint32_t oldCount = 0;
    int r = lockForPack(t, oldCount);
    if (r != 0) return r;

    PackJournal journal;
    std::vector<char> in;
    std::uint32_t first = 0;
    std::uint32_t kept = 0;
    if ((r = scanAndJournal(t, oldCount, journal, in, first, kept)) != 0) return r;
    if (first == oldCount) {
        // Nothing to remove, as read under the locks (a record another program marked deleted
        // just before is seen): nothing is written, synced or rebuilt. The index lock goes back
        // at once; the whole-table lock stays as after any pack, until the table unlocks.
        if (t->index()) t->index()->releaseWrites();
        t->forgetPosition();
        t->blankRecord();
        t->markUnchanged();
        return 0;
    }

    // From here on every change is journaled; a failure is put right before it is reported.
    auto undo = [&](int error) {
        if (reportStatus(t->code(), repairTable(*t, /*cutTrailing=*/true, loc::kPackTags)) == 0)
            journal.finish();
        char now[4];
        if (t->file().readAt(kRecordCountOffset, now) == 4) t->holdCount(readLe32(now));
        return error;
    };
    if ((r = compactRecords(t, oldCount, first, in)) != 0) return undo(r);
    if ((r = commitCount(t, journal, kept)) != 0) return undo(r);
    if ((r = truncateAfter(t, kept)) != 0) return undo(r);
    if ((r = rebuildTags(t)) != 0) return undo(r);
    journal.finish();
    t->forgetPosition();
    t->blankRecord();
    t->markUnchanged();
    return 0;
}

}  // namespace store
