#include "processing/poll_cycle.h"

#include <exception>

#include "processing/command_processor.h"
#include "processing/queue_ledger.h"
#include "processing/request_unit.h"
#include "store/format/date4.h"
#include "store/kit/kit.h"

namespace processing {

namespace {

constexpr std::string_view kQueueTable = "cardquil";
constexpr std::string_view kCardTable = "card";
constexpr std::string_view kCardTypeTable = "cardtype";
constexpr int kPackHour = 0;

// The poll timer is off for the whole pass and on again however the pass ends.
class TimerPause {
  public:
    explicit TimerPause(CycleHost& host) : host_(host) { host_.setTimerEnabled(false); }
    ~TimerPause() {
        try {
            host_.setTimerEnabled(true);
        } catch (...) {
            // Nothing may leave a destructor; the next tick depends on this call alone.
        }
    }
    TimerPause(const TimerPause&) = delete;
    TimerPause& operator=(const TimerPause&) = delete;

  private:
    CycleHost& host_;
};

// A field's text for the pass report, blanks trimmed; empty when the table has no such field.
// Looked up without the kit's field name report: the report must not add an error of its own.
std::string reportedText(store::Data4* table, std::string_view name) {
    const int index = store::d4schema(table).findField(name);
    if (index < 0) return {};
    const std::string text = store::f4str(store::d4fieldJ(table, index + 1));
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

class Pass {
  public:
    Pass(store::Code4& code, const std::string& dataPath, PollState& state, CycleHost& host,
         const CommandProcessor& processor, PassReport& report, const PassEvents* events)
        : code_(code),
          dataPath_(dataPath),
          state_(state),
          host_(host),
          processor_(processor),
          report_(report),
          events_(events) {
        // The queue's units are tagged and settled by the request's rules (request_unit.h).
        useRequestRules(code_);
    }

    // Everything between switching the timer off and showing the final status.
    void run(long today) {
        if (!holdFolder()) return;
        nameTables();
        store::OpenTable queue(store::d4open(code_, state_.names.queue));
        if (!queue) {
            status_ = StatusOpenError;
            return;
        }
        // The ledger of requests not to hand over again: read by the first pass of a run, and
        // by every pass while it holds anything (an idle pass with none does not look).
        if (state_.pendingMarks.load(queue.get(), !state_.ledgerRead) != 0) {
            status_ = StatusOpenError;
            return;
        }
        state_.ledgerRead = true;
        // A request an operator settled as not applied is handed over by the next scan, which
        // starts from record 1.
        if (state_.pendingMarks.setAside() < state_.setAsideSeen) state_.lastRecNo = 0;
        state_.setAsideSeen = state_.pendingMarks.setAside();
        // A request passed over while an identical one's mark was pending is looked at again.
        if (state_.pendingMarks.retry(queue.get()) > 0) state_.lastRecNo = 0;
        // A pending request the retry set aside counts as seen: its settling rescans.
        state_.setAsideSeen = state_.pendingMarks.setAside();

        const long count = store::d4recCount(queue.get());
        if (count <= state_.lastRecNo) {
            state_.lastRecNo = static_cast<std::int32_t>(count);
        } else if (!scan(queue.get(), today)) {
            return;  // the queue lacks a field the scan needs: the kit has said so
        }
        if (report_.stopped) return;  // the pack waits for the next run
        packGate(queue.get());
        // A request set aside for an operator keeps every pass in error until it is resolved.
        if (state_.pendingMarks.setAside() > 0 &&
            (status_ == StatusAwaiting || status_ == StatusProcessing)) {
            status_ = StatusLockError;
            report_.setAside = state_.pendingMarks.setAside();
        }
    }

    int status() const { return status_; }

  private:
    // Taken by the first pass of the run and kept: later passes only compare the folder.
    bool holdFolder() {
        if (state_.hold.letsWork() && state_.hold.dataPath() == dataPath_) return true;
        // A hold on the folder under another name goes first: it would refuse this one.
        state_.hold.release();
        state_.hold = InstanceHold::tryAcquire(dataPath_, state_.program);
        switch (state_.hold.result()) {
            case InstanceHold::Result::Held:
            case InstanceHold::Result::Unguarded:
                return true;
            case InstanceHold::Result::HeldElsewhere:
                status_ = StatusLockError;
                // Released between the two looks: nobody to name, the next pass takes it.
                report_.anotherInstance = servingInstance(dataPath_).value_or(ServingInstance{});
                return false;
            default:
                status_ = StatusOpenError;
                report_.holdFailure = state_.hold.failure();
                // The queue's own open says which file and why, as for any pass that cannot
                // start (a missing folder, a refusal); nothing is done with it unheld.
                nameTables();
                store::OpenTable(store::d4open(code_, state_.names.queue));
                return false;
        }
    }

    void nameTables() {
        PollState::TableNames& names = state_.names;
        if (names.built && names.folder == dataPath_) return;
        names.folder = dataPath_;
        names.queue = dataPath_ + std::string(kQueueTable);
        names.card = dataPath_ + std::string(kCardTable);
        names.cardType = dataPath_ + std::string(kCardTypeTable);
        names.built = true;
    }

    // Walks the queue from record 1; false when the queue table cannot be scanned at all.
    bool scan(store::Data4* queue, long today) {
        // A request whose application a killed run left half done is undone whole before the
        // queue is read, so that it is applied again from the start.
        if (settleRequests(queue) != 0) {
            status_ = code_.inErrorState() ? StatusOpenError : StatusLockError;
            return true;
        }
        // What recovery, or another run of ours, put in the ledger since it was last read.
        if (state_.pendingMarks.load(queue, true) != 0) {
            status_ = StatusOpenError;
            return true;
        }
        if (const int top = store::d4top(queue); top != 0) {
            // An empty queue ends the scan. A queue that cannot be read (a pack journal of it
            // kept aside for an operator, a read refused) is an error the pass reports, never
            // an empty queue.
            if (top < 0 || code_.inErrorState()) status_ = StatusOpenError;
            return true;
        }
        report_.scanned = true;
        store::Field4* startField = store::d4field(queue, "strt_date");
        store::Field4* commandField = startField ? store::d4field(queue, "command") : nullptr;
        if (!startField || !commandField) {
            status_ = StatusOpenError;
            return false;
        }
        report_.queued = 0;
        report_.dueLeft = 0;
        do {
            if (!examine(queue, today, startField, commandField)) break;
            state_.lastRecNo = static_cast<std::int32_t>(store::d4recNo(queue));
        } while (store::d4skip(queue, 1) == 0);
        // What a refused request wrote before the refusal is undone now, not left for later.
        if (refusedUnitLeft_ && !code_.inErrorState()) settleRequests(queue);
        // The requests applied by this pass are ended together: the queue with their deletion
        // marks is forced to the disk once, and their log emptied.
        if (!code_.inErrorState() && endRequests(queue) != 0 && code_.inErrorState())
            status_ = StatusOpenError;
        return true;
    }

    // One queue record; false when the scan ends at it (the watermark is not moved to it).
    bool examine(store::Data4* queue, long today, store::Field4* startField,
                 store::Field4* commandField) {
        if (store::d4deleted(queue)) return true;
        ++report_.queued;
        if (store::Date4(store::f4str(startField)) > today) return true;  // not due yet
        // Counted as left until it is dealt with below.
        ++report_.dueLeft;
        if (report_.oldestDueRecord == 0) report_.oldestDueRecord = store::d4recNo(queue);
        // Only a space stops the scan; any other first byte, NUL included, is handed over.
        const char first = store::f4len(commandField) > 0 ? store::f4ptr(commandField)[0] : ' ';
        if (first == ' ') return false;
        const std::string command(store::f4ptr(commandField), store::f4len(commandField));
        // Applied already with its mark still to be written, or set aside for an operator, or
        // a later request for the card of one set aside: not handed over (again) now.
        if (state_.pendingMarks.holds(queue) || state_.pendingMarks.holdsCardOf(queue)) return true;
        // Between two requests, never inside one: the scan ends and the pass closes as usual.
        if (events_ && events_->stopRequested && events_->stopRequested()) {
            report_.stopped = true;
            return false;
        }
        // A request whose mark the queue could not take would be applied again at every run.
        // Once one check or mark of this pass went through, the open queue takes writes: the
        // rights of an open file do not change under it, so the check would tell nothing new.
        if (!queueTakesMarks_) {
            const int writable = checkMarkWritable(*queue);
            if (writable == store::e4::write) {
                status_ = StatusOpenError;
                return false;
            }
            queueTakesMarks_ = writable == 0;
        }

        // The request's changes and its deletion mark go to the tables as one unit: when the
        // run is killed in between, the next one undoes them and applies the request again.
        RequestUnit unit(queue);
        if (unit.status() != 0) {
            status_ = code_.inErrorState() ? StatusOpenError : StatusLockError;
            return false;
        }
        store::OpenTable card(store::d4open(code_, state_.names.card));
        if (!card) {
            status_ = StatusOpenError;
            return false;
        }
        store::OpenTable cardType(store::d4open(code_, state_.names.cardType));
        if (!cardType) {
            card.reset();
            status_ = StatusOpenError;
            return false;
        }

        PassReport::Request request;
        request.recordNumber = store::d4recNo(queue);
        request.command = command;
        request.cardNo = reportedText(queue, "card_no");
        const std::string requestBytes = currentRecordBytes(queue);
        // Decided before the hand-over, from the request and the card table's fields only.
        std::string nothingApplied = nothingToApply(queue, card.get());

        status_ = StatusProcessing;
        host_.showStatus(StatusProcessing);
        ++report_.handedOver;
        const std::uint64_t refusalsBefore = code_.refusals();
        const int result = processor_(card.get(), cardType.get(), queue, host_);
        // A request the processor refuses changes nothing: what it left in the record buffers
        // is dropped before the tables close, and what it wrote is put back below.
        const bool refused = result != 0 && !code_.inErrorState();
        if (refused) unit.abandon();
        cardType.reset();
        card.reset();  // writes what the processor left unwritten and releases its locks
        request.result = result;

        if (code_.inErrorState()) {
            // The kit failed while the request was applied: it is not counted as applied and
            // stays in the queue; from now on every pass ends with this status.
            request.result = StatusOpenError;
            finish(std::move(request));
            status_ = StatusOpenError;
            return false;
        }
        if (code_.refusals() != refusalsBefore) {
            // A change of the request was refused (it would change a tag with a collation,
            // which other programs keep): the request is not applied and stays queued. Its unit
            // is left uncommitted, so that what it did write is undone.
            request.result = StatusLockError;
            finish(std::move(request));
            status_ = StatusLockError;
            refusedUnitLeft_ = true;
            return true;
        }
        if (refused) {
            // Put back now, by the rules of recovery (only bytes that still hold ours; a card
            // appended taken away while still our blank, else marked deleted). The request
            // stays queued and applies whole once it can.
            status_ = result;
            finish(std::move(request));
            if (settleRequests(queue) != 0 && code_.inErrorState()) {
                status_ = StatusOpenError;
                return false;
            }
            return true;
        }
        if (result != 0) {
            status_ = result;
        } else {
            request.nothingApplied = !nothingApplied.empty();
            request.reason = std::move(nothingApplied);
            // From here on a kill leaves the request known applied: recovery finishes its mark.
            if (unit.applied() != 0) {
                request.result = StatusOpenError;
                finish(std::move(request));
                status_ = StatusOpenError;
                return false;
            }
            const bool marked = writeDeletionMark(queue);
            queueTakesMarks_ = queueTakesMarks_ || marked;
            // The mark is on the file: recovery then never marks an equal request in its place.
            if (marked && unit.marked() != 0) {
                request.result = StatusOpenError;
                finish(std::move(request));
                status_ = StatusOpenError;
                return false;
            }
            if (!marked && code_.inErrorState()) {
                // A kit error kept the mark off the disk: the unit is left open, so that the next
                // run undoes the request's changes and applies it again, whole.
                request.result = StatusOpenError;
                finish(std::move(request));
                status_ = StatusOpenError;
                return false;
            }
            ++report_.applied;
            if (!marked) {
                // Kept in the ledger before the unit closes: a kill in between leaves the unit,
                // whose recovery comes to the same.
                if (state_.pendingMarks.add(queue, static_cast<std::int32_t>(request.recordNumber),
                                            requestBytes) != 0) {
                    finish(std::move(request));
                    status_ = StatusOpenError;
                    return false;
                }
                request.markPending = true;
            }
        }
        unit.commit();
        finish(std::move(request));
        return true;
    }

    // A request handed over has been dealt with, one way or the other: reported to the driver
    // at once, and kept for the pass's report. One dealt with (result 0) is no longer left.
    void finish(PassReport::Request&& request) {
        if (request.result == 0) {
            --report_.queued;
            --report_.dueLeft;
            // The walk is in record order: the next due record left becomes the oldest.
            if (report_.oldestDueRecord == request.recordNumber) report_.oldestDueRecord = 0;
        }
        if (events_ && events_->requestDone) events_->requestDone(request);
        report_.requests.push_back(std::move(request));
    }

    // The queue is packed once per run, at the end of the first pass that opens it, but never
    // while an applied request's mark is pending: the pack would renumber that request.
    void packGate(store::Data4* queue) {
        if (!hourReached(host_, kPackHour)) {
            state_.packDone = false;
            return;
        }
        if (state_.packDone || state_.pendingMarks.size() != 0) return;
        store::d4pack(queue);
        state_.packDone = true;
        state_.lastRecNo = 0;
        report_.packed = true;
    }

    store::Code4& code_;
    const std::string& dataPath_;
    PollState& state_;
    CycleHost& host_;
    const CommandProcessor& processor_;
    PassReport& report_;
    const PassEvents* events_;
    int status_ = StatusAwaiting;
    bool refusedUnitLeft_ = false;
    bool queueTakesMarks_ = false;  // a mark check or a mark of this pass went through
};

}  // namespace

bool hourReached(CycleHost& host, int hour) {
    return host.localHour() >= hour;
}

int runPollPass(store::Code4& codeBase, const std::string& dataPath, PollState& state,
                CycleHost& host) {
    return runPollPass(codeBase, dataPath, state, host, processCommand);
}

int runPollPass(store::Code4& codeBase, const std::string& dataPath, PollState& state,
                CycleHost& host, const CommandProcessor& processor, PassReport* report,
                const PassEvents* events) {
    PassReport ownReport;
    PassReport& out = report ? *report : ownReport;
    out = PassReport{};

    // Every request of the pass is compared with the day on which the pass started.
    const long today = host.todayDayNumber();
    TimerPause pause(host);
    Pass pass(codeBase, dataPath, state, host, processor, out, events);
    try {
        pass.run(today);
    } catch (const std::exception& e) {
        out.exception = e.what();
    } catch (...) {
        out.exception = "unknown exception";
    }
    out.status = pass.status();
    try {
        host.showStatus(out.status);
    } catch (const std::exception& e) {
        if (out.exception.empty()) out.exception = e.what();
    } catch (...) {
        if (out.exception.empty()) out.exception = "unknown exception";
    }
    return out.status;
}

}  // namespace processing
