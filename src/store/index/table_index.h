// The production index of an open table: its compound index file, the compiled key and FOR
// expressions of every tag, and the index lock. Keeps every tag up to date with the records.
//
// Writers take the index lock (one byte at 0x7FFFFFFE of the index file), tried in rounds a
// lock delay apart, change the pages, add one to the file's change counter and release it.
// While they hold it, a page read once is served again from memory; that ends with the bump
// of the change counter and with every release, so nothing is kept from one hold to the next.
// Readers take no lock; a page that fails its checks is read once more under the lock before
// the file is counted as damaged (BadIndex, "Not a Correct Index File" in the kit's box).
//
// Every call answers with a Status and reports nothing: an error names its place and operation,
// with the index file's path as its first detail line; Locked when another holder kept the
// index lock through every round; Refused, with the index file, the tag, its collation and the
// code page mark's text as details, for a change this engine will not make. The kit reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/status.h"

namespace store {

class RecordFile;

// Where a tag leads: an entry (its record number, and its key as stored), or the end of the tag.
struct TagPosition {
    bool atEnd = true;
    std::uint32_t recordNumber = 0;
    std::string key;
    int tag = -1;
};

enum class SeekHit { Found, After, End };

class TableIndex {
  public:
    ~TableIndex();
    // Opens the index file of a table (looked for in another letter case when missing). The
    // file cannot be opened: OpenFailed, or AccessDenied when another program keeps it from
    // being shared; either at the location of an index file that cannot be opened.
    static Status open(RecordFile& table, const std::filesystem::path& indexPath,
                       std::unique_ptr<TableIndex>* out);

    int tagCount() const;
    // Tag number by name (letter case ignored, at most 10 characters); -1 when none.
    int findTag(std::string_view name) const;
    std::string tagName(int tag) const;
    bool isNumericTag(int tag) const;  // numeric or date keys
    // The collation of a tag whose keys are collation weights ("GENERAL"), else empty. Such a
    // tag is kept by other programs only: writes that would change its entries, and packs and
    // reindexes, are refused with r4refused; its content is not compared by verify().
    std::string tagCollation(int tag) const;
    // Why a tag is kept by other programs only, else empty: "has the collation GENERAL", or its
    // key or FOR expression maps letter case on a table whose code page mark has no case table
    // here (its keys may hold letters beyond ASCII in another case than the other programs').
    // Such tags are treated as collated ones are.
    std::string tagKeptBack(int tag) const;

    // Write sessions. beginWrites takes the index lock, tried in rounds a lock delay apart:
    // ok, Locked, or LockFailed. While it is held the calls below change the tags; then
    // bumpChangeCounter tells other programs to drop their cached pages (it adds one to the
    // file's change counter), and releaseWrites gives the lock back (a pack keeps it until the
    // table closes).
    Status beginWrites();
    // One attempt, no waiting: ok, or Locked when another holder keeps the lock.
    Status tryBeginWrites();
    Status bumpChangeCounter();
    void releaseWrites();
    bool holdsLock() const;
    // Forces the index file's writes to the disk: false when the system refuses.
    bool sync();

    // Refuses (Refused) a change that would alter a tag kept by other programs only
    // (tagKeptBack), before any file is touched.
    Status checkNew(std::span<const char> record);
    Status checkChange(std::span<const char> before, std::span<const char> after);
    // Whether any tag's entry (key, or presence under a FOR condition) differs.
    bool entriesDiffer(std::span<const char> before, std::span<const char> after) const;
    // Under the lock: the entries of a new record, of a changed one, of one taken away.
    Status insertEntries(std::uint32_t recordNumber, std::span<const char> record);
    Status changeEntries(std::uint32_t recordNumber, std::span<const char> before,
                         std::span<const char> after);
    Status removeEntries(std::uint32_t recordNumber, std::span<const char> record);
    // Under the lock: every tag rebuilt from the table's records (bulk build). With
    // reclaimPages (the caller holds the whole-table lock as well) pages that no tag reaches any
    // more are used again; else new pages go at the end.
    Status rebuildTags(bool reclaimPages = true);
    // Ok when every tag can be rebuilt by this engine; else Refused for the first tag kept by
    // other programs only. Checked before anything is changed.
    Status checkRebuildable(std::string_view operation);
    // After a pack the lock stays held until the table closes.
    void keepLockUntilClose();
    void releaseLock();

    // A group commit's hold (recovery/group_commit.h), under the lock: from holdForGroup() on,
    // the tags' changes stay off the file (the session's kept pages hold them, and this
    // program's reads see them), and releaseWrites keeps the lock and the pages. At the group's
    // flush writeHeld() bumps the change counter and writes the held pages (WriteFailed, or
    // BadIndex for a fault of the file); releaseHeld() (after a writeHeld, or to drop them: none
    // reached the file) ends the session and gives the lock back.
    void holdForGroup();
    bool heldForGroup() const;
    Status writeHeld();
    void releaseHeld();

    // Moves in a tag's order (descending tags backwards). A walk goes on from the entry it
    // stands on, by its stored key and record number, whatever the record holds by now: while
    // the index file's change counter and free-list head are as at the last step, the leaf
    // read then serves the next step; once they changed, the entry is sought again.
    Status first(int tag, TagPosition* out);
    Status next(int tag, const TagPosition& from, TagPosition* out);
    // The key a record's bytes give in a tag (the key expression, whatever the FOR condition).
    std::string recordKey(int tag, std::span<const char> record) const;
    // Where a record stands in a tag when no move in tag order put the table there: under the
    // key its bytes give when the tag holds that entry; else under the key of the entry the tag
    // holds for the record (a scan of the tag finds it); else where that key would stand.
    Status placeOf(int tag, const std::string& key, std::uint32_t recordNumber, TagPosition* out);
    // Seeks a text (character tags: compared over its own length; numeric tags: read as a
    // number) or a number (numeric tags only; otherwise SeekFailed, "Seeking to File Position").
    Status seekText(int tag, std::string_view text, SeekHit* hit, TagPosition* out);
    Status seekNumber(int tag, double value, SeekHit* hit, TagPosition* out);

    // What breaks readers or writers: every structural rule of each tag (cdx/verifier.h), and
    // its content against the table's records: entries under a key that is not their record's,
    // entries of records the FOR condition leaves out or the table does not have, records
    // missing or in a tag twice, a unique tag's value held twice. What valid writers leave
    // (unused bytes not cleared, a free-page list, unreachable pages, a unique tag lacking a
    // value whose holder changed) is accepted. One line per fault; empty when all holds.
    // Reports nothing through the context.
    std::vector<std::string> verify();
    // Record numbers of a tag in its order.
    Status walk(int tag, std::vector<std::uint32_t>* out);
    // Structural and content check of one tag.
    std::vector<std::string> verifyTag(int tag);
    // Whether a rebuild of every tag from the records (d4reindex) repairs a fault of verify().
    static bool reindexRepairs(std::string_view fault);

    // Index pages read from the file, served again within one write session, and written.
    std::uint64_t pageReads() const;
    std::uint64_t pageHits() const;
    std::uint64_t pageWrites() const;

  private:
    TableIndex();
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace store
