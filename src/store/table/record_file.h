// The record file of an open table: its file, header, record buffer, position and locks. This
// layer reads records, keeps the buffer and takes the byte-range locks every sharing program
// takes; the layers above keep the rest of an open table (the index, the journal state, the
// write-unit log, the tags), and the record write path that keeps the index and the journal in
// step is recovery/record_write.h.
//
// The record buffer holds the current record. Field assignments, d4delete, d4recall and
// d4blank only change the buffer and mark it changed; the changed record reaches the disk
// before a move, when an append starts, at unlock, at close, and when another table of the
// context takes a new lock while this one holds a lock. Nothing is cached between operations:
// every positioning reads the record from the disk, and the record count comes from the header.
// Only the record write reuses bytes: those of the record read or written while this table held
// the record's own lock, which no other program writes under it (imageUnderLock()).
//
// Calls that can fail answer a Status and report nothing: ReadFailed, LockFailed at the
// location the caller gives, Locked when another holder keeps a lock through every attempt.
#pragma once

#include <cassert>
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/os/file.h"
#include "store/schema.h"
#include "store/status.h"
#include "store/table_context.h"

namespace store {

// Byte-range lock positions shared by every program that uses the tables.
namespace lockpos {
constexpr std::uint64_t kAppend = 0x7FFFFFFE;
constexpr std::uint64_t kWholeTableStart = 0x40000000;
constexpr std::uint64_t kWholeTableLength = 0x3FFFFFFF;
constexpr std::uint64_t kIndex = 0x7FFFFFFE;
std::uint64_t record(const TableSchema& schema, std::uint32_t recordNumber);
}  // namespace lockpos

class RecordFile {
  public:
    // A closed record file of the file at `path`; reopen() opens it.
    RecordFile(TableContext& code, std::filesystem::path path);
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Makes this object the open record file of `file`, whose header readHeader() has just
    // parsed: every member starts as after a first open, whatever an earlier open left (locks,
    // changes, record).
    void reopen(platform::File file, bool readOnly, platform::FileIdentity identity);
    // The end of an open table: its locks forgotten, its file handle closed; the vectors keep
    // their capacity for the next reopen().
    void closeDown();

    // Parses the header d4open has read into this table's schema, reusing the capacity an
    // earlier open left; reopen() follows. False, with the reason, when it is no table's header.
    bool readHeader(std::span<const char> header, std::int64_t fileSize, std::string* reason);

    // What the table is: its context, file and layout. Fixed from reopen() to closeDown().
    // The context is shared by every table of it, not part of this one: a const table still
    // reaches it.
    TableContext& context() const { return code_; }
    const std::filesystem::path& path() const { return path_; }
    // The table file, through which every layer reads and writes records and the header.
    platform::File& file() { return file_; }
    const platform::File& file() const { return file_; }
    const TableSchema& schema() const { return schema_; }
    bool readOnly() const { return readOnly_; }
    const platform::FileIdentity& identity() const { return identity_; }

    // The record buffer: the current record's bytes, deletion flag first (record length bytes).
    std::span<const char> record() const { return record_; }
    // The buffer to change in place (a field, the deletion flag, a record filled before its
    // append); a change meant for the disk is then marked with markChanged().
    std::span<char> recordBuffer() { return record_; }
    // Whether the buffer holds a change not yet written.
    bool changed() const { return changed_; }
    void markChanged() { changed_ = true; }
    // The buffer's bytes are on the disk, or belong to no record that could be written: the
    // buffer counts as unchanged (what an earlier change held is not written).
    void markUnchanged() { changed_ = false; }

    // The position: the current record's number, -1 until positioned, count + 1 at the end.
    long recordNumber() const { return recNo_; }
    // Past the last record: the buffer belongs to no record, and a change to it is never
    // written (record count + 1 may be another program's next append).
    bool atEnd() const { return atEnd_; }
    // The buffer holds record n as it is on the disk now (just read or just written): the
    // table stands on it, unchanged.
    void positionOn(std::uint32_t n);
    // The records moved under the table (pack, reindex): it stands on none until the next
    // positioning; the buffer is left to the caller.
    void forgetPosition() { recNo_ = -1; }

    // The record buffer and the position, kept across an operation that uses the buffer for
    // other bytes and then gives it back (an append that fails, a replacement record).
    struct BufferState {
        std::vector<char> record;
        long recordNumber = -1;
        bool atEnd = false;
        bool changed = false;
    };
    BufferState keptBuffer() const { return {record_, recNo_, atEnd_, changed_}; }
    // Puts back what keptBuffer() kept: copied into the buffer, or moved when given up.
    void restoreBuffer(const BufferState& kept);
    void restoreBuffer(BufferState&& kept);
    // Makes the buffer hold `bytes` (a whole record) without marking it changed: the bytes of
    // another record, written through the record write path while restoreBuffer() awaits.
    void loadBuffer(std::span<const char> bytes) {
        assert(bytes.size() == record_.size() && "a whole record");
        record_.assign(bytes.begin(), bytes.end());
    }

