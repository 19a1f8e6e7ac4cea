#include "processing/queue_marks.h"

#include <algorithm>

#include "store/data4.h"

namespace processing {

std::string currentRecordBytes(store::Data4* queue) {
    return std::string(queue->record.begin(), queue->record.end());
}

bool writeDeletionMark(store::Data4* queue) {
    if (store::d4lock(queue, store::d4recNo(queue)) != 0) return false;
    store::d4delete(queue);
    return store::d4unlock(queue) == 0;
}

void PendingMarks::add(std::int32_t recordNumber, std::string bytes) {
    marks_.push_back(Mark{recordNumber, std::move(bytes)});
}

bool PendingMarks::holds(store::Data4* queue) const {
    const long recordNumber = store::d4recNo(queue);
    return std::any_of(marks_.begin(), marks_.end(), [&](const Mark& m) {
        return m.recordNumber == recordNumber &&
               std::string_view(m.bytes) ==
                   std::string_view(queue->record.data(), queue->record.size());
    });
}

void PendingMarks::retry(store::Data4* queue) {
    if (marks_.empty()) return;
    std::int32_t highest = 0;
    for (const Mark& m : marks_) highest = std::max(highest, m.recordNumber);
    std::vector<Mark> stillPending;
    std::vector<bool> seen(marks_.size(), false);
    for (int r = store::d4top(queue); r == 0; r = store::d4skip(queue, 1)) {
        const long recordNumber = store::d4recNo(queue);
        for (std::size_t i = 0; i < marks_.size(); ++i) {
            const Mark& m = marks_[i];
            if (m.recordNumber != recordNumber) continue;
            seen[i] = true;
            const bool same = std::string_view(m.bytes) ==
                              std::string_view(queue->record.data(), queue->record.size());
            if (same && !writeDeletionMark(queue)) stillPending.push_back(m);
        }
        if (recordNumber >= highest) break;
    }
    // Marks not reached (the scan stopped early) are kept for the next pass; a record number
    // beyond the end of the table is gone.
    const long count = store::d4recCount(queue);
    for (std::size_t i = 0; i < marks_.size(); ++i) {
        if (!seen[i] && marks_[i].recordNumber <= count) stillPending.push_back(marks_[i]);
    }
    marks_ = std::move(stillPending);
}

}  // namespace processing
