// The journal of one table: a private file beside it (CARD.DBF has CARD.CQJ, card.dbf has
// card.cqj) through which this engine puts right, at the next open, a write that a killed
// process left half done. Other programs never read it; the table and index formats and the
// lock protocol stay as they are.
//
// An empty journal marks a write session: an append (keys, record, count), a record write
// whose tag entries change (record, then entries), or a reindex. It is made before the first
// change and removed after the last one, always by a writer that holds a lock shutting out
// every other such session of this engine: the index lock on a table with an index, the append
// lock for an append to a table without one, the whole-table lock for a reindex. What a dead
// session can leave: a record beyond the counted ones, tags that no longer match the records,
// and after a power cut a count the file cannot hold (the count reached the disk, the record
// did not). Repair: such a count is lowered to the whole records, everything after the counted
// records is cut off (one end mark kept) and every tag is rebuilt from the records.
//
// A journal with content belongs to a pack, which compacts the records in place: it holds the
// old and the new record count, the first deleted record, the original bytes of the slots the
// pack overwrites (from the first deleted record up to the new count), for every record from the
// new count to the old end (the tail, which the pack never writes) its deletion flag and a digest
// of its other bytes, and a checksum over all of it. It is complete before the first record
// moves. The pack then moves the kept records down, writes the new count (the point of no
// return), marks the journal committed, cuts the file and rebuilds the tags. Repair: a journal
// whose size or checksum fails was never complete, so nothing had moved; a committed one is
// finished (cut, rebuild). Otherwise the table itself must show which it was, since another
// program may have appended, changed records or packed the table since: rolled back (the
// overwritten slots get their original bytes) when the table counts at least the old count, the
// tail is as the pack read it and every slot holds its original or what the pack moved there;
// finished when every slot holds what was moved there and no record past the new count is a
// kept record of the tail still standing (which would then stand twice); else the journal is
// kept aside (NAME.CQJ.damaged, kept_journal.h) and the table is not used until the operator
// clears it. Only slots that hold what the pack wrote are ever written back. docs/recovery.md
// ("A pack cut short") has the table of cases, docs/formats.md the bytes (version 3; version 2,
// with one digest of the tail, is still read).
//
// Repair runs under the whole-table lock and the index lock, when the table is first used after
// it was opened: at the open of a table with an index (a broken tag must not answer a seek),
// and for one without before its first read of a record, lock or write (the idle poll reads only
// the header's count, which is right in every state a dead writer leaves). A failure in the
// middle of a session is repaired at once by the writer itself where its locks allow.
//
// A data folder in which this engine may change the tables but not create files of its own
// gets no journal: its writes then go ahead without one, unprotected.
//
// Power loss: the disk may keep any of the writes not yet forced to it and lose the others, in
// any order. So a session's mark is forced into the folder (a folder sync) before the first
// change it covers, and the table and its index are forced to the disk before the mark goes
// (a mark whose removal is lost only costs a needless repair). A pack's journal is forced to the
// disk, with the folder, before the first record moves; the moved records before the new count
// is written; the table and index before the journal goes.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/os/file.h"
#include "store/status.h"

namespace store {

class JournaledTable;

// A record as a pack journal remembers it: its deletion flag and the FNV-1a 64 of the bytes
// after it, so that a record is known again whether or not another program marked it since.
struct RecordSignature {
    char flag = 0;
    std::uint64_t body = 0;
    bool operator==(const RecordSignature&) const = default;
};
RecordSignature signatureOf(std::span<const char> record);

// The folder refuses files of ours (permissions, a read-only file system): work unprotected.
bool creationRefused(const platform::Error& error);

std::filesystem::path journalPathFor(const std::filesystem::path& tableFile);

// Marks one write session of a table for as long as it lives. The writer holds the lock that
// excludes other sessions. finish() removes the mark once the table and its tags agree again;
// a session that ends without finish() leaves it for the next open to repair. A mark found
// there already (a dead writer's, not yet repaired) is left in place either way.
class SessionMarker {
  public:
    SessionMarker() = default;
    SessionMarker(const SessionMarker&) = delete;
    SessionMarker& operator=(const SessionMarker&) = delete;

