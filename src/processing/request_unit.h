// A request's unit: the card changes that apply one queued request and its deletion mark, in
// the engine's undo log anchored at the queue (store/undo_log.h; how the log works and is
// forced to the disk is told in the engine), so that after a kill or a power cut the next run
// knows whether the request was applied.
//
// The rule the poll cycle follows: it only decides "applied" or "not applied" from evidence the
// log holds, and never guesses towards applying a request twice; where it cannot decide, it
// sets the request aside for an operator (cardq resolve).
//
// What a unit of the queue holds, by these rules:
//   - its tag: the request, its queue record number and the record's bytes; its evidence (kept
//     with the engine's stamp of the computer's start): the queue's record count and a checksum
//     of its last record, by which recovery tells whether another program packed the queue
//     since;
//   - the intents of every card write and append (the engine's);
//   - "applied" (the engine's commit), once the command processor is done and the card tables
//     are closed, before the request's deletion mark is written; the mark itself is not logged
//     (once "applied" is, the queue record tells), and "marked" (a note) once the mark is on the
//     file (the queue is forced before the next intent, so a later intent in the log shows the
//     mark on the disk).
// Power loss, two syncs per applied request: the engine's, and once per pass the queue, with
// the deletion marks, before the log is emptied. A request whose mark is on the queue, or which
// has left it, counts as applied even where "applied" was lost.
//
// A log left by a dead run (or a unit abandoned by this one) is settled, unit by unit in order:
//   - a unit logged as applied (the processor returned 0 and every card change it made is on
//     the file): nothing when "marked" shows its mark on the file (logged in this start of the
//     computer, or followed by a later intent); else its deletion mark on its logged record
//     when the evidence shows the queue unchanged and the record still holds the request (when
//     another program keeps that record locked, the request goes to the queue ledger as
//     pending, queue_ledger.h); else nothing when no live record of its bytes is left up to its
//     number, and the request set aside when one is: a mark is never placed on a record found
//     by its bytes (an equal request is another one). Nothing is undone. A unit before the last
//     that was not applied keeps its changes.
//   - the last unit, not applied: its deletion mark is written only after "applied", so in this
//     start of the computer it never wrote its mark. After a power cut (or on another computer)
//     the mark may be on the disk where "applied" is not; a request out of the queue is not run
//     again, so its changes are never undone. Out of the queue: its own record marked, or (the
//     queue unchanged since the unit began) its record holding another request now, or no live
//     record of its bytes up to its number left. A queue packed since with such a record in it
//     may have lost the request's mark with its record, or not: set aside. Otherwise the engine
//     puts the unit's own bytes back (the request stays in the queue, to run again on the cards
//     as they now are), or finds it undecided: the request is then set aside in the ledger, and
//     the queue goes on.
// A log of the earlier layout (before and after images only) names its request by its deletion
// mark's write: settled as not applied where it can be; when it cannot, the request counts as
// applied if that mark is on the file, else it is set aside. A log that names no request it can
// settle, or whose header names another queue, is kept under another name (.damaged) and
// reported by that name; another queue's is then emptied, any other stays and stops the queue
// until an operator clears it (cardq damaged).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "store/kit.h"
#include "store/undo_log.h"

namespace processing {

// Gives the context the queue's rules for its units (the poll cycle's and cardq's contexts).
void useRequestRules(store::Code4& code);

// One request's unit, open from construction to commit(); destroyed without commit() it is
// abandoned, its log left for the next recovery. The queue must stay open for its whole life,
// positioned on the request, and its context must hold the request rules (useRequestRules).
class RequestUnit {
  public:
    explicit RequestUnit(store::Data4* queue) : unit_(queue) {}

    // 0 when the unit is open (or runs unprotected, in a folder that refuses files of ours);
    // r4locked when another applier holds the log or a dead unit could not be undone yet
    // (nothing may be applied then); or a kit error.
    int status() const { return unit_.status(); }
    // The command processor is done with the request and its tables are closed: from here on a
    // kill leaves the request known applied, and its deletion mark is not logged.
    int applied();
    // The request's deletion mark is on the file: from here on recovery never marks again a
    // record of the same bytes (another program may have packed the mark away with its record).
    int marked() { return unit_.note(); }
    int commit() { return unit_.end(); }
    // Ends the unit uncommitted now (as its destruction does): what it changed in record
    // buffers and did not write is dropped, and what it wrote is left in the log, for
    // settleRequests() to put back.
    void abandon() { unit_.abandon(); }

  private:
    store::UndoUnit unit_;
};

// Settles the units that a dead process (or an abandoned unit) left on the queue and ends
// those this run committed: 0 when there were none or they have been settled, r4locked when
// they cannot be settled now, or a kit error. Costs one look for the log file when there is none.
int settleRequests(store::Data4* queue);
// Ends the units committed on the queue: the queue is forced to the disk and the log emptied.
// 0 when there are none or a unit is open.
int endRequests(store::Data4* queue);

// The operator's decision on a log recovery could not settle (cardq damaged --clear): the log
// beside the queue is emptied if it still holds exactly `expected` (its .damaged copy), so that
// the queue goes on. 0, r4locked when an applier holds the log, or a kit error.
int discardRequestLog(store::Data4* queue, std::span<const char> expected);

// What the bytes of a queue's unit log (a .damaged copy) hold, one line each, for an operator:
// the header (and whether it names this queue), each unit's request, its intents with the
// fields they change (schemaOf gives a table's fields by its path, or none), reached and
// applied; and how many bytes follow the last whole entry. Nothing is settled.
std::vector<std::string> describeRequestLog(
    store::Data4* queue, std::span<const char> bytes,
    const std::function<const store::TableSchema*(const std::string& path)>& schemaOf);

}  // namespace processing
