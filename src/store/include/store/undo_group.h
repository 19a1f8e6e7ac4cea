// A group commit of the units of an undo log (store/undo_log.h): while a group is open on the
// anchor, the units' record writes (and the index pages of those that change tag entries) are
// held back and reach the files at the group's flush, with one sync of the log and one of each
// table and index written for the whole group; how it works and how recovery reads it: recovery/group_commit.h.
//
// The caller's order: open the group, run its units (each begun, committed and ended as
// usual), flush(), then do the units' follow-ups (the anchor's own writes, which must not
// reach the disk before the units' writes), then end(). A unit's commit in a group means done
// only once the flush went through; a group destroyed without its flush drops what it holds,
// and recovery then finds its units not done.
#pragma once

#include <cstddef>
#include <memory>

#include "store/code4.h"

namespace store {

class Data4;
class WriteGroup;

// Writes the change the record buffer holds, as a close would (taking the record's lock when
// it is not held), and keeps the table open: 0, or a kit error. In a group the write is held.
int d4writeChange(Data4* table);

class UndoGroup {
  public:
    // Opens a group on the anchor's log (opened when it is not yet): status() says whether.
    explicit UndoGroup(Data4* anchor);
    ~UndoGroup();
    UndoGroup(const UndoGroup&) = delete;
    UndoGroup& operator=(const UndoGroup&) = delete;

    // 0 when the group is open (or there is no log: a folder that refuses files of ours, where
    // every write goes to the file at once), r4locked when another caller holds the log, or a
    // kit error.
    int status() const { return status_; }
    // A mark of the writes the group holds so far; dropFrom(mark) drops those held since (the
    // writes of a unit abandoned inside the group, which never reached the file), with the tag
    // entries they changed, and answers true. It keeps them, and answers false, when one of
    // them rewrote a record held before the mark: they then reach the file with the group, and
    // the unit is settled after it as one cut short.
    std::size_t held() const;
    bool dropFrom(std::size_t mark);
    // Every held write on the disk, "flushed" logged: the group's commits are done. 0, or a kit
    // error (what is not known on the disk is then settled by the next recovery).
    int flush();
    // How many units committed in the group so far; after the flush, followedUp(i) notes that
    // the follow-up of the i-th of them is done (on the file), as a unit's note does.
    std::size_t committed() const;
    int followedUp(std::size_t i);
    // Before the follow-up of the i-th begins.
    int followingUp(std::size_t i);
    // A unit abandoned inside the group that logged no intent, or (writesDropped: dropFrom
    // answered true for it) none whose write can have reached a file, is taken out of the log
    // again: 0, or r4locked when it cannot be (then the group ends and recovery settles it).
    int forgetAbandoned(bool writesDropped = false);
    // After the follow-ups (`followedUp`: all of them done): the group's end logged, the group
    // closed. 0 or a kit error.
    int end(bool followedUp);

  private:
    Data4* anchor_;
    std::unique_ptr<WriteGroup> group_;
    int status_ = 0;
};

}  // namespace store
