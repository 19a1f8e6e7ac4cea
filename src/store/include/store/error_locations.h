// Where in the engine an error was reported: the number the kit's error box shows on its second
// line ("Error #: 91101"), which an operator reads out to whoever looks into it. Every place that
// reports has its own name here, so that a number names one place and the numbers of a release
// stay the numbers of the next one: they are kept as they were first given, never reused.
//
// Numbers are grouped by operation (911xx d4open, 916xx the append, 953xx the recovery of a write
// unit ...); a name used on several paths names one step taken on each of them. A number is
// written nowhere else in the engine (tests/scripts/error_locations_test.py checks both). 960xx
// are the queue ledger's, named beside it (processing/ledger_locations.h).
// Given once and no longer used, never to be given again: 91710, 92007, 93501 (the refusal of a
// tag this engine cannot rebuild, which is reported as a refusal and carries no location).
#pragma once

namespace store::loc {

// The context.
inline constexpr int kCode4InitVersion = 90101;  // the caller was built for another kit version

// Opening and closing a table.
inline constexpr int kOpenTableFile = 91101;       // the table file cannot be opened
inline constexpr int kOpenSecondInstance = 91102;  // the file is open in this context already
inline constexpr int kOpenShortHeader = 91103;     // shorter than a table header
inline constexpr int kOpenBadHeader = 91104;       // a header this engine cannot read
inline constexpr int kOpenRepair = 91105;          // what a dead writer left, put right at open
inline constexpr int kCloseFlush = 91201;          // the changed record written at close

// Moving.
inline constexpr int kTopFlush = 91301;
inline constexpr int kTopRepair = 91302;
inline constexpr int kSkipUnpositioned = 91401;  // a skip from no record
inline constexpr int kSkipFlush = 91402;
inline constexpr int kSkipRepair = 91403;
inline constexpr int kGoRead = 92101;           // a record that cannot be read
inline constexpr int kRecordCountRead = 92102;  // the header's count cannot be read

// Locking.
inline constexpr int kLockRecordNumber = 91501;  // record number 0 or less
inline constexpr int kLockRecord = 91502;
inline constexpr int kLockRepair = 91503;
inline constexpr int kLockReadOnly = 91504;    // a table opened for reading only
inline constexpr int kUnlockReadOnly = 91505;  // a change to a table opened for reading only
inline constexpr int kRepairLock = 94101;      // the whole-table lock a repair takes

// Appending.
inline constexpr int kAppendReadOnly = 91601;
inline constexpr int kAppendLock = 91602;
inline constexpr int kAppendCountRead = 91603;
inline constexpr int kAppendRecordLock = 91604;
inline constexpr int kAppendWrite = 91605;  // the record or the count
inline constexpr int kAppendRepair = 91606;
inline constexpr int kAppendIntent = 91607;        // the write unit's intent
inline constexpr int kAppendSession = 91608;       // the session mark
inline constexpr int kAppendUndo = 91609;          // a failed append cut back and repaired
inline constexpr int kAppendRecordLength = 91610;  // a filled record of another length
inline constexpr int kAppendReached = 91611;
inline constexpr int kAppendSync = 91612;

// Packing.
inline constexpr int kPackReadOnly = 91701;
inline constexpr int kPackFlush = 91702;
inline constexpr int kPackLock = 91703;
inline constexpr int kPackRead = 91704;
inline constexpr int kPackWrite = 91705;   // a moved record
inline constexpr int kPackCommit = 91706;  // the new count, the end of the file
inline constexpr int kPackRepair = 91707;
inline constexpr int kPackJournal = 91708;
inline constexpr int kPackTags = 91709;      // the tags rebuilt after the records moved
inline constexpr int kPackRecovery = 94302;  // a pack's journal read back at repair

// Tags, seeks and the index.
inline constexpr int kTagName = 91801;
inline constexpr int kSeek = 91901;
inline constexpr int kSeekDouble = 91902;
inline constexpr int kReindexReadOnly = 92001;
inline constexpr int kReindexFlush = 92002;
inline constexpr int kReindexLock = 92003;
inline constexpr int kReindexRepair = 92004;
inline constexpr int kReindexSession = 92005;
inline constexpr int kReindexRebuild = 92006;
inline constexpr int kRebuildIndexDefinitions = 92011;  // the tags' definitions to rebuild from
inline constexpr int kRebuildIndexTag = 92012;          // a definition that does not fit the table
inline constexpr int kRebuildIndexLock = 92013;
inline constexpr int kRebuildIndexCreate = 92014;   // the new index written aside
inline constexpr int kRebuildIndexReplace = 92015;  // renamed over the old one
inline constexpr int kCheckRepair = 92201;
inline constexpr int kIndexOpenFile = 93101;
inline constexpr int kIndexOpenRead = 93102;
inline constexpr int kIndexOpenFormat = 93103;     // not a compound index this engine reads
inline constexpr int kIndexOpenTagKey = 93104;     // a tag whose key this engine cannot evaluate
inline constexpr int kIndexOpenKeyLength = 93105;  // a key length that does not fit the key
inline constexpr int kIndexLock = 93201;
inline constexpr int kIndexChangeCounter = 93202;
inline constexpr int kIndexInsertEntries = 93302;
inline constexpr int kIndexRemoveEntries = 93303;
inline constexpr int kIndexChangeEntries = 93402;
inline constexpr int kRebuildCountRead = 93502;
inline constexpr int kRebuildRecordRead = 93503;
inline constexpr int kRebuildTag = 93504;
inline constexpr int kRebuildFile = 93505;  // the index file's size, or its cut
inline constexpr int kWalkTop = 93601;
inline constexpr int kWalkSkip = 93602;
inline constexpr int kWalkSkipBack = 93603;
inline constexpr int kIndexSeek = 93701;
inline constexpr int kIndexSeekNotNumeric = 93702;
inline constexpr int kIndexWalk = 93801;

// Fields.
inline constexpr int kFieldWrongType = 94102;
inline constexpr int kFieldNone = 94103;  // a field handle that is none
inline constexpr int kFieldName = 94201;

// Writing back the changed record.
inline constexpr int kWriteBackLock = 92103;
inline constexpr int kWriteBack = 92104;

// The write-unit log.
inline constexpr int kUnitLogOpen = 95101;
inline constexpr int kUnitLogRead = 95102;
inline constexpr int kUnitLogLock = 95103;
inline constexpr int kUnitLogEndAtClose = 95203;
inline constexpr int kUnitLogEndUnits = 95204;
inline constexpr int kUnitLogEndWriteUnits = 95205;
inline constexpr int kUnitBegin = 95315;
inline constexpr int kUnitCommit = 95316;           // "commit" logged, the changes on the file
inline constexpr int kUnitNote = 95324;            // a note logged after the commit
inline constexpr int kUnitEvidence = 95325;        // the anchor read for the caller's evidence
inline constexpr int kUnitLogEntry = 95317;        // an entry recovery adds (reverting)
inline constexpr int kUnitLogDurable = 95318;      // that entry forced to the disk
inline constexpr int kUnitLogDiscardRead = 95322;  // read back for an operator's decision
inline constexpr int kUnitLogDiscard = 95323;      // the log emptied on an operator's decision
inline constexpr int kUnitLogLookup = 95501;       // whether the log exists

// A group commit: the card writes of a group of units held back until its flush.
inline constexpr int kGroupIntents = 95601;   // the group's intents forced to the disk
inline constexpr int kGroupWrite = 95602;     // a held card write handed to the file
inline constexpr int kGroupSync = 95603;      // the tables the group wrote forced to the disk
inline constexpr int kGroupFlushed = 95604;   // "flushed" logged after them
inline constexpr int kGroupEnd = 95605;       // the group's end logged after its follow-ups
inline constexpr int kGroupEndUnits = 95606;  // the log emptied after a full group
inline constexpr int kGroupWriteChange = 95607;  // a unit's last change written, table kept open
inline constexpr int kGroupForget = 95608;       // an abandoned unit without intents taken out
inline constexpr int kGroupSession = 95609;      // the session mark of a table whose index it wrote

// Recovering a write unit.
inline constexpr int kUnitRecoveryRecordLock = 95301;
inline constexpr int kUnitRecoveryAppendLock = 95302;
inline constexpr int kUnitRecoveryRecordRead = 95303;
inline constexpr int kUnitRecoveryAppendCount = 95305;  // the count an undone append left
inline constexpr int kUnitRecoveryPutBack = 95306;      // a record's own bytes put back
inline constexpr int kUnitRecoveryMarkAdded = 95307;    // an added record changed since, marked
inline constexpr int kUnitRecoveryEnd = 95308;
inline constexpr int kUnitRecoveryRepair = 95309;      // a table the log names, settled first
inline constexpr int kUnitRecoveryImageCount = 95310;  // whether a record named still exists
inline constexpr int kUnitRecoveryAnchorWrite = 95311;  // an anchor record the rules write
inline constexpr int kUnitRecoveryLogRead = 95312;
inline constexpr int kUnitRecoveryKeepAside = 95313;  // the copy of a log that does not read
inline constexpr int kUnitLogOfAnotherAnchor = 95314;  // reported: kept aside, the caller goes on
inline constexpr int kUnitRecoverySync = 95319;       // the tables it wrote, before the log goes
inline constexpr int kUnitRecoveryAnchorSync = 95320;  // the anchor after the rules wrote it
inline constexpr int kUnitLogStopsTheCaller = 95321;   // reported: it may be this anchor's
inline constexpr int kUnitRecoveryRemoveSession = 95401;  // an added record taken away
inline constexpr int kUnitRecoveryRemoveCount = 95402;

// Creating a table.
inline constexpr int kCreateTag = 97101;
inline constexpr int kCreateOpen = 97102;
inline constexpr int kCreateWrite = 97103;

}  // namespace store::loc
