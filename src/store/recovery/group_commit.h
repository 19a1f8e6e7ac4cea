// A group commit: the record writes of several units of one undo log (write_unit.h) held back
// and made durable together, so that a group pays a constant number of syncs instead of a few
// per unit.
//
// How it works. While a group is open on the anchor's context, a record write logs its intent
// without forcing it to the disk and keeps the record's new bytes here instead of handing them
// to the file; reads of that record (the kit's moves and the read again under a lock) see the
// held bytes, and the record's lock, once the caller lets it go, stays until the flush. A write
// that changes tag entries does the same under the index lock, which the group then keeps with
// the index's changed pages (index/table_index.h: holdForGroup), so that this program's seeks
// see them and no other program sees an entry before its record. Units commit as "held"
// (their writes may still be here). A table whose index the group holds has its session
// marked from the first hold on (table_journal.h: a cut before the mark goes is repaired at the
// next open). The flush, in this order: the log forced to the disk (every intent of the group, so
// no held write can reach the disk before the bytes that undo it), the held writes handed to the
// files in the order they were made and the held index pages after them, each table and index
// written forced to the disk, their marks removed, "flushed" logged (every write logged before it
// is on the disk), and then the kept locks, the index locks among them, released. A unit's append
// is held the same way: its intent logged (not forced), its entries put into the held pages and its
// record held here, under the table's append lock, which the group keeps until the flush so that
// the slots after the count on the file stay ours. The flush, once the log is forced, first writes
// the appended records as they were appended (blank) and each such table's count, once for all its
// appends, forces those tables and logs (forced) that the appends reached the file; then the
// held writes as above, the appended records' later images among them. A
// table's close and every wait for another program's lock flush the group first, so nothing
// held is ever behind a wait. The caller then does its units' follow-ups and logs the group's
// end.
//
// Recovery (write_unit.h): a held commit counts as a commit only when "flushed" follows it;
// the units of a group that it does not follow are settled like a last unit cut short, the last
// first, by the same rule: only bytes that still hold exactly what we wrote are put back.
// Dropped (an abandoned group), the held writes never reach the file: the log then shows their
// units cut short, and their bytes on the disk are the ones they found.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "store/table_context.h"

namespace store {

class JournaledTable;
class RecordFile;
class SessionMarker;
class UnitLog;

class WriteGroup final : public HeldWrites {
  public:
    // Opens a group on the anchor's log and context (one group per context at a time).
    WriteGroup(TableContext& code, UnitLog& log);
    // A group not flushed is dropped: what it holds never reaches the files.
    ~WriteGroup();
    WriteGroup(const WriteGroup&) = delete;
    WriteGroup& operator=(const WriteGroup&) = delete;

    // The group of the context, none outside one.
    static WriteGroup* of(TableContext& code);

