// Deletion marks of applied requests in the queue table, and the requests that must not be
// handed over again.
//
// A request leaves the queue when its record is marked deleted. Before a request is handed
// over, the pass makes sure the queue can take its mark (checkMarkWritable); the mark is then
// written at once, under the record's lock. When another program keeps that record locked
// through all lock attempts, the request is recorded as pending in the queue's ledger, a file
// of ours beside the queue (queue_ledger.h), so that neither this run nor a new one hands
// it over again; its mark is retried on every pass. The ledger also holds the requests that
// recovery set aside for an operator: they are never handed over, and every pass reports them.
//
// The ledger is read at the first pass of a run, before every scan, and on every pass while it
// holds anything; an idle pass with an empty ledger does not look at it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "processing/queue_ledger.h"
#include "store/kit.h"

namespace processing {

// The bytes of the queue table's current record, deletion flag first.
std::string currentRecordBytes(store::Data4* queue);

// Marks the queue table's current record deleted and writes the mark under the record's lock,
// which is released again. True only when the mark is on the file.
bool writeDeletionMark(store::Data4* queue);

class PendingMarks {
  public:
    // Nothing pending or set aside, as far as this run knows.
    bool empty() const { return known_ && items_.empty(); }
    std::size_t size() const;      // pending marks
    std::size_t setAside() const;  // requests set aside for an operator

    // Reads the ledger beside the queue (always when `force`, else only while it may hold
    // anything): 0, or a kit error.
    int load(store::Data4* queue, bool force);
    // Records the current request as applied with its mark pending: 0, or a kit error.
    int add(store::Data4* queue, std::int32_t recordNumber, std::string bytes);
    // True when the current record is a request of the ledger (pending or set aside): the same
    // bytes, whatever its number now (another program may have packed the queue).
    bool holds(store::Data4* queue) const;
    // True when the current record names the card of a request set aside: the requests of one
    // card are applied in their order, so later ones wait until the operator has settled it.
    bool holdsCardOf(store::Data4* queue) const;
    // Retries every pending mark, on its record only where the evidence its entry keeps shows
    // the record to be the one applied (queue_marks.cpp says how). A request with no live
    // record of its bytes up to its number has left the queue and is forgotten (a set-aside one
    // too); a pending one whose record cannot be told among equal live requests is set aside.
    // The table is left on no particular record. How many were settled (marked or forgotten).
    int retry(store::Data4* queue);

  private:
    std::vector<LedgerItem> items_;
    bool known_ = false;  // items_ reflects the file as last read
};

}  // namespace processing
