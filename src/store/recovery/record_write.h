// The write path of a record: how a record's bytes reach the table file with its index and its
// journal kept in step, and with the write unit open on the context told first.
//
// A record write whose tag entries change holds the index lock from before the record is
// written until its entries are in, under a session mark of the table's journal
// (table_journal.h), so that a kill in between is repaired at the next open. While a write unit
// is open on the context (write_unit.h), every record write first logs the record's bytes
// before and after, and "reached" once they are on the disk.
#pragma once

#include <cstdint>
#include <span>

#include "store/status.h"

namespace store {

class Data4;

// The log a write unit keeps (write_unit.h), as the write path and the append use it: each
// entry is written (and forced to the disk) before the change it describes.
class RecordWriteLog {
  public:
    // Whether a write to this table is logged.
    virtual bool logs(const Data4& table) const = 0;
    virtual int logWrite(Data4& table, std::uint32_t recordNumber, std::span<const char> before,
                         std::span<const char> after, int location) = 0;
    virtual int logAppend(Data4& table, std::uint32_t recordNumber, std::uint32_t countBefore,
                          std::span<const char> blank, int location) = 0;
    // After the change of the last intent reached the file.
    virtual int logReached(int location) = 0;
    // A table closed while the unit is open: a later table at the same address is another one.
    virtual void forgetTable(const Data4* table) = 0;

  protected:
    ~RecordWriteLog() = default;
};

// Writes the record buffer as record n, whose lock the table holds, and keeps the index up to
// date: ok; Refused (a tag this engine cannot key would change; nothing written); Locked (the
// index lock kept elsewhere); an error at `location` (or the index's place), or Reported, what
// the write-unit log or the journal answered and reported. The buffer counts as unchanged once
// its bytes are on the file.
Status writeRecordBytes(Data4& table, std::uint32_t n, int location);
// Writes `bytes` as record n (whose lock the table holds), through the same path, leaving the
// record buffer as it was.
Status replaceRecordBytes(Data4& table, std::uint32_t n, std::span<const char> bytes, int location);
// The same, answering the kit's code with the status reported through the context: for the
// recovery of a write unit, which answers in those codes still.
int replaceRecord(Data4& table, std::uint32_t n, std::span<const char> bytes, int location);

}  // namespace store
