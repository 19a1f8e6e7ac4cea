// What the caller of the undo log (write_unit.h) gives it, and what settling hands back: the
// rules by which the units of a log that a dead run left are settled. The engine knows how to
// read the log, lock what it names and put its own bytes back; what a unit stands for, and what
// becomes of it once the engine has said what the log shows, is the caller's. Seen by the
// callers through store/undo_log.h; nothing here names an engine type but the table handle.
//
// A unit opens with the caller's tag (bytes naming what the unit does, at least 5 of them) and
// its evidence (12 bytes the caller takes of the anchor when the unit begins, kept beside the
// start stamp of the computer, which the engine adds). "commit" is logged once the caller's
// changes are all on the file, and "notes" after it for what the caller did next (neither carries
// bytes). The rules are held by the context (code4undoRules in store/undo_log.h).
//
// Every service and every rule answers a Status, which nothing here reports: the engine hands
// what the rules answer on to the kit, which reports it where it leaves the engine. A rule's
// own failures (of the caller's files, at the caller's error places) travel the same way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "store/status.h"

namespace store {

class Data4;

// One unit of a log, as settling found it.
struct UndoUnitView {
    std::span<const char> tag;       // the caller's bytes that opened it (empty: earlier layout)
    std::span<const char> evidence;  // the caller's 12 bytes (empty: a log that keeps none)
    bool stamped = false;            // the log keeps a stamp for it (the evidence with it)
    std::uint64_t stamp = 0;         // the start of the computer it was written in (0: unknown)
    bool committed = false;
    bool noted = false;        // a note followed the commit
    bool laterIntent = false;  // an intent of a later unit follows it in the log
    // A unit of a group commit whose follow-up cannot have begun: its commit is held and no
    // "flushed" follows it, or it was cut short before its commit inside a group not ended (a
    // group does its units' follow-ups only once "flushed" is on the disk, after its flush).
    bool noFollowUp = false;
};

// A write of the last unit to the anchor itself (a log of the earlier layout names its unit's
// subject only by such a write).
struct AnchorWrite {
    std::uint32_t recordNumber = 0;
    std::span<const char> before;
    std::span<const char> after;
};

// Why a log cannot be settled at all.
enum class LogFault {
    OtherAnchor,    // its header names another anchor of the same record length: nothing in it
                    // can be this anchor's
    NotOurs,        // another layout or version, or a header that does not read
    NoWholeEntry,   // an earlier-layout log cut short before its first whole entry
    LengthDiffers,  // an intent's record length differs from its table's (detail: the table)
    NoSubject,      // the last unit cannot be told (detail: why); no unit names what it did
};

// What the rules may do while a log is settled. Records of the anchor are seen as settling has
// left them so far (read from the file the first time); none when the table has no such record.
class UndoSettling {
  public:
    virtual Data4& anchor() = 0;
    // The units of the log in order (i below the count), the last perhaps cut short anywhere;
    // a log of the earlier layout holds one, with no tag.
    virtual std::size_t unitCount() = 0;
    virtual UndoUnitView unit(std::size_t i) = 0;
    // Whether a stamp names this start of the computer (0 never does): then no power cut came
    // between, and nothing written since was lost.
    virtual bool thisStart(std::uint64_t stamp) = 0;
    // The record as settling sees it: Ok with *image null when the table has no record n, or
    // the error.
    virtual Status anchorRecord(std::uint32_t n, const std::vector<char>** image) = 0;
    // The same after reading it again from the file (after a lock, say).
    virtual Status rereadAnchorRecord(std::uint32_t n, const std::vector<char>** image) = 0;
    // The anchor's record count as its header says: Ok, or the error.
    virtual Status anchorCount(std::uint32_t* count) = 0;
    // Locks record n of the anchor until settling ends: Ok, Locked, or the error.
    virtual Status lockAnchorRecord(std::uint32_t n) = 0;
    // Writes record n of the anchor (whose lock settling holds) and forces it to the disk.
    virtual Status writeAnchorRecord(std::uint32_t n, std::span<const char> bytes) = 0;

