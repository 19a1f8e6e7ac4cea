#include "processing/poll_cycle.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "processing/command_processor.h"
#include "processing/queue_ledger.h"
#include "processing/queue_marks.h"
#include "processing/request_unit.h"
#include "platform/os/clock.h"
#include "store/date4.h"
#include "store/kit.h"
#include "store/undo_group.h"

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

// An applied request of the open group whose deletion mark waits for the group's flush.
struct AwaitingMark {
    std::int32_t recordNumber;
    std::string bytes;
    std::size_t reportIndex;  // its entry in the pass report's requests
    std::size_t unitInGroup;  // its unit among those committed in the group
};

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
        // A group the pass leaves open (an exception) goes before the queue, whose log it uses.
        struct GroupLeftOpen {
            Pass& pass;
            ~GroupLeftOpen() { pass.dropGroup(); }
        } leftOpen{*this};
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
        // The last group's writes to the disk and its requests' marks, before anything else.
        endGroup(queue);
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
        // An equal request whose mark the group has still to write: the group ends first, so
        // that a mark it cannot write is pending in the ledger before this one is looked at.
        if (awaitsEqualMark(queue) && !endGroup(queue)) return false;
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

        // The requests of a group share its card tables and its syncs (beginGroup).
        if (!beginGroup(queue)) return false;
        // The request's changes and its deletion mark go to the tables as one unit: when the
        // run is killed in between, the next one undoes them and applies the request again.
        RequestUnit unit(queue);
        if (unit.status() != 0) {
            status_ = code_.inErrorState() ? StatusOpenError : StatusLockError;
            return false;
        }
        store::Data4* card = card_.get();
        store::Data4* cardType = cardType_.get();

        PassReport::Request request;
        request.recordNumber = store::d4recNo(queue);
        request.command = command;
        request.cardNo = reportedText(queue, "card_no");
        const std::string requestBytes = currentRecordBytes(queue);
        // Decided before the hand-over, from the request and the card table's fields only.
        std::string nothingApplied = nothingToApply(queue, card);

        status_ = StatusProcessing;
        host_.showStatus(StatusProcessing);
        ++report_.handedOver;
        const std::uint64_t refusalsBefore = code_.refusals();
        const std::size_t heldBefore = group_->held();
        const int result = processor_(card, cardType, queue, host_);
        // A request the processor refuses changes nothing: what it left in the record buffers
        // is dropped, what the group holds of it never reaches the file, and what it wrote is
        // put back below.
        const bool refused = result != 0 && !code_.inErrorState();
        bool writesDropped = false;
        if (refused) {
            unit.abandon();
            writesDropped = group_->dropFrom(heldBefore);
        } else {
            store::d4writeChange(card);  // what the processor left unwritten, as a close would
        }
        store::d4unlock(card);  // its locks: the group keeps those of the records it holds
        store::d4unlock(cardType);
        request.result = result;

        if (code_.inErrorState()) {
            // The kit failed while the request was applied: it is not counted as applied and
            // stays in the queue; from now on every pass ends with this status. The group's
            // writes are dropped with it: the next run finds its requests not applied.
            request.result = StatusOpenError;
            finish(std::move(request));
            status_ = StatusOpenError;
            return false;
        }
        if (code_.refusals() != refusalsBefore) {
            // A change of the request was refused (it would change a tag with a collation,
            // which other programs keep): the request is not applied and stays queued. Its unit
            // is left uncommitted, so that what it did write is undone once the group is done.
            unit.abandon();
            group_->dropFrom(heldBefore);
            request.result = StatusLockError;
            finish(std::move(request));
            status_ = StatusLockError;
            refusedUnitLeft_ = true;
            return endGroup(queue);
        }
        if (refused) {
            status_ = result;
            finish(std::move(request));
            // Refused before anything it wrote reached a file: its unit leaves the log again,
            // the group goes on.
            if (group_->forgetAbandoned(writesDropped) == 0) return true;
            if (code_.inErrorState()) return false;
            // Put back now, by the rules of recovery (only bytes that still hold ours; a card
            // appended taken away while still our blank, else marked deleted), once the group
            // before it is done. The request stays queued and applies whole once it can.
            if (!endGroup(queue)) return false;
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
            // Done once the group's flush has its writes on the disk; the deletion mark follows
            // that (endGroup).
            if (unit.applied() != 0) {
                request.result = StatusOpenError;
                finish(std::move(request));
                status_ = StatusOpenError;
                return false;
            }
            unit.commit();
            awaitingMarks_.push_back({static_cast<std::int32_t>(request.recordNumber), requestBytes,
                                      report_.requests.size(), group_->committed() - 1});
            ++report_.applied;
            finish(std::move(request));
            const GroupBounds& bounds = groupBounds();
            if (awaitingMarks_.size() >= bounds.requests ||
                (bounds.milliseconds > 0 &&
                 platform::monotonicMilliseconds() - groupStart_ >= bounds.milliseconds))
                return endGroup(queue);
            return true;
        }
        unit.commit();
        finish(std::move(request));
        return true;
    }

    // Whether a request of the open group with the current record's bytes awaits its mark.
    bool awaitsEqualMark(store::Data4* queue) const {
        const std::span<const char> now = store::d4record(queue);
        return std::any_of(awaitingMarks_.begin(), awaitingMarks_.end(), [&](const auto& a) {
            return sameRequest(a.bytes, std::string_view(now.data(), now.size()));
        });
    }

    // A group of requests: the card tables opened once for it, and the engine's group commit
    // on the queue's log (store/undo_group.h). False when the tables cannot be opened.
    bool beginGroup(store::Data4* queue) {
        if (group_) return true;
        store::OpenTable card(store::d4open(code_, state_.names.card));
        if (!card) {
            status_ = StatusOpenError;
            return false;
        }
        store::OpenTable cardType(store::d4open(code_, state_.names.cardType));
        if (!cardType) {
            status_ = StatusOpenError;
            return false;
        }
        auto group = std::make_unique<store::UndoGroup>(queue);
        if (group->status() != 0) {
            status_ = code_.inErrorState() ? StatusOpenError : StatusLockError;
            return false;
        }
        card_ = std::move(card);
        cardType_ = std::move(cardType);
        group_ = std::move(group);
        groupStart_ = platform::monotonicMilliseconds();
        return true;
    }

    // Ends the group: its held card writes go to the disk (one sync of the log and of the card
    // table for the whole group), the card tables close, and only then are the deletion marks
    // of its requests written, so that no mark reaches the disk before the changes of its
    // request. A mark that cannot be written (its record locked elsewhere, or no longer holding
    // the request) is kept in the ledger, as pending. False when the pass must end.
    bool endGroup(store::Data4* queue) {
        if (!group_) return true;
        const bool flushed = !code_.inErrorState() && group_->flush() == 0;
        card_.reset();
        cardType_.reset();
        if (!flushed || code_.inErrorState()) {
            // Nothing of the group is known on the disk: its requests stay queued, and the next
            // run settles them by what the log shows.
            dropGroup();
            status_ = StatusOpenError;
            return false;
        }
        const long position = store::d4recNo(queue);
        bool allMarked = true;
        for (const AwaitingMark& pending : awaitingMarks_) {
            PassReport::Request& request = report_.requests[pending.reportIndex];
            const bool marked = markRequest(queue, pending);
            queueTakesMarks_ = queueTakesMarks_ || marked;
            // The mark is on the file: recovery then never marks an equal request in its place.
            if (marked && group_->followedUp(pending.unitInGroup) != 0) {
                request.result = StatusOpenError;
                status_ = StatusOpenError;
                allMarked = false;
                break;
            }
            if (!marked && code_.inErrorState()) {
                // Applied, its mark kept off the disk by a kit error: the next run's recovery
                // writes it from the log's evidence.
                request.result = StatusOpenError;
                status_ = StatusOpenError;
                allMarked = false;
                break;
            }
            if (!marked) {
                allMarked = false;
                if (state_.pendingMarks.add(queue, pending.recordNumber, pending.bytes) != 0) {
                    status_ = StatusOpenError;
                    break;
                }
                request.markPending = true;
            }
        }
        awaitingMarks_.clear();
        const int ended = code_.inErrorState() ? 0 : group_->end(allMarked);
        group_.reset();
        if (position > 0 && position <= store::d4recCount(queue))
            store::d4readRecord(queue, position);  // the scan goes on from there
        if (ended != 0 || code_.inErrorState()) {
            status_ = StatusOpenError;
            return false;
        }
        return status_ != StatusOpenError;
    }

    // The deletion mark of an applied request, on its own record while it still holds the
    // request (another program may have changed the queue since the request was read).
    // Logged as begun once the record is locked, just before the mark's write: a kill before
    // leaves the request known unmarked.
    bool markRequest(store::Data4* queue, const AwaitingMark& pending) {
        if (store::d4readRecord(queue, pending.recordNumber) != 0) return false;
        if (store::d4lock(queue, pending.recordNumber) != 0) return false;
        const std::span<const char> now = store::d4record(queue);
        if (!sameRequest(pending.bytes, std::string_view(now.data(), now.size())) ||
            now[0] == '*' || group_->followingUp(pending.unitInGroup) != 0) {
            store::d4unlock(queue);
            return false;
        }
        return writeDeletionMark(queue);  // under the lock it took
    }

    // A group that cannot be flushed: what it holds never reaches the files, and its requests
    // are not applied (they stay queued).
    void dropGroup() {
        for (const AwaitingMark& pending : awaitingMarks_) {
            report_.requests[pending.reportIndex].result = StatusOpenError;
            --report_.applied;
        }
        awaitingMarks_.clear();
        group_.reset();
        card_.reset();
        cardType_.reset();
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
    store::OpenTable card_;
    store::OpenTable cardType_;
    // Destroyed before the card tables: a group the pass did not end drops what it holds.
    std::unique_ptr<store::UndoGroup> group_;
    std::vector<AwaitingMark> awaitingMarks_;
    std::int64_t groupStart_ = 0;
    int status_ = StatusAwaiting;
    bool refusedUnitLeft_ = false;
    bool queueTakesMarks_ = false;  // a mark check or a mark of this pass went through
};

}  // namespace

GroupBounds& groupBounds() {
    static GroupBounds bounds;
    return bounds;
}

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
