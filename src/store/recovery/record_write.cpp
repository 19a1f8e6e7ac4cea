#include "store/recovery/record_write.h"

#include <cassert>
#include <vector>

#include "store/index/table_index.h"
#include "store/recovery/group_commit.h"
#include "store/recovery/journaled_table.h"
#include "store/recovery/table_journal.h"

namespace store {

namespace {

using Kind = Status::Kind;

Status writeFailed(const JournaledTable& t, int location) {
    return Status::of(Kind::WriteFailed, location, "d4write", {t.path().string()});
}

}  // namespace

Status writeRecordBytes(JournaledTable& t, std::uint32_t n, int location) {
    assert(n > 0 && t.record().size() == t.schema().recordLength && "a record, a whole buffer");
    if (t.readOnly()) return writeFailed(t, location);
    assert(t.holdsRecord(n) && "the caller holds the record's lock");
    Status r;
    const std::uint64_t at =
        t.schema().headerLength + static_cast<std::uint64_t>(n - 1) * t.schema().recordLength;
    RecordWriteLog* unit = t.context().activeUnit && t.context().activeUnit->logs(t)
                               ? t.context().activeUnit
                               : nullptr;
    HeldWrites* group = t.context().heldWrites;  // a group commit (group_commit.h)
    if (group) group->callerHolds(t, n);  // written under the lock: the caller's again
    std::vector<char> before;
    if (t.index() || unit) {
        // The record as it is on the disk, which the index's entries belong to; it cannot
        // change under us, since this table holds the record's lock. Read under that lock
        // already (the lock reads the current record again), it is not read a second time.
        const std::span<const char> kept = t.imageUnderLock(n);
        if (kept.size() == t.record().size()) {
            before.assign(kept.begin(), kept.end());
        } else if (const std::span<const char> held = group ? group->heldImage(t, n)
                                                               : std::span<const char>();
                   !held.empty()) {
            before.assign(held.begin(), held.end());  // the record as a group holds it back
        } else {
            before.resize(t.record().size());
            if (t.file().readAt(at, before) != static_cast<std::int64_t>(before.size()))
                return Status::of(Kind::ReadFailed, location, "d4write", {t.path().string()});
        }
    }
    // Until the write is known whole, the disk holds neither image for certain.
    t.forgetImageUnderLock();
    const bool entriesChange = t.index() && t.index()->entriesDiffer(before, t.record());
    if (entriesChange && !(r = t.index()->checkChange(before, t.record())).isOk()) return r;
    if (group && unit && !entriesChange) {
        // Held back until the group's flush (group_commit.h), its intent logged, not forced.
        if (!(r = group->holdWrite(t, n, before, t.record(), location)).isOk()) return r;
        t.markUnchanged();
        t.keepImageUnderLock(n, t.record());
        return Status::ok();
    }
    if (group && unit) {
        // Record and entries held back together: the group keeps the index lock and the pages
        // the change makes until its flush, its session marked from the first (group_commit.h).
        WriteGroup& writes = *WriteGroup::of(t.context());
        if (!(r = t.index()->beginWrites()).isOk()) return r;
        if (!(r = writes.holdIndexedWrite(t, n, before, t.record(), location)).isOk()) {
            t.index()->releaseWrites();
            return r;
        }
        t.markUnchanged();
        t.keepImageUnderLock(n, t.record());
        if (!(r = t.index()->changeEntries(n, before, t.record())).isOk()) {
            // The held pages may be half changed: the group cannot be flushed any more.
            writes.fail(r);
            return r;
        }
        return Status::ok();
    }
    // Any other write goes to the file now: what the group holds back goes first.
    if (group && !(r = group->flushHeld()).isOk()) return r;
    if (unit && !(r = unit->logWrite(t, n, before, t.record(), location)).isOk()) return r;
    if (!entriesChange) {
        if (!t.file().writeAt(at, t.record())) {
            // A write cut short must not leave half a record behind.
            if (!before.empty()) t.file().writeAt(at, before);
            return writeFailed(t, location);
        }
        t.markUnchanged();
        t.keepImageUnderLock(n, t.record());
        // On the disk: the log says so before anything else happens.
        if (unit && !t.file().sync()) return writeFailed(t, location);
        return unit ? unit->logReached(location) : Status::ok();
    }

    // Record and entries change together, under the index lock and a session mark.
    if (!(r = t.index()->beginWrites()).isOk()) return r;
    SessionMarker session;
    if (!(r = session.begin(t, location)).isOk()) {
        t.index()->releaseWrites();
        return r;
    }
    if (!t.file().writeAt(at, t.record())) {
        if (t.file().writeAt(at, before)) session.finish();
        t.index()->releaseWrites();
        return writeFailed(t, location);
    }
    t.markUnchanged();
    t.keepImageUnderLock(n, t.record());
    if (unit && !t.file().sync()) r = writeFailed(t, location);
    if (unit && (!r.isOk() || !(r = unit->logReached(location)).isOk())) {
        // The record is on the file, its entries not yet: rebuilt now, or at the next open.
        // The failure is reported before the repair's own.
        Status repaired = repairTable(t, /*cutTrailing=*/false, location);
        if (repaired.isOk()) session.finish();
        t.index()->releaseWrites();
        return std::move(r.noteAfter(std::move(repaired)));
    }
    r = t.index()->changeEntries(n, before, t.record());
    if (!r.isOk()) {
        // The tags may be half changed: rebuilt now, or at the next open.
        Status repaired = repairTable(t, /*cutTrailing=*/false, location);
        if (repaired.isOk()) session.finish();
        t.index()->releaseWrites();
        return std::move(r.noteAfter(std::move(repaired)));
    }
    r = t.index()->bumpChangeCounter();
    // Logged, the table was forced to the disk before "reached" and not written since.
    session.finish(/*tableOnDisk=*/unit != nullptr);
    t.index()->releaseWrites();
    return r;
}

Status replaceRecordBytes(JournaledTable& t, std::uint32_t n, std::span<const char> bytes,
                          int location) {
    assert(bytes.size() == t.schema().recordLength && "a whole record of the table");
    JournaledTable::BufferState kept = t.keptBuffer();
    t.loadBuffer(bytes);
    Status r = writeRecordBytes(t, n, location);
    t.restoreBuffer(std::move(kept));
    return r;
}

}  // namespace store
