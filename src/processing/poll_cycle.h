// One pass of the poll cycle over the request queue "cardquil" in the data folder.
//
// A pass opens the queue table, and when its record count has grown past the watermark
// `lastRecNo` walks it from record 1 in record-number order: deleted records and requests not
// yet due are passed over, a due request with a blank command ends the walk, and every other
// due request is handed to the command processor with the card and card type tables, opened
// just before and closed just after. A request the processor deals with (result 0) is marked
// deleted at once. A request is handed over only when the queue can take its mark; one whose
// mark is pending or that recovery set aside (the queue ledger, queue_marks.h) is passed over.
// The first pass of the run that opens the queue packs it afterwards (delayed while an applied
// request's mark is still pending). The pass shows "Processing Card..." before
// each hand-over and its final status at the end, switches the timer off for its duration and
// on again at its end, and closes every table it opened, also when an exception is raised
// inside it. No table stays open between passes.
//
// A pass works on the folder only while the run holds it (instance_hold.h): the first pass of a
// run takes the hold, and it is kept until the PollState goes. While another instance holds the
// folder, a pass opens nothing and ends "Error Locking File..." (report.anotherInstance says
// who), so the shells wait and take over at the first pass after the other ends; a folder where
// the hold cannot be taken at all (the lock file cannot be made) ends "Error Opening File...".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "processing/cycle_host.h"
#include "processing/instance_hold.h"
#include "processing/queue_marks.h"
#include "store/kit.h"

namespace processing {

// State of the cycle for one run, owned by whoever drives it.
struct PollState {
    std::int32_t lastRecNo = 0;    // last queue record examined to its end
    bool packDone = false;         // the queue has been packed during this run
    PendingMarks pendingMarks;     // the queue's ledger: pending marks, requests set aside
    bool ledgerRead = false;       // the ledger has been read during this run
    std::size_t setAsideSeen = 0;  // requests set aside at the last read of the ledger

    // The kit names of the pass's tables, built when the data folder changes rather than at
    // every pass (the idle pass is meant to leave the heap alone).
    struct TableNames {
        std::string folder;
        std::string queue, card, cardType;
        bool built = false;
    } names;

    // The run's hold on the data folder, and the program its holder's line names.
    InstanceHold hold;
    std::string program = "card-quillon";
};

// The command processor as the pass calls it (processCommand unless a caller supplies another).
using CommandProcessor =
    std::function<int(store::Data4* card, store::Data4* cardType, store::Data4* queue, CycleHost&)>;

// What one pass did, for callers that report on it.
struct PassReport {
    struct Request {
        long recordNumber = 0;
        std::string command;  // the request's "command" text
        std::string cardNo;   // its "card_no" text, blanks trimmed
        int result = 0;       // the processor's result
        bool markPending = false;
        // Dealt with (result 0) without anything applied, and why in words (nothingToApply):
        // an unknown command, a request that names no card, an "I" naming no number field.
        bool nothingApplied = false;
        std::string reason;
    };
    int status = StatusAwaiting;
    int handedOver = 0;
    int applied = 0;
    bool scanned = false;
    bool packed = false;
    std::size_t setAside = 0;  // requests set aside for an operator (cardq resolve)
    std::vector<Request> requests;
    std::string exception;  // what was raised inside the pass, if anything
    // The folder is held by another instance: the pass did nothing.
    std::optional<ServingInstance> anotherInstance;
    std::string holdFailure;  // why the folder could not be held at all
    bool stopped = false;   // the driver asked to stop: the scan ended before a hand-over
    // What a scan found left in the queue: undeleted records it walked, and the due ones among
    // them (handed over and not dealt with, or passed over); -1 when the pass did not scan.
    long queued = -1;
    long dueLeft = -1;
    long oldestDueRecord = 0;  // the first due request left, 0 for none
};

// What a driver hears and decides while a pass runs, for a headless service: each request as
// it is dealt with (not only at the end of the pass), and whether to stop before handing over
// the next one. A request handed over is always finished; only the scan is cut short.
struct PassEvents {
    std::function<void(const PassReport::Request&)> requestDone;
    std::function<bool()> stopRequested;
};

// How large a group commit may grow: a pass's applied requests commit together in groups of
// at most `requests`, or of `milliseconds` of work (0: no bound on time). The card records a
// group writes stay locked until its flush. One setting for the process; the test builds'
// crash harness pins it (fixed groups, no time bound) so that its runs repeat call for call.
struct GroupBounds {
    std::size_t requests = 256;
    std::int64_t milliseconds = 8;
};
GroupBounds& groupBounds();

// True when the local hour is at least `hour`.
bool hourReached(CycleHost& host, int hour);

// Runs one pass over dataPath + "cardquil" (with "card" and "cardtype" opened around each
// request) and returns the pass's status.
int runPollPass(store::Code4& codeBase, const std::string& dataPath, PollState& state,
                CycleHost& host);
int runPollPass(store::Code4& codeBase, const std::string& dataPath, PollState& state,
                CycleHost& host, const CommandProcessor& processor, PassReport* report = nullptr,
                const PassEvents* events = nullptr);

}  // namespace processing
