// A group commit: the record writes of several units of one undo log (write_unit.h) held back
// and made durable together, so that a group pays a constant number of syncs instead of a few
// per unit.
//
// How it works. While a group is open on the anchor's context, a record write that changes no
// tag entry logs its intent without forcing it to the disk and keeps the record's new bytes
// here instead of handing them to the file; reads of that record (the kit's moves and the read
// again under a lock) see the held bytes, and the record's lock, once the caller lets it go,
// stays until the flush. Units commit as "held" (their writes may still be here). The flush,
// in this order: the log forced to the disk (every intent of the group, so no held write can
// reach the disk before the bytes that undo it), the held writes handed to the files in the
// order they were made, each table written forced to the disk, "flushed" logged (every write
// logged before it is on the disk), and then the kept locks released. A write that changes tag
// entries, an append, a table's close and every wait for another program's lock flush the
// group first, so nothing held is ever behind a wait, an index change or another program's
// view of a new record. The caller then does its units' follow-ups and logs the group's end.
//
// Recovery (write_unit.h): a held commit counts as a commit only when "flushed" follows it;
// the units of a group that it does not follow are settled like a last unit cut short, the last
// first, by the same rule: only bytes that still hold exactly what we wrote are put back.
// Dropped (an abandoned group), the held writes never reach the file: the log then shows their
// units cut short, and their bytes on the disk are the ones they found.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "store/table_context.h"

namespace store {

class RecordFile;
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
    // intent logged, the bytes held until the flush. 0 or a kit error.
    int holdWrite(RecordFile& table, std::uint32_t n, std::span<const char> before,
                  std::span<const char> after, int location) override;
    // Whether anything is held back.
    bool holding() const { return !held_.empty(); }
    // How many writes are held; dropHeldFrom(count) drops those held since (a unit abandoned
    // inside the group: nothing of it reached the file).
    std::size_t heldCount() const { return held_.size(); }
    void dropHeldFrom(std::size_t count);
    // The flush (see the top); with `always`, the log is forced and "flushed" logged even when
    // nothing is held (a group whose units wrote nothing). 0 or a kit error: then the writes
    // not known on the disk are settled by the next recovery.
    int flush(bool always);
    // A table that closes: it holds nothing here any more (flushed before by the kit's close).
    void forgetTable(const RecordFile* table);

    std::span<const char> heldImage(const RecordFile& table, std::uint32_t n) const override;
    bool keepsLock(const RecordFile& table, std::uint32_t n) override;
    void callerHolds(const RecordFile& table, std::uint32_t n) override;
    int flushHeld() override { return flush(false); }

  private:
    struct Held {
        RecordFile* table;
        std::uint32_t n;
        std::vector<char> bytes;
        bool released;  // the caller let the record's lock go: the flush releases it
    };
    const Held* find(const RecordFile& table, std::uint32_t n) const;
    void releaseKeptLocks(std::vector<Held>& done);

    TableContext& code_;
    UnitLog& log_;
    std::vector<Held> held_;
    bool flushing_ = false;
    // The kit error of a flush that failed: the group's held writes may be on the file in part,
    // so no later flush of it may log "flushed" (which would count its units as applied).
    int failed_ = 0;
};

}  // namespace store
