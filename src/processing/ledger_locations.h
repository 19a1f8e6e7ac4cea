// Where the queue's ledger (queue_ledger.h) reports a fault of its own file: numbers of the
// kit's error box like those of the engine (store/error_locations.h), in the range the engine
// leaves to the ledger (960xx). The same rules hold: a number names one place and is never
// given again (tests/scripts/error_locations_test.py checks both headers as one).
#pragma once

namespace processing::loc {

inline constexpr int kLedgerOfAnotherQueue = 96001;  // reported: kept aside, the queue goes on
inline constexpr int kLedgerOpen = 96002;            // opened (made when missing) under its lock
inline constexpr int kLedgerStatus = 96003;
inline constexpr int kLedgerRead = 96004;
inline constexpr int kLedgerAddEntry = 96005;
inline constexpr int kLedgerLoadOpen = 96006;
inline constexpr int kLedgerLoadRead = 96007;
inline constexpr int kLedgerQueueSync = 96008;      // the marks, before the ledger forgets
inline constexpr int kLedgerKeepAside = 96009;      // the copy of a damaged ledger
inline constexpr int kLedgerDamaged = 96010;        // reported: the queue stops at it
inline constexpr int kLedgerCut = 96011;            // cut back to its whole entries
inline constexpr int kLedgerQueueEvidence = 96012;  // the queue read for a pending mark

}  // namespace processing::loc
