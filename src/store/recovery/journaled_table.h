// An open table as recovery keeps it: its record file (table/record_file.h), its production
// index (index/table_index.h), its journal's state (table_journal.h) and the undo log anchored
// at it (unit_log.h). The kit's table handle (kit/data4.h) is one of these with the kit's own
// parts on top (field and tag handles, the tag order and place).
#pragma once

#include <filesystem>
#include <memory>

#include "store/table/record_file.h"

namespace store {

class Data4;
class TableIndex;
class UnitLog;

class JournaledTable : public RecordFile {
  public:
    // The kit's handle this table is (kit/data4.h), which the caller's undo rules reach the
    // table through (undo_rules.h).
    virtual Data4& handle() = 0;

    // A closed table of the file at `path`, whose journal is at `journal`; reopen() opens it.
    JournaledTable(TableContext& code, std::filesystem::path path, std::filesystem::path journal);
    virtual ~JournaledTable();

    // The record file, whose calls answer a Status.
    RecordFile& records() { return *this; }
    const RecordFile& records() const { return *this; }

    // Makes this object the open table of `file` (RecordFile::reopen), with no index, an
    // unsettled journal and no undo log.
    void reopen(platform::File file, bool readOnly, platform::FileIdentity identity);
    // Lets go of the undo log and the index, then of the record file (RecordFile::closeDown).
    void closeDown();

    // This engine's journal of the table (table_journal.h).
    const std::filesystem::path& journalPath() const { return journal_; }
    // Whether the journal has been looked at since the open; markSettled() once it has, and
    // nothing of this engine's is left to repair.
    bool settled() const { return settled_; }
    void markSettled() { settled_ = true; }

    // The production index, none when the table has no index open. The kit hands over the one
    // it opened; the table holds it until dropIndex() or the next open.
    TableIndex* index() { return index_.get(); }
    const TableIndex* index() const { return index_.get(); }
    void holdIndex(std::unique_ptr<TableIndex> index);
    void dropIndex();

    // The undo log anchored here (write_unit.h), none until recovery opens it; held until
    // closeDown() or the next open.
    UnitLog* unitLog() { return unitLog_.get(); }
    const UnitLog* unitLog() const { return unitLog_.get(); }
    void holdUnitLog(std::unique_ptr<UnitLog> log);

  private:
    const std::filesystem::path journal_;
    bool settled_ = false;
    std::unique_ptr<TableIndex> index_;
    std::unique_ptr<UnitLog> unitLog_;
};

}  // namespace store