    bool holdsAnyLock() const {
        return appendLocked_ || wholeTableLocked_ || !lockedRecords_.empty();
    }
    bool holdsRecord(std::uint32_t n) const {
        return wholeTableLocked_ || lockedRecords_.count(n) > 0;
    }
    bool holdsAppend() const { return appendLocked_; }
    bool holdsWholeTable() const { return wholeTableLocked_; }

    void blankRecord();
    // Positions the table past its last record of `count`.
    void moveToEnd(long count);
    // Reads record n into the buffer: ok, or ReadFailed when it cannot be read (the buffer
    // blank then).
    Status readRecord(std::uint32_t n);

    // The locks. This table is the one owner of their bookkeeping (which records, the append
    // lock, the whole table, the count under a lock): everything above takes and releases them
    // through these calls. An attempt uses the context's tries and delay and releases nothing first
    // (the kit's unlockAuto does that before a new lock): ok, Locked when another holder keeps the
    // lock through every attempt, or LockFailed at `location` on any other failure. A table
    // opened for reading only takes no lock on the file and answers ok.
    //
    // Record n: ok at once when this table holds it already, or the whole table.
    Status lockRecord(std::uint32_t n, int location);
    // One attempt at record n's lock, no waiting: ok, Locked, or LockFailed at `location`.
    Status tryLockRecord(std::uint32_t n, int location);
    // The append lock: ok at once when held, or the whole table. The count under it is the
    // caller's to read and keep (holdCount).
    Status lockAppend(int location);
    // One attempt at the append lock, no waiting: ok, Locked, or LockFailed at `location`.
    Status tryLockAppend(int location);
    // The whole table: its range covers every record lock and the append byte, which it
    // replaces. Ok at once when held.
    Status lockWholeTable(int location);
    void unlockRecord(std::uint32_t n);
    // The append lock goes, unless a group keeps it (table_context.h: HeldWrites).
    void unlockAppend();
    void unlockWholeTable();
    // Releases the table's own locks: its records, the append and the whole-table lock (the
    // changed record is not written here, and the index lock is the index's).
    void releaseLocks();

    // The record count. While this table holds the append or the whole-table lock no other
    // program changes it, so it is read once under the lock and kept: holdCount() keeps it (the
    // caller holds one of those locks), recordCount() answers it. Otherwise recordCount() reads
    // the header, as countOnDisk() always does: ok with *count, or ReadFailed.
    void holdCount(std::uint32_t count);
    Status recordCount(long* count);
    Status countOnDisk(long* count);
    // The count as the header holds it, unclamped and without a report, or -1 when it cannot be
    // read: for repairs and recovery, which judge the raw value and report in their own words.
    std::int64_t countInHeader();

    // Record n's bytes as this table last read or wrote them on the disk while it held the
    // record's own lock, under which no other program writes it: a record write takes its
    // before image from here instead of reading the disk again. Empty once that lock goes, and
    // after forgetImageUnderLock(), which every write of the file outside readRecord() and the
    // record write path calls (a pack, a repair, a flag written in place).
    std::span<const char> imageUnderLock(std::uint32_t n) const;
    // Keeps `bytes` as record n's image when this table holds the record's own lock.
    void keepImageUnderLock(std::uint32_t n, std::span<const char> bytes);
    void forgetImageUnderLock() { imageOf_ = 0; }

  private:
    Status lockRange(std::uint64_t offset, std::uint64_t length, int location, int tries = 0);
    // Record n's lock in `tries` attempts (0: the context's).
    Status lockRecordIn(std::uint32_t n, int location, int tries);

    TableContext& code_;
    const std::filesystem::path path_;
    platform::File file_;
    TableSchema schema_;
    bool readOnly_ = false;
    platform::FileIdentity identity_;

    std::vector<char> record_;  // current record, deletion flag first
    bool changed_ = false;
    long recNo_ = -1;
    bool atEnd_ = false;

    std::set<std::uint32_t> lockedRecords_;
    bool appendLocked_ = false;
    bool wholeTableLocked_ = false;
    std::uint32_t countUnderLock_ = 0;  // the count while this table holds the append/table lock
    std::vector<char> imageUnderLock_;  // see imageUnderLock(); its capacity outlives a reopen
    std::uint32_t imageOf_ = 0;         // the record it is of, 0 for none
};

// Rewrites the header's date of last update (today) and its record count; false when the write
// fails. The caller holds the append or the whole-table lock (asserted).
bool writeHeaderCount(RecordFile& t, std::uint32_t count);

}  // namespace store
