// Deletion marks of applied requests in the queue table, written as part of applying them.
//
// A request leaves the queue when its record is marked deleted. The mark is written at once,
// under the record's lock; when another program keeps that record locked through all lock
// attempts, the request is remembered here, by record number and the record's bytes as they
// were when it was applied, for the rest of the run. A remembered request is never handed to
// the command processor again: its mark is retried on later passes instead. What is remembered
// lives in memory only, so a restart forgets it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/kit.h"

namespace processing {

// The bytes of the queue table's current record, deletion flag first.
std::string currentRecordBytes(store::Data4* queue);

// Marks the queue table's current record deleted and writes the mark under the record's lock,
// which is released again. False when the record could not be locked or written.
bool writeDeletionMark(store::Data4* queue);

class PendingMarks {
  public:
    bool empty() const { return marks_.empty(); }
    std::size_t size() const { return marks_.size(); }
    void add(std::int32_t recordNumber, std::string bytes);
    // True when the current record is a remembered request: same number, same bytes.
    bool holds(store::Data4* queue) const;
    // Walks the queue as far as the highest remembered record and retries each mark. A record
    // that has since been marked deleted, changed or removed is forgotten: it is no longer the
    // request that was applied. The table is left on no particular record.
    void retry(store::Data4* queue);

  private:
    struct Mark {
        std::int32_t recordNumber = 0;
        std::string bytes;
    };
    std::vector<Mark> marks_;
};

}  // namespace processing
