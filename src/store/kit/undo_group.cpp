#include "store/undo_group.h"

#include <cassert>

#include "store/kit/status_report.h"
#include "store/kit/write_back.h"
#include "store/recovery/group_commit.h"
#include "store/recovery/unit_log.h"
#include "store/recovery/write_unit.h"
#include "store/kit/data4.h"
#include "store/error_locations.h"

namespace store {

int d4writeChange(Data4* table) {
    return flush(*table, loc::kGroupWriteChange);
}

UndoGroup::UndoGroup(Data4* anchor) : anchor_(anchor) {
    assert(anchor && "a group is anchored at an open table");
    status_ = reportStatus(anchor->code(), openUnitLog(*anchor));
    if (status_ != 0 || !anchor->unitLog()) return;
    if (anchor->context().heldWrites) {
        status_ = r4locked;  // groups do not nest
        return;
    }
    group_ = std::make_unique<WriteGroup>(anchor->context(), *anchor->unitLog());
}

UndoGroup::~UndoGroup() = default;

std::size_t UndoGroup::held() const {
    return group_ ? group_->heldMark() : 0;
}

bool UndoGroup::dropFrom(std::size_t count) {
    return !group_ || group_->dropHeldFrom(count);
}

int UndoGroup::flush() {
    if (!group_) return status_;
    // "flushed" on the disk before any follow-up: a follow-up (a deletion mark) that outlives a
    // power cut must never find its unit's writes taken for not done.
    const int r = reportStatus(anchor_->code(), group_->flush(/*always=*/true));
    return r != 0 ? r : reportStatus(anchor_->code(), anchor_->unitLog()->forceIntents(loc::kGroupFlushed));
}

std::size_t UndoGroup::committed() const {
    return group_ && anchor_->unitLog() ? anchor_->unitLog()->heldCommits() : 0;
}

int UndoGroup::followedUp(std::size_t i) {
    if (!group_ || !anchor_->unitLog()) return status_;
    return reportStatus(anchor_->code(), anchor_->unitLog()->logHeldNote(i, loc::kUnitNote));
}

int UndoGroup::followingUp(std::size_t i) {
    if (!group_ || !anchor_->unitLog()) return status_;
    return reportStatus(anchor_->code(), anchor_->unitLog()->logHeldFollowUp(i, loc::kUnitNote));
}

int UndoGroup::forgetAbandoned(bool writesDropped) {
    if (!group_ || !anchor_->unitLog()) return r4locked;
    return reportStatus(anchor_->code(),
                        writesDropped
                            ? anchor_->unitLog()->forgetUnitTakenBack(loc::kGroupForget)
                            : anchor_->unitLog()->forgetUnitWithoutIntents(loc::kGroupForget));
}

int UndoGroup::end(bool followedUp) {
    if (!group_) return status_;
    group_.reset();
    // The log is the anchor's as long as it is open.
    return anchor_->unitLog() ? reportStatus(anchor_->code(), anchor_->unitLog()->logGroupEnd(followedUp, loc::kGroupEnd)) : 0;
}

}  // namespace store
