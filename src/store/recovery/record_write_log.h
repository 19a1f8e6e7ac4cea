// What the record write path (record_write.h) and the append tell the undo unit open on the
// context before each change: the interface the undo log (unit_log.h) implements, in a header
// of its own so that the log's header needs nothing else of the write path.
#pragma once

#include <cstdint>
#include <span>

#include "store/status.h"

namespace store {

class JournaledTable;

// The log a write unit keeps (write_unit.h), as the write path and the append use it: each
// entry is written (and forced to the disk) before the change it describes. Each answers Ok or
// the error (WriteFailed at the caller's location), which the caller hands on: nothing here
// reports.
class RecordWriteLog {
  public:
    // Whether a write to this table is logged.
    virtual bool logs(const JournaledTable& table) const = 0;
    virtual Status logWrite(JournaledTable& table, std::uint32_t recordNumber,
                            std::span<const char> before, std::span<const char> after,
                            int location) = 0;
    virtual Status logAppend(JournaledTable& table, std::uint32_t recordNumber,
                             std::uint32_t countBefore, std::span<const char> blank,
                             int location) = 0;
    // After the change of the last intent reached the file.
    virtual Status logReached(int location) = 0;
    // A table closed while the unit is open: a later table at the same address is another one.
    virtual void forgetTable(const JournaledTable* table) = 0;

  protected:
    ~RecordWriteLog() = default;
};

}  // namespace store
