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

#include "store/recovery/record_write_log.h"
#include "store/status.h"

namespace store {

class JournaledTable;

// Writes the record buffer as record n, whose lock the table holds, and keeps the index up to
// date: ok; Refused (a tag this engine cannot key would change; nothing written); Locked (the
// index lock kept elsewhere); an error at `location` (or the index's place, or the write-unit
// log's); Reported, what a group commit answered and reported. A write whose tags had to be
// repaired after the failure answers that failure, with the repair's own as a notice after it.
// The buffer counts as unchanged once its bytes are on the file.
Status writeRecordBytes(JournaledTable& table, std::uint32_t n, int location);
// Writes `bytes` as record n (whose lock the table holds), through the same path, leaving the
// record buffer as it was.
Status replaceRecordBytes(JournaledTable& table, std::uint32_t n, std::span<const char> bytes,
                          int location);

}  // namespace store
