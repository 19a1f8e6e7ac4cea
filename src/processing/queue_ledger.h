// The ledger of a queue: requests that must not be handed to the command processor again,
// kept in a small file of ours beside the queue (CARDQUIL.DBF has CARDQUIL.CQP) so that a new
// run knows them too.
//
// Two kinds of request are kept, each by its record number and its record's bytes as they were
// when it was applied (deletion flag first):
//   - pending: applied, its deletion mark still to be written (another program kept the record
//     locked through every attempt, or a run died before the mark). The mark is retried every
//     pass; a record that no longer holds those bytes is no longer that request, and forgotten.
//   - set aside: recovery could not tell from its log whether the request's card change reached
//     the card table (another program changed the card in between). Never handed over again
//     until an operator says which it was (cardq resolve).
//
// The file is a header followed by entries, each added at its end under a lock of the file's
// first byte: an entry adds a request or forgets one. The live requests are those added and not
// forgotten since. An entry whose checksum fails ends the reading: a torn last entry of a killed
// run is ignored, and the file is rewritten without it at the next change. The file is removed
// once nothing is left in it, so a folder without pending or set-aside requests holds none.
// Layout: docs/recovery.md.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/kit.h"

namespace processing {

enum class LedgerState : std::uint8_t { Pending = 1, SetAside = 2 };

struct LedgerItem {
    LedgerState state = LedgerState::Pending;
    std::uint32_t recordNumber = 0;
    std::string record;  // the queue record's bytes, deletion flag first
    std::string reason;  // for a request set aside: why, in words
    // A pending request's evidence of where it stands, taken when it was added (a ledger of
    // version 1, or a queue that could not be read then, keeps none): the queue's record count
    // then, and queueContentSum over those records.
    bool hasEvidence = false;
    std::uint32_t countThen = 0;
    std::uint64_t contentSum = 0;
};

// The requests of the ledger beside `queue`: 0, or a kit error (reported) when the file cannot
// be read. Another queue's ledger (its header names another record length) is kept aside,
// reported with its name and read as empty; one that may be this queue's but does not read (a
// header of another version or damaged, or damage after its last whole entry) is never replayed
// either: a copy is kept aside and reported, and the file stays, so that every call fails until
// an operator has cleared it (cardq damaged). Costs one look when there is no file.
int loadLedger(store::Data4& queue, std::vector<LedgerItem>* items);
// Adds a request (once: an item of the same state, number and bytes is not added again). The
// answer is a status nothing has reported (the undo rules hand it to the engine, which hands it
// to the kit): Ok, Locked, or the error (an unreadable ledger kept aside: BadData).
store::Status addToLedger(store::Data4& queue, const LedgerItem& item);
// Forgets a request (any state) of that number and bytes; the file goes once it is empty.
int forgetInLedger(store::Data4& queue, std::uint32_t recordNumber, std::string_view record);

// A pending request turned into one set aside for an operator, under the number of the live
// record that holds it now (one entry: no kill leaves it neither). 0 when the ledger holds no
// such pending request, or a kit error.
int setAsidePendingInLedger(store::Data4& queue, std::uint32_t recordNumber,
                            std::string_view record, std::uint32_t liveNumber,
                            const std::string& reason);

// FNV-1a 64 of the bytes after the deletion flag of queue records 1..count, read from the file
// (the current record stays): Ok, or the error (not reported, as addToLedger's).
store::Status queueContentSum(store::Data4& queue, std::uint32_t count, std::uint64_t* sum);
// A pending item for record `recordNumber` of `record`'s bytes, with the queue's evidence as it
// stands: Ok, or the error (not reported, as addToLedger's).
store::Status pendingWithEvidence(store::Data4& queue, std::uint32_t recordNumber,
                                  std::string record, LedgerItem* item);

// Whether the queue's current record can take its deletion mark, checked before its request is
// handed over (d4checkFlagWritable): 0, r4locked when another program holds the record's lock
// (nothing is known then), or e4::write. Nothing is reported, no lock is kept.
int checkMarkWritable(store::Data4& queue);

// What the bytes of a ledger (a .damaged copy) hold, one line each, for an operator: every
// entry in order, and what follows the last whole one. Nothing is replayed.
std::vector<std::string> describeLedger(const store::Data4& queue, std::span<const char> bytes);
// The operator's decision on a ledger damaged after its last whole entry (cardq damaged
// --clear): the ledger is cut back to its whole entries and read so from then on. 0, or a kit
// error.
int cutLedgerToWholeEntries(store::Data4& queue);

// Whether the record bytes of the current queue record are those of an item: the same
// request, whether or not its deletion flag has been set since.
bool sameRequest(std::string_view logged, std::string_view now);

}  // namespace processing
