#include "processing/queue_marks.h"

#include <algorithm>

#include "store/kit.h"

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
        return i.state == LedgerState::Pending;
    }));
}

std::size_t PendingMarks::setAside() const {
    return items_.size() - size();
}

int PendingMarks::load(store::Data4* queue, bool force) {
    if (!force && empty()) return 0;
    const int r = loadLedger(*queue, &items_);
    known_ = r == 0;
    return r;
}

int PendingMarks::add(store::Data4* queue, std::int32_t recordNumber, std::string bytes) {
    LedgerItem item;
    store::Code4& code = store::d4context(queue);
    if (const int r = code.report(pendingWithEvidence(
            *queue, static_cast<std::uint32_t>(recordNumber), std::move(bytes), &item));
        r != 0)
        return r;
    const int r = code.report(addToLedger(*queue, item));
    if (r == 0) items_.push_back(std::move(item));
    return r;
}

bool PendingMarks::holds(store::Data4* queue) const {
    const std::span<const char> record = store::d4record(queue);
    const std::string_view now(record.data(), record.size());
    return std::any_of(items_.begin(), items_.end(),
                       [&](const LedgerItem& i) { return sameRequest(i.record, now); });
}

bool PendingMarks::holdsCardOf(store::Data4* queue) const {
    if (setAside() == 0) return false;
    const int index = store::d4schema(queue).findField("card_no");
    if (index < 0) return false;
    const store::FieldInfo& field = store::d4schema(queue).fields[static_cast<std::size_t>(index)];
    const std::string_view now(store::d4record(queue).data() + field.offset, field.length);
    return std::any_of(items_.begin(), items_.end(), [&](const LedgerItem& i) {
        return i.state == LedgerState::SetAside && i.record.size() >= field.offset + field.length &&
               std::string_view(i.record).substr(field.offset, field.length) == now;
    });
}

// Where a pending request stands now, from the evidence its entry keeps.
//
// Its mark is known not to be on the file (the record's lock was held elsewhere), so the request
// is still in the queue unless another program deleted it. A pack since then can only have moved
// it down, and an equal request (another top-up of the card) may now stand at its number. The
// request is shown to be at its number when all of these hold:
//   - the queue counts at least the records it counted then, and the bytes of those records
//     (deletion flags aside: marks come and go without moving anything) are what they were;
//   - no live record before its number holds the same request (a pack would have moved ours
//     there: it was live, and only records marked deleted are removed).
// Then the record at its number gets the mark (or is found marked). Otherwise, with no live
// record up to its number that holds the request, it has left the queue; with one, which of the
// equal requests is ours cannot be told, and the first such record is set aside for an
// operator (cardq resolve), as recovery does. All of it is read and acted on under the lock of
// its record, which no pack can run beside. What this cannot tell: another program deletes
// our request itself, packs, and appends as many records as the pack removed, every one of
// them, and every request from ours to the end of the queue then, byte for byte ours.
namespace {

enum class PendingAt { Number, Gone, Undecided };

struct PendingPlace {
    PendingAt at = PendingAt::Gone;
    long live = 0;  // Undecided: the first live record up to its number that holds it
};

constexpr const char* kSetAsideAfterPack =
    "applied, its mark pending, and the queue was packed or rewritten since: which of the "
    "equal requests it was cannot be told";

bool recordHolds(store::Data4* queue, long n, const LedgerItem& item) {
    if (store::d4readRecord(queue, n) != 0) return false;
    return sameRequest(item.record, std::string_view(store::d4record(queue).data(),
                                                     store::d4record(queue).size()));
}

int placeOf(store::Data4* queue, const LedgerItem& item, PendingPlace* place) {
    const long number = static_cast<long>(item.recordNumber);
    const long count = store::d4recCount(queue);
    long firstLive = 0;
    for (long n = 1; firstLive == 0 && n <= std::min(number, count); ++n) {
        if (recordHolds(queue, n, item) && !store::d4deleted(queue)) firstLive = n;
    }
    bool unchanged = item.hasEvidence && count >= static_cast<long>(item.countThen) &&
                     (firstLive == 0 || firstLive == number);
    if (unchanged) {
        std::uint64_t sum = 0;
        if (const int r =
                store::d4context(queue).report(queueContentSum(*queue, item.countThen, &sum));
            r != 0)
            return r;
        unchanged = sum == item.contentSum;
    }
    if (unchanged) {
        place->at = PendingAt::Number;
    } else if (firstLive == 0) {
        place->at = PendingAt::Gone;
    } else {
        place->at = PendingAt::Undecided;
        place->live = firstLive;
    }
    return 0;
}

}  // namespace

int PendingMarks::retry(store::Data4* queue) {
    int settled = 0;
    if (items_.empty() || store::d4readOnly(queue)) return settled;
    for (const LedgerItem& item : std::vector<LedgerItem>(items_)) {
        if (item.state == LedgerState::SetAside) {
            // Kept while its request is in the queue, found by number first, else as the first
            // live record before it that holds it; one that has left the queue (marked or
            // removed by someone else) leaves nothing to decide.
            const long number = static_cast<long>(item.recordNumber);
            const long count = store::d4recCount(queue);
            bool live = false;
            if (number <= count && recordHolds(queue, number, item)) {
                live = !store::d4deleted(queue);
            } else {
                for (long n = 1; !live && n < std::min(number, count + 1); ++n)
                    live = recordHolds(queue, n, item) && !store::d4deleted(queue);
            }
            if (live) continue;
        } else {
            // Decided and acted on under the lock of its record: another program's pack takes
            // the whole-table lock, which covers every record lock, so no record moves while
            // the queue is read (a pack half done could hide the request from the reading).
            const long number = static_cast<long>(item.recordNumber);
            if (store::d4lock(queue, number) != 0) {
                store::d4unlock(queue);
                continue;  // held elsewhere: tried again on the next pass
            }
            PendingPlace place;
            if (placeOf(queue, item, &place) != 0) {
                store::d4unlock(queue);
                return settled;
            }
            if (place.at == PendingAt::Number) {
                // Shown to be ours: marked now, or by another program since.
                if (!recordHolds(queue, number, item)) {
                    store::d4unlock(queue);
                    return settled;  // the read failed: the kit has said so
                }
                store::d4delete(queue);
                if (store::d4unlock(queue) != 0 || store::d4changed(queue)) continue;
            } else if (place.at == PendingAt::Undecided) {
                const int r = setAsidePendingInLedger(*queue, item.recordNumber, item.record,
                                                      static_cast<std::uint32_t>(place.live),
                                                      kSetAsideAfterPack);
                store::d4unlock(queue);
                if (r != 0) return settled;
                for (LedgerItem& i : items_) {
                    if (i.state != LedgerState::Pending || i.recordNumber != item.recordNumber ||
                        i.record != item.record)
                        continue;
                    i.state = LedgerState::SetAside;
                    i.recordNumber = static_cast<std::uint32_t>(place.live);
                    i.reason = kSetAsideAfterPack;
                    i.hasEvidence = false;
                    break;
                }
                continue;  // set aside: kept until an operator settles it
            } else {
                store::d4unlock(queue);
            }
        }
        if (forgetInLedger(*queue, item.recordNumber, item.record) != 0) return settled;
        std::erase_if(items_, [&](const LedgerItem& i) {
            return i.recordNumber == item.recordNumber && i.record == item.record;
        });
        ++settled;
    }
    return settled;
}

}  // namespace processing