    // Record n of the table (whose lock the table holds) is written `after` over `before`: the
    // intent logged, the bytes held until the flush. Ok or the failure; nothing is reported
    // here (the kit reports what its calls answer).
    Status holdWrite(RecordFile& table, std::uint32_t n, std::span<const char> before,
                     std::span<const char> after, int location) override;
    // As holdWrite, for a write whose tag entries the caller changes in the table's index
    // under its lock (held here from now on, with the pages it changes, until the flush).
    Status holdIndexedWrite(JournaledTable& table, std::uint32_t n, std::span<const char> before,
                            std::span<const char> after, int location);
    // The group holds the table's index from now on (the caller holds its lock), for a change
    // of its entries made outside a held write (an append's). The first hold of a table's
    // index marks its session (table_journal.h), on the disk before any change of the group
    // to the table or its index can be: the flush removes the mark once both are forced. Ok, or
    // the failure.
    Status holdIndex(JournaledTable& table);
    // A unit appends record n, the one after the table's count, to the table: the caller holds
    // the index lock, the append lock and record n's lock (the group keeps the first two from
    // now on). Its intent is logged, its entries go into the held pages, and the record is held
    // until the flush, which writes it and then the count. countBefore: the count before it
    // (the count on the file, or the group's last append to the table). Ok, or the failure.
    Status holdAppend(JournaledTable& table, std::uint32_t n, std::uint32_t countBefore,
                      std::span<const char> record, int location);
    // The table's count with the records the group appended to it, or -1 when it holds none.
    std::int64_t heldCount(const RecordFile& table) const;
    // A held index change that failed: the pages may be half changed, so the group can no
    // longer be flushed (its units are then settled as cut short).
    void fail(const Status& error) {
        if (failed_.isOk()) failed_ = error;
    }
    // Whether anything is held back.
    bool holding() const { return !held_.empty(); }
    // A mark of the writes and appends held so far; dropHeldFrom(mark) takes back what came
    // since (a unit abandoned inside the group) and answers true: the held writes and appends
    // dropped (they never reached the file), the tag entries they changed in the held pages
    // changed back, the table's count back to what it was. It changes nothing and answers false
    // when that cannot be done whole: a flush since the mark (its writes are on the file), or a
    // record held before the mark rewritten (its earlier bytes are gone). The writes then go to
    // the files with the group, and the unit is settled after it.
    std::size_t heldMark() const { return holds_; }
    bool dropHeldFrom(std::size_t mark);
    // The flush (see the top); with `always`, the log is forced and "flushed" logged even when
    // nothing is held (a group whose units wrote nothing). Ok or the failure: then the writes
    // not known on the disk are settled by the next recovery.
    Status flush(bool always);
    // A table that closes: it holds nothing here any more (flushed before by the kit's close).
    void forgetTable(const RecordFile* table);

    std::span<const char> heldImage(const RecordFile& table, std::uint32_t n) const override;
    bool keepsLock(const RecordFile& table, std::uint32_t n) override;
    bool keepsAppendLock(const RecordFile& table) const override;
    void callerHolds(const RecordFile& table, std::uint32_t n) override;
    Status flushHeld() override { return flush(false); }

  private:
    struct Held {
        RecordFile* table;
        std::uint32_t n;
        std::vector<char> bytes;
        std::vector<char> onFile;  // the record on the file when the group first wrote it (an
                                   // appended one: as it was appended)
        bool released;      // the caller let the record's lock go: the flush releases it
        JournaledTable* indexed;  // set once a write of it changed entries in held index pages
        std::size_t firstHold;    // the group's count of holds before its first and last write
        std::size_t lastHold;
        bool appended;  // a record the group appended: the file does not have it yet
    };
    // A table the group appends to, under the append lock it keeps: the count on its file, and
    // the count with the records appended.
    struct AppendedTo {
        JournaledTable* table;
        std::uint32_t countOnFile;
        std::uint32_t count;
    };
    AppendedTo* appendedTo(const RecordFile& table);
    Status writeAppends();
    void releaseAppendLocks();
    const Held* find(const RecordFile& table, std::uint32_t n) const;
    Status hold(RecordFile& table, std::uint32_t n, std::span<const char> before,
                std::span<const char> after, int location, JournaledTable* indexed);
    void releaseKeptLocks(std::vector<Held>& done);
    int writeIndexes();
    void releaseIndexes();

    TableContext& code_;
    UnitLog& log_;
    std::vector<Held> held_;
    std::size_t holds_ = 0;  // holds so far (heldMark)
    std::vector<JournaledTable*> indexed_;  // tables whose index the group holds
    std::vector<std::unique_ptr<SessionMarker>> sessions_;  // theirs, in the same order
    std::vector<AppendedTo> appendedTo_;
    std::size_t holdsAtFlush_ = 0;  // holds_ when a flush last wrote something
    bool flushing_ = false;
    // The failure of a flush (or of a held index change): the group's held writes may be on the
    // file in part, so no later flush of it may log "flushed" (which would count its units as
    // applied).
    Status failed_;
};

}  // namespace store
