// The open undo log of an anchor table, owned by the anchor (journaled_table.h): the engine's side
// of the units that write_unit.h describes (what the log holds, how units are settled and when it
// is forced to the disk are told there). The record write path and the append log through its
// RecordWriteLog side; the kit's UndoUnit (store/undo_log.h) opens, begins, commits and ends
// units through the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/os/file.h"
#include "store/recovery/record_write_log.h"
#include "store/status.h"

namespace store {

class JournaledTable;
class RecordFile;

// The open log of an anchor table (owned by the anchor (journaled_table.h)).
class UnitLog final : public RecordWriteLog {
  public:
    ~UnitLog();
    UnitLog(const UnitLog&) = delete;
    UnitLog& operator=(const UnitLog&) = delete;

    // Opens (creating it when missing) and locks the log beside the anchor: Ok, Locked when
    // another applier holds it through the context's lock attempts, or the error. Ok with no
    // log when the folder refuses files of ours (creationRefused()). Every answer below is a
    // status the caller reports (nothing here reports), errors at the location it gives.
    static Status open(JournaledTable& anchor, std::unique_ptr<UnitLog>* out);

    // Settles what the log holds beyond the units this run committed (a dead run's units, or a
    // unit abandoned here), if anything, and empties it: Ok (perhaps with a notice: a log of
    // another anchor kept aside), Locked when a record cannot be locked now (the log stays for
    // a later try), or the error.
    Status recover();
    // Starts a unit at the anchor's current record, after the committed ones (recover() first),
    // tagged by the context's rules (undo_rules.h).
    Status begin(int location);
    // The unit is done with; it stays in the log until endUnits().
    Status commit();
    // Empties the log when it holds exactly `expected` (an operator's decision on its damaged
    // copy): Ok, Locked while a unit is open, or the error.
    Status discard(std::span<const char> expected);
    // Forces the anchor (what the committed units wrote to it outside the log) to the disk and
    // empties the log: Ok, Locked while a unit is open or a dead one is left to settle, or the
    // error.
    Status endUnits(int location);
    // Ends the unit without emptying the log: what it did is undone by the next recovery, and
    // what it changed in record buffers but did not write yet is dropped.
    void abandon();
    bool active() const { return active_; }
    // Whether a write to this table is logged: every one, except the anchor's once the caller
    // asked so for this unit (stopLoggingAnchor).
    bool logs(const JournaledTable& table) const override {
        return !(anchorUnlogged_ && &table == &anchor_);
    }
    // A table closed while the unit is open: a later table at the same address is another one.
    void forgetTable(const JournaledTable* table) override;

    // Entries, each written before the change it describes.
    Status logWrite(JournaledTable& table, std::uint32_t recordNumber, std::span<const char> before,
                    std::span<const char> after, int location) override;
    Status logAppend(JournaledTable& table, std::uint32_t recordNumber, std::uint32_t countBefore,
                     std::span<const char> blank, int location) override;
    // After the change of the last intent reached the file.
    Status logReached(int location) override;
    // The unit's changes are all on the file ("commit"), forced to the disk with the units
    // before when they were not yet.
    Status logCommit(int location);
    // From now on in this unit, the anchor's writes are not logged (the caller's rules tell them
    // from the anchor's own bytes); the anchor is forced to the disk before the log is emptied.
    void stopLoggingAnchor();
    // A note after the commit (not forced to the disk); the anchor is forced to the disk before
    // the next intent, so that a later intent in the log shows the anchor's state of the note.
    Status logNote(int location);