    // Ok, or WriteFailed at `location` when the mark cannot be made (nothing reported).
    Status begin(JournaledTable& table, int location);
    // True when the session's changes were forced to the disk (its own mark went).
    // tableOnDisk: the writer forced the table to the disk after its last write of it, so only
    // the index is forced here.
    bool finish(bool tableOnDisk = false);
    // The writer forced the table and its index to the disk itself: the mark goes.
    void finishForced();

  private:
    JournaledTable* table_ = nullptr;
    bool owned_ = false;
};

// A pack's journal, filled during the pack's first pass over the records (see the top of this
// header). The slots it must keep end at the new count, known only once the pass is over, so it
// keeps the records that may still be needed in memory up to a bound and writes the oldest ones
// ahead when that is exceeded; the few written beyond the new count are cut off at the end.
class PackJournal {
  public:
    // holdBytes: how much of the slots is kept in memory before the oldest are written ahead.
    explicit PackJournal(std::uint64_t holdBytes = std::uint64_t{8} << 20)
        : holdBytes_(holdBytes) {}
    PackJournal(const PackJournal&) = delete;
    PackJournal& operator=(const PackJournal&) = delete;
    ~PackJournal();

    // Once the first deleted record is known (oldCount when none is): makes the journal file.
    // Ok, or WriteFailed at `location`; a folder that refuses files of ours gives no journal.
    // A failure of any step below abandons the journal.
    Status start(JournaledTable& table, std::uint32_t oldCount, std::uint32_t first, int location);
    // The next records of the first pass, in order from the first deleted one on: `at` is the
    // number of the first of them (counted from 0); `bound` the largest new count still
    // possible (records kept so far, these included, plus those not yet read).
    Status add(std::uint32_t at, std::span<const char> records, std::uint32_t bound, int location);
    // The pass is over: the kept slots and the header go to the disk. Until this returns Ok the
    // journal cannot be trusted, and nothing may move (BadPosition: the pass left a slot unseen).
    Status complete(std::uint32_t newCount, int location);
    // After the new count is on the disk. A failure here is not an error: the count tells.
    void markCommitted();
    // The pack is complete: the journal goes.
    void finish();
    // The pack gave up before complete(): the incomplete journal goes.
    void abandon();

  private:
    struct Piece {
        std::uint32_t at = 0;
        std::vector<char> bytes;
    };
    Status fail(Status::Kind kind, int location);
    Status writeFront(int location);

    std::uint64_t holdBytes_;
    JournaledTable* table_ = nullptr;
    platform::File file_;
    bool complete_ = false;
    std::uint32_t oldCount_ = 0;
    std::uint32_t first_ = 0;
    std::uint32_t written_ = 0;  // slots from first_ on already in the file
    std::deque<Piece> held_;     // the slots after those, in order
    std::uint64_t heldBytes_ = 0;
    std::vector<RecordSignature> signatures_;  // of every record from first_ on
};

// Looks for a journal once per open and repairs by it (see above): Ok, Locked when the locks
// cannot be had within the context's lock attempts (the table is then not used), or the error at
// `location` (a pack journal kept aside: BadData). Nothing is reported here.
Status settleTable(JournaledTable& table, int location);

// With the whole-table lock (or, for a writer's own failed session, the lock of that session)
// held: repairs by the journal. Only a full repair (cutTrailing set: no other program can be
// appending, so the bytes after the counted records are cut) removes the journal; a writer
// repairing the tags of its own session leaves that to its SessionMarker. Ok or the error.
Status repairTable(JournaledTable& table, bool cutTrailing, int location);

// Cuts the table file after `count` records and writes one end mark after them, when more than
// that lies there; false when the file cannot be cut.
bool cutAfterRecords(JournaledTable& table, std::uint32_t count);

// Forces the table's writes and its index's to the disk: ok, or WriteFailed at `location`.
Status syncTableFiles(JournaledTable& table, int location);
// Forces the entries of the folder that holds `file` (its creation or removal) to the disk.
bool syncFolderOf(const std::filesystem::path& file);

}  // namespace store
