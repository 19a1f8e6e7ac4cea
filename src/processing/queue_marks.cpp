/*
 * Keeps an in-memory copy of the queue's ledger in step with the ledger file, and uses it to tell
 * which queue records must not be handed over. load fills the copy; add and retry change the file
 * first and the copy only when that worked. holds and holdsCardOf compare the queue's current
 * record with the copy, so the caller must have read that record beforehand. Requests are matched
 * by their bytes because packing the queue changes record numbers.
 */
#include "processing/queue_marks.h"

#include <algorithm>

#include "store/kit/kit.h"

namespace processing {

std::string currentRecordBytes(store::Data4* queue) {
    const std::span<const char> record = store::d4record(queue);
    return std::string(record.begin(), record.end());
}

// Acts on whichever record is current. The mark counts as written only when the unlock succeeds
// and the record no longer shows as changed; a refused lock returns before the record is touched.
bool writeDeletionMark(store::Data4* queue) {
    if (store::d4lock(queue, store::d4recNo(queue)) != 0) return false;
    store::d4delete(queue);
    return store::d4unlock(queue) == 0 && !store::d4changed(queue);
}

std::size_t PendingMarks::size() const {
    return static_cast<std::size_t>(std::count_if(items_.begin(), items_.end(), [](const auto& i) {
        return i.state == store::LedgerState::Pending;
    }));
}

std::size_t PendingMarks::setAside() const {
    return items_.size() - size();
}

// A failed read leaves known_ false, which makes empty() false, so the next unforced call reads
// the file again instead of trusting items_.
int PendingMarks::load(store::Data4* queue, bool force) {
    if (!force && empty()) return 0;
    const int r = store::loadLedger(*queue, &items_);
    known_ = r == 0;
    return r;
}

int PendingMarks::add(store::Data4* queue, std::int32_t recordNumber, std::string bytes) {
    store::LedgerItem item{store::LedgerState::Pending,
                           static_cast<std::uint32_t>(recordNumber),
                           std::move(bytes),
                           {}};
    const int r = store::addToLedger(*queue, item);
    if (r == 0) items_.push_back(std::move(item));
    return r;
}

bool PendingMarks::holds(store::Data4* queue) const {
    const std::span<const char> record = store::d4record(queue);
    const std::string_view now(record.data(), record.size());
    return std::any_of(items_.begin(), items_.end(), [&](const store::LedgerItem& i) {
        return store::sameRequest(i.record, now);
    });
}

// Compares the raw field at its full width, padding included. A queue without a "card_no" field
// never holds anything back. The size test has to precede substr, which throws when the offset
// lies past the end of a shorter stored record.
bool PendingMarks::holdsCardOf(store::Data4* queue) const {
    if (setAside() == 0) return false;
    const int index = store::d4schema(queue).findField("card_no");
    if (index < 0) return false;
    const store::FieldInfo& field = store::d4schema(queue).fields[static_cast<std::size_t>(index)];
    const std::string_view now(store::d4record(queue).data() + field.offset, field.length);
    return std::any_of(items_.begin(), items_.end(), [&](const store::LedgerItem& i) {
        return i.state == store::LedgerState::SetAside &&
               i.record.size() >= field.offset + field.length &&
               std::string_view(i.record).substr(field.offset, field.length) == now;
    });
}

int PendingMarks::retry(store::Data4* queue) {
    int settled = 0;
    if (items_.empty() || store::d4readOnly(queue)) return settled;
    const long count = store::d4recCount(queue);
    // Walks a copy, because settled items are erased from items_ inside the loop.
    for (const store::LedgerItem& item : std::vector<store::LedgerItem>(items_)) {
        const bool pending = item.state == store::LedgerState::Pending;
        // By number first; else (the queue was packed) the first live record before it that
        // holds the same request.
        const long number = static_cast<long>(item.recordNumber);
        long found = 0;
        bool marked = false;
        auto holdsItem = [&](long n) {
            if (store::d4readRecord(queue, n) != 0) return false;
            return store::sameRequest(item.record, std::string_view(store::d4record(queue).data(),
                                                                    store::d4record(queue).size()));
        };
        // Packing only moves records down, so the search never goes above the old number. With
        // item number 7 and 5 records left, the number is skipped and records 1 to 5 are tried;
        // with number 3 of 10, record 3 is tried, then 1 and 2. A hit leaves the queue on that
        // record, which writeDeletionMark then marks.
        if (number <= count && holdsItem(number)) {
            found = number;
            marked = store::d4deleted(queue) != 0;
        }
        for (long n = 1; found == 0 && n < std::min(number, count + 1); ++n) {
            if (holdsItem(n) && !store::d4deleted(queue)) found = n;
        }
        if (!pending) {
            // Set aside: kept while its request is in the queue; one that has left it (marked
            // or removed by someone else) leaves nothing to decide.
            if (found != 0 && !marked) continue;
        } else if (found != 0 && !marked && !writeDeletionMark(queue)) {
            continue;  // tried again on the next pass
        }
        // If the ledger cannot be updated, the item stays in both file and memory and the
        // remaining items wait for a later call.
        if (store::forgetInLedger(*queue, item.recordNumber, item.record) != 0) return settled;
        std::erase_if(items_, [&](const store::LedgerItem& i) {
            return i.recordNumber == item.recordNumber && i.record == item.record;
        });
        ++settled;
    }
    return settled;
}

}  // namespace processing