    // A group commit (group_commit.h). While one is open, a commit is logged as held (its
    // writes may still be held back: it counts as done only once "flushed" follows it), and a
    // unit's beginning leaves the log as it is, however full.
    void holdCommits(bool on) {
        holdCommits_ = on;
        heldUnits_.clear();
    }
    // How many units committed as held since the group opened; a note for the i-th of them (its
    // follow-up done: the anchor is forced to the disk before the next intent).
    std::size_t heldCommits() const { return heldUnits_.size(); }
    Status logHeldNote(std::size_t i, int location);
    // Before the follow-up of the i-th begins (not forced: a log of this start of the computer
    // without it shows the follow-up never began).
    Status logHeldFollowUp(std::size_t i, int location);
    // An intent of a write held back: logged, not forced to the disk (the group's flush forces
    // every intent of the group at once, before any held write is handed to the file).
    Status logHeldWrite(const RecordFile& table, std::uint32_t recordNumber,
                        std::span<const char> before, std::span<const char> after, int location);
    // The intent of an append held back in the same way (the record and the count reach the
    // file at the group's flush, the count once for every append of the flush).
    Status logHeldAppend(const RecordFile& table, std::uint32_t recordNumber,
                         std::uint32_t countBefore, std::span<const char> record, int location);
    // The log forced to the disk when it holds bytes that are not there yet.
    Status forceIntents(int location);
    // The group's flush begins: logged before the intents are forced and before any held write
    // is handed to a file (a held intent that no such entry follows never reached one).
    Status logFlushBegins(int location);
    // The held appends since the flush before are on the file as appended, counted, and on the
    // disk: logged right after logFlushBegins, and forced here.
    Status logAppendsReached(int location);
    // Every write logged before this entry is on the disk (not forced here).
    Status logFlushed(int location);
    // The group's end, after its follow-ups (all of them done, or not): the anchor is forced to
    // the disk before the next intent, and the log emptied when it is full.
    Status logGroupEnd(bool followedUp, int location);
    // Takes an abandoned unit that logged no intent out of the log again, as if it never began
    // (nothing of it can be on any table): Ok, Locked when it logged an intent (recovery
    // settles it), or the error.
    Status forgetUnitWithoutIntents(int location);
    // As forgetUnitWithoutIntents, for an abandoned unit whose every change the caller has
    // taken back: the writes and appends a group held back dropped, none of which reached a
    // file (group_commit.h: dropHeldFrom). A power cut may bring the forgotten intents back:
    // they then describe changes no table holds, which recovery finds not made.
    Status forgetUnitTakenBack(int location);

  private:
    UnitLog(JournaledTable& anchor, platform::File file)
        : anchor_(anchor), file_(std::move(file)) {}
    Status addEntry(std::span<const char> payload, int location);
    // Writes framed entries at the end (cut off again when the write fails); the chain goes on
    // from the last of them.
    Status appendBytes(std::span<const char> bytes, std::span<const char> lastEntry, int location);
    // Forces the anchor to the disk when a note was logged since it last was, before an intent.
    Status forceAnchor(int location);
    // Forces the log (and, once per open, its folder entry) to the disk.
    Status makeDurable(int location);
    Status settle(std::span<const char> bytes);  // see the top of this header
    Status logHeldEntry(char kind, std::size_t i, int location);
    Status logFlushEntry(char kind, int location);

    JournaledTable& anchor_;
    platform::File file_;
    std::uint64_t size_ = 0;
    std::uint64_t committedEnd_ = 0;  // the log's units up to here were committed by this run
    std::uint64_t durableEnd_ = 0;    // the log's bytes up to here were forced to the disk
    std::size_t units_ = 0;           // committed units in the log
    bool anchorToForce_ = false;      // a committed unit wrote to the anchor outside the log
    bool anchorUnforced_ = false;     // a note was logged since the anchor was last forced
    std::uint64_t generations_ = 0;   // contents this object began
    std::uint64_t chain_ = 0;         // the checksum the next entry starts from
    bool folderSynced_ = false;
    bool anchorUnlogged_ = false;  // stopLoggingAnchor() in this unit
    bool holdCommits_ = false;     // a group commit is open
    std::uint32_t tags_ = 0;       // units begun in the log's content (the next one's number)
    std::vector<std::uint32_t> heldUnits_;  // the number of each unit committed as held
    // A unit committed as held whose group has not logged its end: the log keeps the evidence
    // of those units' follow-ups, and is not emptied until the group's end (or a recovery).
    bool groupUnended_ = false;
    std::uint64_t unitStart_ = 0;  // where the open (or last) unit's tag begins
    std::uint64_t chainAtUnitStart_ = 0;
    bool intentInUnit_ = false;  // the open (or last) unit logged an intent
    bool active_ = false;
    std::vector<JournaledTable*>
        changedBefore_;  // tables with a change pending when the unit began
};

}  // namespace store