    // The first unit that is settled as cut short: the last one, and before it every unit of a
    // group commit whose writes the log does not show on the disk ("flushed" never followed its
    // commit). Such units are settled last first, each like the last (selectUnit).
    virtual std::size_t cutShortFrom() = 0;
    // The unit the services below speak of as "the last unit" (i below the count; the last one
    // until another is selected).
    virtual void selectUnit(std::size_t i) = 0;

    // The last unit's tables opened in the anchor's context and every record it names locked
    // (the append lock where a record was added): Ok, Locked, the error, or the outcome of the
    // rules' unreadable(LengthDiffers).
    virtual Status lockLastUnit() = 0;
    // The writes of the last unit to the anchor itself, in the log's order (i below the count).
    virtual std::size_t anchorWriteCount() = 0;
    virtual AnchorWrite anchorWrite(std::size_t i) = 0;
    // Puts the last unit's own bytes back, field by field, last write first (write_unit.h): Ok
    // with *undecided false when it did (or nothing was to be put back); with *undecided true and
    // the reason when bytes moved since, where nothing is written; or the error.
    virtual Status undoLastUnit(bool* undecided, std::string* reason) = 0;
    // A unit left as it is takes away a record it appended that is still exactly its blank and
    // its table's last record.
    virtual Status takeAwayOwnBlanks() = 0;
    // Whether the change of the last unit's last intent is on the file (a unit with no intent
    // counts as on the file).
    virtual Status lastChangeOnFile(bool* on) = 0;
    // Whether units i and j of the log write or append a record in common (of the same table).
    virtual bool shareRecords(std::size_t i, std::size_t j) = 0;
    // Keeps the log under another name (.damaged) and answers the report of it: `why` and the
    // kept name, then `tail`. Going on, that is a notice on an Ok status, and the log is emptied
    // once settled; else it is the error (BadData), and the log stays.
    virtual Status keepLogAside(const std::string& why, const std::string& tail, bool goOn) = 0;

  protected:
    ~UndoSettling() = default;
};

// Services for the rules when a unit begins.
class UndoOpening {
  public:
    // The anchor's record count as its header says, and its record n's bytes from the file
    // (a failure is one of the unit's beginning): Ok or the error.
    virtual Status anchorCount(std::uint32_t* count) = 0;
    virtual Status readAnchorRecord(std::uint32_t n, std::span<char> bytes) = 0;
    // The anchor's current record number, 0 when it stands on none.
    virtual std::uint32_t anchorPosition() = 0;

  protected:
    ~UndoOpening() = default;
};

class UndoRules {
  public:
    // The tag and the evidence of a unit that begins at the anchor's current record: appended
    // to *tag and *evidence (which hold the engine's own bytes already). Ok, or the error.
    virtual Status open(Data4& anchor, UndoOpening& opening, std::vector<char>* tag,
                        std::vector<char>* evidence) = 0;
    // Settles the units of a log left by a dead run (or abandoned here), in order; the last may
    // have been cut short anywhere. Ok when settled (the log is then emptied; any notices it
    // carries are reported), or what stops it.
    virtual Status settle(UndoSettling& settling) = 0;
    // A log that cannot be settled (keepLogAside, as the rules word it).
    virtual Status unreadable(UndoSettling& settling, LogFault fault,
                              const std::string& detail) = 0;

    // The words of describeUnitLog for what is the caller's: the header (identity: -1 not kept,
    // 0 another anchor's, 1 this anchor's), a tag, the evidence, a commit and a note.
    virtual std::string headerWords(Data4& anchor, std::uint32_t recordLength, int identity) = 0;
    virtual std::string tagWords(Data4& anchor, int unit, std::span<const char> tag) = 0;
    virtual std::string evidenceWords(std::span<const char> evidence, bool thisStart) = 0;
    virtual std::string commitWords() = 0;
    virtual std::string noteWords() = 0;

  protected:
    ~UndoRules() = default;
};

}  // namespace store
