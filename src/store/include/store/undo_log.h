// The undo log as the callers of the kit use it: units of record writes and appends anchored at
// a table, undone whole when a run dies inside one, and settled by the caller's rules
// (store/undo_rules.h, seen through this header). How the log works, what it holds and when
// it is forced to the disk: recovery/write_unit.h; its layout: docs/recovery.md.
//
// Results as everywhere in the kit: 0, r4locked when another caller holds the log or a dead
// unit cannot be settled yet, or a kit error (reported through the context's error box).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "store/schema.h"
#include "store/code4.h"
#include "store/undo_rules.h"

namespace store {

class Data4;
class UnitLog;

// Gives the context the rules by which its units are tagged and settled (none: no unit can
// begin, and a log left by a dead run stays as it is). The rules outlive the context's tables.
void code4undoRules(Code4& code, UndoRules* rules);

// One unit, open from construction to end(); destroyed without end() it is abandoned, its log
// left for the next recovery. The anchor must stay open for the unit's whole life, and a unit
// of the anchor's log is the only one open on the context (units do not nest).
class UndoUnit {
  public:
    // Settles what a dead run left first, then begins a unit at the anchor's current record.
    explicit UndoUnit(Data4* anchor);
    ~UndoUnit();
    UndoUnit(const UndoUnit&) = delete;
    UndoUnit& operator=(const UndoUnit&) = delete;

    // 0 when the unit is open (or runs unprotected, in a folder that refuses files of ours);
    // r4locked when another caller holds the log or a dead unit could not be settled yet
    // (nothing may be changed then); or a kit error.
    int status() const { return status_; }
    // The unit's changes are done and on the file: logged as committed.
    int commit();
    // From now on in this unit the anchor's writes are not logged (a commit comes first).
    void stopLoggingAnchor();
    // A note after the commit; the anchor is forced to the disk before the next intent.
    int note();
    // The unit is done with; it stays in the log until d4endUnits().
    int end();
    // Ends the unit unended now (as its destruction does): what it changed in record buffers
    // and did not write is dropped, and what it wrote is left in the log, for d4settleUnits()
    // to put back.
    void abandon();

  private:
    Data4* anchor_ = nullptr;
    UnitLog* log_ = nullptr;
    int status_ = 0;
};

// Settles the units a dead process (or an abandoned unit) left on the anchor and ends those
// this run ended. Costs one look for the log file when there is none.
int d4settleUnits(Data4* anchor);
// Ends the units ended on the anchor: the anchor is forced to the disk and the log emptied.
// 0 when there are none or a unit is open.
int d4endUnits(Data4* anchor);
// The operator's decision on a log that could not be settled: emptied if it still holds exactly
// `expected` (its .damaged copy).
int d4discardUnitLog(Data4* anchor, std::span<const char> expected);
// What the bytes of a log (a .damaged copy) hold, one line each, in the words of the context's
// rules for what is theirs (schemaOf: a table's fields by its path, or none). Nothing is settled.
std::vector<std::string> d4describeUnitLog(
    Data4* anchor, std::span<const char> bytes,
    const std::function<const TableSchema*(const std::string& path)>& schemaOf);

// What the rules of a caller read and write of a table beside the record buffer, as the undo
// log's evidence needs it:
// The record count as the file's header says it now, or -1 when the header cannot be read.
std::int64_t d4countOnFile(Data4* table);
// FNV-1a 64 of the bytes after the deletion flag of records 1..count, read from the file (the
// current record stays): Ok, or ReadFailed at `location` for `operation`, which the caller
// reports (Code4::report) or hands on: the caller's rules use it while a log is settled.
Status d4recordsChecksum(Data4* table, std::uint32_t count, std::uint64_t* sum, int location,
                         std::string_view operation);
// Whether the current record can take a deletion mark: 0 when its deletion flag could be
// written back as it stands, under the record's lock; r4locked when another program holds that
// lock (nothing is known then); e4::write when the table is opened for reading only or the
// write is refused. Nothing is reported, no lock is kept, and the record's bytes stay as they
// were.
int d4checkFlagWritable(Data4* table);
// Forces the table file to the disk: 0, or e4::write reported at `location` for `operation`.
int d4forceToDisk(Data4* table, int location, std::string_view operation);

}  // namespace store
