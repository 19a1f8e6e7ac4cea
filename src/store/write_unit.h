// Write units: the record writes and appends that apply one request, across the tables of one
// context, undone as a whole when the process dies before the unit is closed.
//
// A unit is anchored at a table (the poll cycle's queue) and keeps its log in a private file
// beside it (CARDQUIL.DBF has CARDQUIL.CQU). While a unit is open, every record write and every
// append of the context first adds one entry to the log: the table file, the record number and
// the record's bytes before and after (for an append: the record count before it and the new
// blank record). commit() empties the log. A log that is not empty belongs to a unit that did
// not close. It is undone when the next unit begins on the anchor, and when recoverWriteUnit()
// is called: by the poll cycle before it reads the queue, and by d4pack, which renumbers the
// records. The undo goes through the entries last first, holding the locks of their records: a
// written record gets its old bytes back (its tag entries follow), an appended record is cut off
// again when it is still the last one, else marked deleted. It is all or nothing: a record that
// holds neither the bytes the unit left nor the ones it found (another program changed it after
// the unit died) makes the log be dropped without undoing anything.
//
// The caller that writes a request's deletion mark inside the same unit as the request's changes
// gets each request applied exactly once across kills: a unit that died is undone whole, mark
// included, and the request is applied again from the start.
//
// The log is locked (a byte-range lock on the log file, which no other program knows) while the
// anchor holds it open, so that two appliers never share a log and a live unit is never taken
// for a dead one; it is removed when the anchor closes with it empty. Kills only, not power
// loss: nothing is forced to the disk (see table_journal.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/file.h"

namespace store {

class Code4;
class Data4;

// The open log of an anchor table (owned by the anchor's Data4).
class UnitLog {
  public:
    ~UnitLog();
    UnitLog(const UnitLog&) = delete;
    UnitLog& operator=(const UnitLog&) = delete;

    // Opens (creating it when missing) and locks the log beside the anchor: 0, r4locked when
    // another applier holds it through the context's lock attempts, or a kit error. 0 with no
    // log when the folder refuses files of ours (creationRefused()).
    static int open(Data4& anchor, std::unique_ptr<UnitLog>* out);

    // Undoes the unit the log holds, if any, and empties it: 0, r4locked when a record cannot
    // be locked now (the log stays for a later try), or a kit error.
    int recover();
    // Starts a unit: the log must be empty (recover() first).
    int begin();
    int commit();
    // Ends the unit without emptying the log: what it did is undone by the next recovery, and
    // what it changed in record buffers but did not write yet is dropped.
    void abandon();
    bool active() const { return active_; }
    // A table closed while the unit is open: a later table at the same address is another one.
    void forgetTable(const Data4* table);

    // Entries, each written before the change it describes.
    int logWrite(Data4& table, std::uint32_t recordNumber, std::span<const char> before,
                 std::span<const char> after, int location);
    int logAppend(Data4& table, std::uint32_t recordNumber, std::uint32_t countBefore,
                  std::span<const char> blank, int location);

  private:
    UnitLog(Data4& anchor, platform::File file) : anchor_(anchor), file_(std::move(file)) {}
    int addEntry(std::span<const char> payload, int location);

    Data4& anchor_;
    platform::File file_;
    std::uint64_t size_ = 0;
    bool active_ = false;
    std::vector<Data4*> changedBefore_;  // tables with a change pending when the unit began
};

// One unit, open from construction to commit() (see the top of this header); destroyed without
// commit() it is abandoned, its log left for the next recovery. The anchor must stay open for
// the unit's whole life.
class WriteUnit {
  public:
    explicit WriteUnit(Data4* anchor);
    ~WriteUnit();
    WriteUnit(const WriteUnit&) = delete;
    WriteUnit& operator=(const WriteUnit&) = delete;

    // 0 when the unit is open (or runs unprotected, in a folder that refuses files of ours);
    // r4locked when another applier holds the log or a dead unit could not be undone yet
    // (nothing may be applied then); or a kit error.
    int status() const { return status_; }
    int commit();

  private:
    UnitLog* log_ = nullptr;
    int status_ = 0;
};

// Undoes a unit that a dead process left on this anchor: 0 when there was none or it has been
// undone, r4locked when it cannot be undone now, or a kit error. Costs one look for the log file
// when there is none.
int recoverWriteUnit(Data4* anchor);

}  // namespace store
