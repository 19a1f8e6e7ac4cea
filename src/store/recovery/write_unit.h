// Write units: the record writes and appends that apply one request, across the tables of one
// context, logged so that after a kill the next run knows whether the request was applied.
//
// The rule recovery follows: it only puts back bytes that still hold exactly what we wrote, and
// it only decides "applied" or "not applied" from evidence it logged. Whatever another program
// wrote since is theirs and stays.
//
// A unit is anchored at the queue, positioned on the request, and keeps its log in a private
// file beside it (CARDQUIL.DBF has CARDQUIL.CQU). The log holds, in this order:
//   - a header (magic, version, the queue's record length), and the request: its queue record
//     number and the record's bytes, so that recovery finds it again by content after another
//     program packed the queue;
//   - for every record write and append of the context, an intent before the change (the
//     table, the record number, the bytes before and after; for an append the count before it
//     and the new record), and right after the change reached the file a "reached" entry;
//   - "applied", once the command processor is done and the card tables are closed, before the
//     request's deletion mark is written.
// commit() empties the log. A log that is not empty belongs to a unit that did not close, and
// is settled when the next unit begins on the anchor and by recoverWriteUnit() (the poll cycle
// before it reads the queue; d4pack before it renumbers the records):
//   - known applied ("applied" logged: the processor returned 0 and every card change it made
//     is on the file): its deletion mark is written if its queue record, found by number or
//     else by content, still holds the request; when another program keeps that record locked,
//     the request goes to the queue ledger as pending (queue_ledger.h). Nothing is undone.
//   - known not applied (no "applied", and every field the unit wrote still holds exactly what
//     the unit wrote, or what it found there and the write was never logged as reached):
//     fields compared one by one, our fields get their old bytes back, last write first, and
//     every other field keeps what is there now (another program's change stays); an appended
//     record still exactly our blank is taken away, one changed since is kept, marked deleted.
//     The request stays in the queue, to run again on the cards as they now are.
//   - neither (a field we wrote holds something else, or its old bytes after a reached write),
//     or a log damaged where a kill cannot tear it: nothing is written back, the request is set
//     aside in the ledger for an operator (cardq resolve), and the queue goes on.
// A log of the earlier layout (no header, no request, reached or applied entry: before and
// after images only) is settled as not applied where it can be, the request named by its
// deletion mark's entry; when it cannot, the request counts as applied if that mark is on the
// file, else it is set aside. A log that names no request it can settle is kept under another
// name (.damaged) and reported by that name. Nothing in a log is ever replayed blindly.
//
// The log is locked (a byte-range lock on the log file, which no other program knows) while the
// anchor holds it open, so that two appliers never share a log and a live unit is never taken
// for a dead one; it is removed when the anchor closes with it empty.
//
// Power loss: each intent is forced to the disk (with, once per open, the log's folder entry)
// before the change it describes; each changed card table before its "reached"; the queue, with
// the request's deletion mark, before the log is emptied. The mark itself is not logged: once
// "applied" is, the queue record tells. So a log that survives a power cut holds every intent
// whose change may have reached the disk, and what follows its last whole entry (the entries
// are chained by their checksums, so bytes left from an earlier content never pass for entries)
// is what the cut left of entries never forced there: "reached" and "applied" entries, or an
// intent whose change never began. A request whose mark is on the queue, or which has left it,
// counts as applied even where "applied" was lost. Layout: docs/recovery.md.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/file.h"
#include "store/recovery/record_write.h"

namespace store {

class Data4;
template <typename Part>
struct PartRelease;  // how the anchor lets its log go (table/data4.h)

// The open log of an anchor table (owned by the anchor's Data4).
class UnitLog final : public RecordWriteLog {
  public:
    ~UnitLog();
    UnitLog(const UnitLog&) = delete;
    UnitLog& operator=(const UnitLog&) = delete;

    // Opens (creating it when missing) and locks the log beside the anchor: 0, r4locked when
    // another applier holds it through the context's lock attempts, or a kit error. 0 with no
    // log when the folder refuses files of ours (creationRefused()).
    static int open(Data4& anchor, std::unique_ptr<UnitLog, PartRelease<UnitLog>>* out);

    // Undoes the unit the log holds, if any, and empties it: 0, r4locked when a record cannot
    // be locked now (the log stays for a later try), or a kit error.
    int recover();
    // Starts a unit for the anchor's current record: the log must be empty (recover() first).
    int begin(int location);
    int commit();
    // Ends the unit without emptying the log: what it did is undone by the next recovery, and
    // what it changed in record buffers but did not write yet is dropped.
    void abandon();
    bool active() const { return active_; }
    // Whether a write to this table is logged: every one, except the request's own deletion
    // mark once "applied" is logged (recovery tells that from the queue record itself).
    bool logs(const Data4& table) const override { return !(applied_ && &table == &anchor_); }
    // A table closed while the unit is open: a later table at the same address is another one.
    void forgetTable(const Data4* table) override;

    // Entries, each written before the change it describes.
    int logWrite(Data4& table, std::uint32_t recordNumber, std::span<const char> before,
                 std::span<const char> after, int location) override;
    int logAppend(Data4& table, std::uint32_t recordNumber, std::uint32_t countBefore,
                  std::span<const char> blank, int location) override;
    // After the change of the last intent reached the file.
    int logReached(int location) override;
    // The request's card changes are all on the file; its mark comes next.
    int logApplied(int location);

  private:
    UnitLog(Data4& anchor, platform::File file) : anchor_(anchor), file_(std::move(file)) {}
    int addEntry(std::span<const char> payload, int location);
    // Forces the log (and, once per open, its folder entry) to the disk.
    int makeDurable(int location);
    int settle(std::span<const char> bytes);  // see the top of this header

    Data4& anchor_;
    platform::File file_;
    std::uint64_t size_ = 0;
    std::uint64_t chain_ = 0;  // the checksum the next entry starts from
    bool folderSynced_ = false;
    bool applied_ = false;
    bool active_ = false;
    std::vector<Data4*> changedBefore_;  // tables with a change pending when the unit began
};

// One unit, open from construction to commit() (see the top of this header); destroyed without
// commit() it is abandoned, its log left for the next recovery. The anchor must stay open for
// the unit's whole life.
class WriteUnit {
  public:
    explicit WriteUnit(Data4* anchor);
    ~WriteUnit();
    WriteUnit(const WriteUnit&) = delete;
    WriteUnit& operator=(const WriteUnit&) = delete;

    // 0 when the unit is open (or runs unprotected, in a folder that refuses files of ours);
    // r4locked when another applier holds the log or a dead unit could not be undone yet
    // (nothing may be applied then); or a kit error.
    int status() const { return status_; }
    // The command processor is done with the request and its tables are closed: from here on a
    // kill leaves the request known applied.
    int applied();
    int commit();

  private:
    UnitLog* log_ = nullptr;
    int status_ = 0;
};

// Undoes a unit that a dead process left on this anchor: 0 when there was none or it has been
// undone, r4locked when it cannot be undone now, or a kit error. Costs one look for the log file
// when there is none.
int recoverWriteUnit(Data4* anchor);

}  // namespace store
