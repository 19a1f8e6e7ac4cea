// The undo log: the record writes and appends of a unit of work, across the tables of one
// context, logged so that after a kill or a power cut the next run can put back what a unit cut
// short wrote, and knows from logged evidence what its caller did. The engine knows nothing of
// what a unit stands for: its caller gives the rules (undo_rules.h) that tag each unit and say
// what becomes of it when settled. The poll cycle's rules for a request (what "applied" is, the
// deletion mark, the queue's ledger) are told in processing/request_unit.h.
//
// The rule recovery follows: it only puts back bytes that still hold exactly what we wrote, and
// what it decides, it decides from evidence it logged. Whatever another program wrote since is
// theirs and stays.
//
// A unit is anchored at a table, positioned on a record, and keeps its log in a private file
// beside it (CARDQUIL.DBF has CARDQUIL.CQU). The log holds a header (magic, version, the
// anchor's record length, what identifies the anchor, the content's generation), then the units
// of one run one after another, each of them in this order:
//   - the tag: the caller's bytes that name the unit, and a stamp: the start of the computer
//     that wrote it, and the caller's evidence of how the anchor stood when the unit began;
//   - for every record write and append of the context, an intent before the change (the
//     table, the record number, the bytes before and after; for an append the count before it
//     and the new record), and right after the change reached the file a "reached" entry;
//   - "commit", once the caller's changes are done and on the file; notes after it, for what
//     the caller did next (the anchor is forced to the disk before the next intent, so a later
//     intent in the log shows the anchor as the note left it). After the commit the caller may
//     write the anchor unlogged for the rest of the unit (its rules tell that from the anchor's
//     own bytes).
// Ending a unit leaves it in the log, done with; the next unit follows it, its checksums
// chained on. The log is emptied by endWriteUnits() (the caller once it has handled a batch of
// units; the anchor's close; and the beginning of a unit once the log holds 64 units or 1 MiB),
// after the anchor, with what the units wrote to it unlogged, is forced to the disk.
//
// A log that is not empty when a unit begins or recoverWriteUnit() runs (a caller before it reads
// the anchor; d4pack before it renumbers the records) and holds more than the units
// this run ended belongs to a run that died, or to a unit abandoned by this one. Every unit in
// it but the last was ended (the next one began only after), and the last may have been cut
// short anywhere. The units go to the rules in order (UndoRules::settle) with what the log
// shows of each: tag, evidence, stamp, commit, notes, whether a later intent followed. For the
// last unit the engine offers the rest (UndoSettling):
//   - its tables opened and every record it names locked;
//   - its own bytes put back, where every field the unit wrote still holds exactly what the
//     unit wrote, or what it found there and the write was never logged as reached: fields
//     compared one by one, our fields get their old bytes back, last write first, and every
//     other field keeps what is there now (another program's change stays); an appended record
//     still exactly our blank is taken away, one changed since is kept, marked deleted;
//   - "undecided" instead, when a field we wrote holds something else, or its old bytes after a
//     reached write; or a record it appended that the table no longer holds where it was added
//     and that no recovery of ours can be seen to have taken away, or whose slot holds a live
//     record other than our blank after a recovery of ours began; or a log damaged where a kill
//     cannot tear it: nothing is written back, and the rules decide (they may set the unit's
//     work aside for an operator);
//   - the records of the anchor, as settling sees them, and writes to them under their locks.
// A log of the earlier layout (no header, no tag, reached or commit entry: before and after
// images only) is one unit with no tag, whose writes to the anchor the rules see. Logs of
// versions 2 and 3 hold one unit. A log that names nothing the rules can settle, or whose
// header names another anchor, is kept under another name (.damaged) and reported by that name
// in the rules' words; another anchor's is then emptied, any other stays and stops the caller
// until an operator clears it (discardUnitLog). Nothing in a log is ever replayed blindly.
//
// The log is locked (a byte-range lock on the log file, which no other program knows) while the
// anchor holds it open, so that two callers never share a log and a live unit is never taken
// for a dead one; it is removed when the anchor closes with it empty.
//
// Power loss: each intent is forced to the disk (with, once per open, the log's folder entry)
// before the change it describes, which also forces the entries of the units before it, earlier
// bytes of the same file; each changed table before its "reached"; a commit forces the log when
// units before it were not forced yet, so that nothing the caller does after it outlives an
// earlier unit's commit. Before the log is emptied, the anchor, with what was written to it
// unlogged. So a log that survives a power cut holds every intent whose change may have reached
// the disk, and every unit before it; what follows its last whole entry (the entries are
// chained by their checksums from a header of their own generation, so bytes left from an
// earlier content never pass for entries) is what the cut left of entries never forced there:
// "reached", commit and note entries and the tags of units that changed nothing yet, or an
// intent whose change never began. Layout: docs/recovery.md.
//
// A group commit (group_commit.h) changes the forcing, not the rule: the intents of its held
// writes are forced once, at its flush, before any of them goes to the file; its units commit
// as "held", done only once "flushed" follows (and, in a log of this start of the computer,
// once the caller's follow-up of the unit began); the units at the end of the log that are not
// done so are settled like the last one, the last first.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "store/status.h"

namespace store {

class JournaledTable;
struct TableSchema;

// Opens (creating it when missing) and locks the log beside the anchor, which holds it from
// then on: Ok (also when it was open, or when the folder refuses files of ours: no log then),
// Locked when another caller holds it, or the error. Nothing here reports: the kit reports what
// these answer.
Status openUnitLog(JournaledTable& anchor);

// Settles the units that a dead process (or an abandoned unit) left on this anchor, by the
// context's rules, and ends those this run ended: Ok when there were none or they have been
// settled (with a notice when a log of another anchor was kept aside), Locked when they cannot
// be settled now (or the context holds no rules), or the error. Costs one look for the log file
// when there is none.
Status recoverWriteUnit(JournaledTable* anchor);
// Ends the units ended on this anchor (UnitLog::endUnits): the anchor is forced to the disk and
// the log emptied. Ok when there are none or a unit is open.
Status endWriteUnits(JournaledTable* anchor);

// The operator's decision on a log recovery could not settle: the log beside the anchor is
// emptied if it still holds exactly `expected` (its .damaged copy), so that the caller goes on.
// Ok, Locked when another caller holds the log, or the error.
Status discardUnitLog(JournaledTable* anchor, std::span<const char> expected);

// What the bytes of a unit log (a .damaged copy) hold, one line each, for an operator: the
// header, each unit's tag and stamp (in the words of the context's rules), its intents with the
// fields they change (schemaOf gives a table's fields by its path, or none), reached, commit and
// notes; and how many bytes follow the last whole entry. Nothing is settled.
std::vector<std::string> describeUnitLog(
    JournaledTable& anchor, std::span<const char> bytes,
    const std::function<const TableSchema*(const std::string& path)>& schemaOf);

}  // namespace store
