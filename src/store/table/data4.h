// An open table of a database context: its file, header, record buffer and locks.
//
// The record buffer holds the current record. Field assignments, d4delete, d4recall and
// d4blank only change the buffer and mark it changed; the changed record reaches the disk
// before a move, when an append starts, at unlock, at close, and when another table of the
// context takes a new lock while this one holds a lock. Nothing is cached between operations:
// every positioning reads the record from the disk, and the record count comes from the header.
//
// A record write whose tag entries change holds the index lock from before the record is
// written until its entries are in, under a session mark of the table's journal
// (table_journal.h), so that a kill in between is repaired at the next open. While a write unit
// is open on the context (write_unit.h), every record write first logs the record's bytes
// before and after.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/os/file.h"
#include "store/format/schema.h"
#include "store/kit/code4.h"

namespace store {

class Data4;
class TableIndex;
class UnitLog;
struct TagPosition;

struct Field4 {
    Data4* table = nullptr;
    const FieldInfo* info = nullptr;
};

struct Tag4 {
    Data4* table = nullptr;
    int number = -1;  // tag number in the table's index
};

// Byte-range lock positions shared by every program that uses the tables.
namespace lockpos {
constexpr std::uint64_t kAppend = 0x7FFFFFFE;
constexpr std::uint64_t kWholeTableStart = 0x40000000;
constexpr std::uint64_t kWholeTableLength = 0x3FFFFFFF;
constexpr std::uint64_t kIndex = 0x7FFFFFFE;
std::uint64_t record(const TableSchema& schema, std::uint32_t recordNumber);
}  // namespace lockpos

class Data4 {
  public:
    // A closed table of the file at `path`; reopen() opens it. The context keeps closed ones
    // and reuses each for the next open of the same file (code4.h).
    Data4(Code4& code, std::filesystem::path path);
    ~Data4();

    // Makes this object the open table of `file`, whose header d4open has just parsed into
    // `schema`: every other member starts as after a first open, whatever an earlier open of
    // this object left (locks, changes, record, index, tags, journal state, write-unit log).
    void reopen(platform::File file, bool readOnly, platform::FileIdentity identity);
    // What the end of an open table releases besides its locks and index: its write-unit log,
    // tags and file handle; the vectors keep their capacity for the next reopen().
    void closeDown();

    Code4& code;
    const std::filesystem::path path;
    platform::File file;
    TableSchema schema;
    bool readOnly = false;
    platform::FileIdentity identity;

    std::vector<char> record;  // current record, deletion flag first
    bool changed = false;
    long recNo = -1;  // -1 until positioned; count + 1 at the end
    // Past the last record: the buffer belongs to no record, and a change to it is never
    // written (record count + 1 may be another program's next append).
    bool atEnd = false;

    std::set<std::uint32_t> lockedRecords;
    bool appendLocked = false;
    bool wholeTableLocked = false;
    std::uint32_t countUnderLock = 0;  // the count while this table holds the append/table lock

    std::vector<Field4> fields;
    std::unique_ptr<TableIndex> index;
    std::vector<Tag4> tags;
    int selectedTag = -1;
    // Where the last move in tag order (top, skip, seek) left the table: the entry's key and
    // record number as the tag stores them, and the key the record's bytes gave then. A skip
    // goes on from the stored entry as long as the record still gives that key, however the
    // tag keys it or whoever changed the index since; once this table has changed the record,
    // from the entry its write stored.
    struct TagPlace {
        int tag = -1;
        long recordNumber = 0;
        std::string storedKey;
        std::string recordKey;
    } tagPlace;

    const std::filesystem::path journal;  // this engine's journal of the table (table_journal.h)
    bool settled = false;                 // the journal has been looked at since the open
    std::unique_ptr<UnitLog> unitLog;     // the log of the write units anchored here, when open

    bool holdsAnyLock() const { return appendLocked || wholeTableLocked || !lockedRecords.empty(); }
    bool holdsRecord(std::uint32_t n) const {
        return wholeTableLocked || lockedRecords.count(n) > 0;
    }

    void blankRecord();
    // Positions the table past its last record of `count`.
    void moveToEnd(long count);
    // Reads record n into the buffer; a kit error code when it cannot be read.
    int readRecord(std::uint32_t n);
    // Reads the record a tag leads to, or goes to the end of the table (answering atEndResult).
    int goTo(const TagPosition& position, int atEndResult);
    // The record count in the header on the disk, or a negative kit error code.
    long readCountFromDisk();

    // Attempts the lock of a byte range with the context's tries and delay, without releasing
    // anything first: 0, r4locked, or e4::lock (reported) on any other failure.
    int lockRange(std::uint64_t offset, std::uint64_t length, int location);
    // Writes the changed record when it is changed and this table holds its lock, or can take
    // it without releasing other locks. 0 when written or nothing to write.
    int writeHeldRecord();
    // Writes the changed record: takes its lock first (as d4lock: releasing the context's other
    // locks). 0, r4locked (still changed), or a kit error.
    int flush(int location);
    // Releases every lock of this table (the changed record is not written here).
    void releaseLocks();
    // Writes the record bytes at their place and keeps the index up to date.
    int writeRecordBytes(std::uint32_t n, int location);
    // Writes `bytes` as record n (whose lock this table holds), through the same path, leaving
    // the record buffer as it was.
    int replaceRecord(std::uint32_t n, std::span<const char> bytes, int location);
    // Repairs what a killed writer left, before this table is first used (table_journal.h).
    int settle(int location);
};

// Before a new lock: each table of the context that holds a lock writes its changed record and
// releases all its locks.
void unlockAuto(Code4& code);

// Rewrites the header's date of last update (today) and its record count; false when the write
// fails. The caller holds the append or the whole-table lock.
bool writeHeaderCount(Data4& t, std::uint32_t count);

}  // namespace store
