// When a changed record reaches the disk, and the locks that go with it.
//
// The kit keeps the current record of each table in its buffer; a change reaches the disk
// before a move, when an append starts, at unlock, at close, and when another table of the
// context takes a new lock while this one holds a lock (unlockAuto). Writing takes the record's
// lock first; the write itself is recovery/record_write.h.
#pragma once

namespace store {

class Data4;
class Code4;

// Writes the changed record when it is changed and the table holds its lock, or can take it
// without releasing other locks. 0 when written or nothing to write.
int writeHeldRecord(Data4& table);
// Writes the changed record: takes its lock first (as d4lock: releasing the context's other
// locks). 0, r4locked (still changed), or a kit error.
int flush(Data4& table, int location);
// Releases every lock the table holds: its own and its index's (the changed record is not
// written here).
void releaseAllLocks(Data4& table);
// Before a new lock: each table of the context that holds a lock writes its changed record and
// releases all its locks.
void unlockAuto(Code4& code);

}  // namespace store
