// The poll pass over real queue files: which requests are handed over, the watermark, the
// once-per-run pack, open failures, the status shown, and the exactly-once deletion marks.
// The command processor is replaced by a scripted one, so no card index is needed.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "processing/poll_cycle.h"
#include "processing/queue_ledger.h"
#include "processing_support.h"
#include "store/kit/data4.h"

using namespace processing;
using processing_testing::day;
using processing_testing::Fields;
using processing_testing::FixedHost;
using testing_support::Context;
using testing_support::TempDir;

namespace {

class PollCycle : public ::testing::Test {
  protected:
    void SetUp() override {
        queue = processing_testing::makeQueue(dir.path());
        testing_support::makeTable(dir.path(), "card", {{"CARD_NO", 'N', 10}});
        testing_support::makeTable(dir.path(), "cardtype", {{"CARD_TYPE", 'N', 4}});
        dataPath = dir.path().string() + "/";
        state.packDone = true;  // the once-per-run pack has tests of its own
    }

    // Appends a request for card `cardNo`; the processor's answer for it is results[cardNo].
    void request(const std::string& cardNo, const std::string& command = "A",
                 const std::string& start = "", bool deleted = false) {
        processing_testing::appendRequest(queue, {{"COMMAND", command},
                                                  {"CARD_NO", cardNo},
                                                  {"STRT_DATE", start},
                                                  {"_deleted", deleted ? "*" : " "}});
    }

    int pass() { return runPollPass(ctx.code, dataPath, state, host, processor, &report); }

    // Another process takes the lock of queue record n while its request is applied.
    void lockWhileApplied(long n, std::unique_ptr<processing_testing::OtherProcessLock>& holder) {
        const std::uint64_t offset =
            processing_testing::recordLockOffset(queue, static_cast<std::uint32_t>(n));
        duringProcessing = [this, n, offset, &holder](store::Data4* q) {
            if (store::d4recNo(q) == n && !holder)
                holder = std::make_unique<processing_testing::OtherProcessLock>(queue, offset, 1);
        };
    }

    bool markedDeleted(long recordNumber) {
        return processing_testing::readRecord(queue, recordNumber)["_deleted"] == "*";
    }

    TempDir dir;
    std::filesystem::path queue;
    std::string dataPath;
    Context ctx;
    FixedHost host{day(2001, 5, 15)};
    PollState state;
    PassReport report;

    std::map<std::string, int> results;  // by card number text; 0 when absent
    std::vector<long> handed;            // queue record numbers handed over, in order
    std::function<void(store::Data4* queue)> duringProcessing;
    CommandProcessor processor = [this](store::Data4* card, store::Data4* cardType, store::Data4* q,
                                        CycleHost&) -> int {
        EXPECT_TRUE(card && cardType);
        handed.push_back(store::d4recNo(q));
        if (duringProcessing) duringProcessing(q);
        std::string cardNo = store::f4str(store::d4field(q, "card_no"));
        cardNo.erase(0, cardNo.find_first_not_of(' '));
        return results.count(cardNo) ? results[cardNo] : 0;
    };
};

TEST_F(PollCycle, EmptyQueueShowsAwaitingAndPacksOnTheFirstPass) {
    state = PollState{};
    // The data folder as the installation writes it.
    std::string windowsPath = "C:" + dir.path().string() + "\\";
    std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
    EXPECT_EQ(runPollPass(ctx.code, windowsPath, state, host, processor, &report), StatusAwaiting);
    EXPECT_EQ(host.shown, std::vector<int>{StatusAwaiting});
    EXPECT_EQ(host.timer, (std::vector<bool>{false, true}));
    EXPECT_TRUE(report.packed);
    EXPECT_TRUE(state.packDone);
    EXPECT_EQ(state.lastRecNo, 0);
    EXPECT_TRUE(handed.empty());
    EXPECT_TRUE(ctx.code.tables().empty());
}

TEST_F(PollCycle, RequestsAreDueFromTheirStartDayAndDeletedOnesArePassedOver) {
    struct Case {
        const char* start;
        bool deleted;
        bool handedOver;
    };
    const Case cases[] = {
        {"", false, true},         {"20010515", false, true}, {"20010516", false, false},
        {"20010514", false, true}, {"2001AB15", false, true}, {"20010230", false, true},
        {"20010401", true, false}, {"        ", false, true},
    };
    std::vector<long> expected;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        request(std::to_string(i + 1), "A", cases[i].start, cases[i].deleted);
        if (cases[i].handedOver) expected.push_back(static_cast<long>(i + 1));
    }
    EXPECT_EQ(pass(), StatusProcessing);
    EXPECT_EQ(handed, expected);
    EXPECT_EQ(state.lastRecNo, static_cast<std::int32_t>(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(markedDeleted(static_cast<long>(i + 1)), cases[i].handedOver || cases[i].deleted)
            << "record " << i + 1;
}

TEST_F(PollCycle, WatermarkDecidesWhenTheQueueIsScannedAgain) {
    request("1");
    request("2");  // fails
    request("3", "A", "20010516");
    results["2"] = StatusCardTypeError;

    EXPECT_EQ(pass(), StatusCardTypeError);
    EXPECT_EQ(handed, (std::vector<long>{1, 2}));
    EXPECT_EQ(state.lastRecNo, 3);
    EXPECT_TRUE(markedDeleted(1));
    EXPECT_FALSE(markedDeleted(2));

    // Nothing appended: no scan, even on the day the third request falls due.
    handed.clear();
    host.today = day(2001, 5, 16);
    EXPECT_EQ(pass(), StatusAwaiting);
    EXPECT_FALSE(report.scanned);
    EXPECT_TRUE(handed.empty());

    // A new request makes the next pass walk the whole queue again.
    request("4");
    results["2"] = 0;
    EXPECT_EQ(pass(), StatusProcessing);
    EXPECT_EQ(handed, (std::vector<long>{2, 3, 4}));
    EXPECT_EQ(state.lastRecNo, 4);

    // Another program packs the queue: the count falls below the watermark, which follows it.
    {
        Context other;
        store::OpenTable q(store::d4open(other.code, queue.string()));
        store::d4pack(q.get());
    }
    handed.clear();
    EXPECT_EQ(pass(), StatusAwaiting);
    EXPECT_EQ(state.lastRecNo, 0);
    request("5");
    EXPECT_EQ(pass(), StatusProcessing);
    EXPECT_EQ(handed, std::vector<long>{1});
}

TEST_F(PollCycle, DueBlankCommandEndsTheScanUntilItIsFilledIn) {
    request("1");
    request("2", " ", "20010516");  // not due: passed over, blank or not
    request("3", "A", "", /*deleted=*/true);
    request("4", " ");
    request("5");
    EXPECT_EQ(pass(), StatusProcessing);
    EXPECT_EQ(handed, std::vector<long>{1});
    EXPECT_EQ(state.lastRecNo, 3);
    EXPECT_FALSE(markedDeleted(5));

    handed.clear();
    EXPECT_EQ(pass(), StatusAwaiting);  // scans again from record 1 and stops at 4 again
    EXPECT_TRUE(report.scanned);
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(state.lastRecNo, 3);
}

TEST_F(PollCycle, StatusIsSetByTheLastHandOver) {
    struct Case {
        std::vector<int> results;
        std::vector<int> shown;
    };
    const Case cases[] = {
        {{0, StatusCardTypeError}, {1, 1, StatusCardTypeError}},
        {{StatusLockError, 0}, {1, 1, StatusProcessing}},
        {{StatusLockError}, {1, StatusLockError}},
        {{0, 0}, {1, 1, StatusProcessing}},
    };
    for (const Case& c : cases) {
        TempDir caseDir;
        queue = processing_testing::makeQueue(caseDir.path());
        testing_support::makeTable(caseDir.path(), "card", {{"CARD_NO", 'N', 10}});
        testing_support::makeTable(caseDir.path(), "cardtype", {{"CARD_TYPE", 'N', 4}});
        dataPath = caseDir.path().string() + "/";
        state = PollState{};
        state.packDone = true;
        host.shown.clear();
        for (std::size_t i = 0; i < c.results.size(); ++i) {
            request(std::to_string(i + 1));
            results[std::to_string(i + 1)] = c.results[i];
        }
        const int status = pass();
        EXPECT_EQ(host.shown, c.shown);
        EXPECT_EQ(status, c.shown.back());
        for (std::size_t i = 0; i < c.results.size(); ++i)
            EXPECT_EQ(markedDeleted(static_cast<long>(i + 1)), c.results[i] == 0);
    }
}

TEST_F(PollCycle, TableThatCannotBeOpenedLosesNoRequest) {
    struct Case {
        const char* missing;
    };
    for (const Case c : {Case{"card.dbf"}, Case{"cardtype.dbf"}, Case{"cardquil.dbf"}}) {
        TempDir caseDir;
        for (const char* name : {"cardquil.dbf", "card.dbf", "cardtype.dbf"})
            std::filesystem::copy_file(dir.path() / name, caseDir.path() / name);
        queue = caseDir.path() / "cardquil.dbf";
        request("1");
        std::filesystem::remove(caseDir.path() / c.missing);
        dataPath = caseDir.path().string() + "/";
        state = PollState{};
        state.lastRecNo = -3;
        handed.clear();

        EXPECT_EQ(pass(), StatusOpenError) << c.missing;
        EXPECT_TRUE(handed.empty());
        EXPECT_TRUE(ctx.code.tables().empty());
        EXPECT_EQ(host.timer.back(), true);
        if (std::string(c.missing) == "cardquil.dbf") {
            EXPECT_EQ(state.lastRecNo, -3);
            EXPECT_FALSE(state.packDone);
        } else {
            EXPECT_FALSE(markedDeleted(1)) << c.missing;
            EXPECT_EQ(processing_testing::recordCount(queue), 1);
            EXPECT_TRUE(state.packDone);  // the pack gate still ran
        }
    }
    EXPECT_TRUE(ctx.boxes.empty());
}

TEST_F(PollCycle, QueueIsPackedOncePerRunByTheFirstPassThatOpensIt) {
    state = PollState{};
    std::filesystem::rename(queue, dir.path() / "hidden.dbf");
    EXPECT_EQ(pass(), StatusOpenError);
    EXPECT_FALSE(state.packDone);
    std::filesystem::rename(dir.path() / "hidden.dbf", queue);

    request("1", "A", "", /*deleted=*/true);  // marked by another program
    request("2");
    request("3", "A", "20010601");
    EXPECT_EQ(pass(), StatusProcessing);
    EXPECT_TRUE(report.packed);
    EXPECT_EQ(processing_testing::recordCount(queue), 1);  // only the request not yet due
    EXPECT_EQ(processing_testing::readRecord(queue, 1)["CARD_NO"], "3");
    EXPECT_EQ(state.lastRecNo, 0);

    handed.clear();
    request("4");
    EXPECT_EQ(pass(), StatusProcessing);
    EXPECT_FALSE(report.packed);
    EXPECT_EQ(handed, std::vector<long>{2});
    EXPECT_EQ(processing_testing::recordCount(queue), 2);
}

TEST_F(PollCycle, QueueWithoutCommandFieldIsAKitErrorAndEveryTableIsClosed) {
    TempDir other;
    const auto bare = testing_support::makeTable(other.path(), "cardquil",
                                                 {{"STRT_DATE", 'D', 8}, {"CARD_NO", 'N', 10}});
    processing_testing::appendRequest(bare, {{"CARD_NO", "1"}});
    dataPath = other.path().string() + "/";
    EXPECT_EQ(pass(), StatusOpenError);
    ASSERT_EQ(ctx.boxes.size(), 1u);
    EXPECT_NE(ctx.boxes[0].find("Unrecognized Field Name"), std::string::npos);
    EXPECT_TRUE(handed.empty());
    EXPECT_TRUE(ctx.code.tables().empty());
    EXPECT_EQ(host.timer, (std::vector<bool>{false, true}));
}

TEST_F(PollCycle, ExceptionInsideAPassClosesEverythingAndKeepsTheRequest) {
    request("1");
    duringProcessing = [](store::Data4*) { throw std::runtime_error("display gone"); };
    EXPECT_EQ(pass(), StatusProcessing);
    EXPECT_EQ(report.exception, "display gone");
    EXPECT_TRUE(ctx.code.tables().empty());
    EXPECT_EQ(host.timer, (std::vector<bool>{false, true}));
    EXPECT_EQ(host.shown.back(), StatusProcessing);
    EXPECT_FALSE(markedDeleted(1));

    duringProcessing = nullptr;
    request("2");
    EXPECT_EQ(pass(), StatusProcessing);
    EXPECT_TRUE(markedDeleted(1));
}

TEST_F(PollCycle, KitErrorWhileApplyingKeepsTheRequest) {
    request("1");
    duringProcessing = [this](store::Data4* q) {
        ctx.code.reportError(store::e4::read, 1, "test", {q->path().string()});
    };
    EXPECT_EQ(pass(), StatusOpenError);
    EXPECT_EQ(report.applied, 0);
    EXPECT_FALSE(markedDeleted(1));
    EXPECT_TRUE(ctx.code.tables().empty());
}

// Another program keeps the applied request's queue record locked while its mark is due.
TEST_F(PollCycle, RequestWhoseMarkCannotBeWrittenIsAppliedExactlyOnce) {
    state = PollState{};
    request("1");
    std::unique_ptr<processing_testing::OtherProcessLock> holder;
    lockWhileApplied(1, holder);

    EXPECT_EQ(pass(), StatusProcessing);
    ASSERT_TRUE(holder && holder->held());
    ASSERT_EQ(report.requests.size(), 1u);
    EXPECT_TRUE(report.requests[0].markPending);
    EXPECT_FALSE(markedDeleted(1));
    EXPECT_FALSE(state.packDone);  // a pack would renumber the pending request

    // A new request forces a scan of the whole queue; the pending one is not handed over.
    request("2");
    EXPECT_EQ(pass(), StatusProcessing);
    EXPECT_EQ(handed, (std::vector<long>{1, 2}));
    EXPECT_FALSE(markedDeleted(1));
    EXPECT_TRUE(markedDeleted(2));

    holder->release();
    EXPECT_EQ(pass(), StatusAwaiting);
    EXPECT_TRUE(state.pendingMarks.empty());
    EXPECT_TRUE(state.packDone);
    EXPECT_EQ(processing_testing::recordCount(queue), 0);  // both marked, then packed
    EXPECT_EQ(handed, (std::vector<long>{1, 2}));
}

// A pending request changed by its program before the mark could be written is a new request.
TEST_F(PollCycle, PendingRequestChangedMeanwhileIsForgottenAndHandedOverAgain) {
    request("1");
    const std::uint64_t record1 = processing_testing::recordLockOffset(queue, 1);
    std::unique_ptr<processing_testing::OtherProcessLock> holder;
    duringProcessing = [&](store::Data4*) {
        if (!holder)
            holder = std::make_unique<processing_testing::OtherProcessLock>(queue, record1, 1);
    };
    EXPECT_EQ(pass(), StatusProcessing);
    ASSERT_EQ(state.pendingMarks.size(), 1u);
    holder->release();
    {
        Context other;
        store::OpenTable q(store::d4open(other.code, queue.string()));
        ASSERT_EQ(store::d4top(q.get()), 0);
        store::f4assign(store::d4field(q.get(), "card_no"), "         7");
    }
    request("2");
    EXPECT_EQ(pass(), StatusProcessing);
    EXPECT_TRUE(state.pendingMarks.empty());
    EXPECT_EQ(handed, (std::vector<long>{1, 1, 2}));
}

}  // namespace

namespace {

// A driver that stops the pass after two requests and hears each one as it is dealt with.
TEST_F(PollCycle, AStopEndsTheScanBetweenRequestsAndTheNextPassGoesOn) {
    state.packDone = false;  // a stopped pass leaves the pack for later
    request("1");
    request("2");
    request("3", "A", "20991231");  // not due
    request("4");
    results["2"] = StatusCardTypeError;
    std::vector<long> heard;
    PassEvents events;
    events.requestDone = [&](const PassReport::Request& r) {
        heard.push_back(r.recordNumber);
        EXPECT_EQ(r.recordNumber, handed.back()) << "heard only once it was dealt with";
    };
    events.stopRequested = [&] { return handed.size() == 2; };
    runPollPass(ctx.code, dataPath, state, host, processor, &report, &events);
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(handed, (std::vector<long>{1, 2}));
    EXPECT_EQ(heard, handed);
    EXPECT_TRUE(markedDeleted(1));
    EXPECT_FALSE(markedDeleted(2));
    EXPECT_FALSE(report.packed);
    EXPECT_EQ(state.lastRecNo, 3);  // record 4 was not handed over: the next scan will
    // What the scan found left: the refused request, the one not due, the one not handed over.
    EXPECT_EQ(report.queued, 3);
    EXPECT_EQ(report.dueLeft, 2);
    EXPECT_EQ(report.oldestDueRecord, 2);

    events.stopRequested = [] { return false; };
    request("5");  // the count grows, so the next pass scans
    runPollPass(ctx.code, dataPath, state, host, processor, &report, &events);
    EXPECT_FALSE(report.stopped);
    EXPECT_EQ(handed, (std::vector<long>{1, 2, 2, 4, 5}));
    EXPECT_EQ(report.dueLeft, 1);
    EXPECT_EQ(report.oldestDueRecord, 2);
    EXPECT_TRUE(report.packed);  // the pass that was not stopped packs
    std::vector<std::string> left;
    for (const Fields& record : processing_testing::readAllRecords(queue))
        left.push_back(record.at("CARD_NO"));
    EXPECT_EQ(left, (std::vector<std::string>{"2", "3"}));
}

}  // namespace

namespace {

// A pending mark after another program packed the queue: byte-identical top-ups of one card on
// both sides of the applied request, which may now stand at its old number. The mark goes on
// its record only where the ledger's evidence shows that record to be the one applied; else the
// first live equal request is set aside for an operator. Every case ends with each request
// handed over once, once the operator has said the set-aside one was applied.
struct PackCase {
    const char* name;
    bool deleteFirst;  // the other program also deletes the (not due) first request
    bool pack;
    int appendsAfter;  // equal requests it appends after the pack
    bool setAside;     // what the next pass must do
};

class PendingMarkAfterPack : public PollCycle, public ::testing::WithParamInterface<PackCase> {};

TEST_P(PendingMarkAfterPack, MarksOnlyTheRecordShownAppliedAndSetsAsideOtherwise) {
    const PackCase c = GetParam();
    state = PollState{};
    state.packDone = true;
    request("9", "A", "20991231");  // not due: stays live before the others
    for (int i = 0; i < 5; ++i) request("1");
    std::unique_ptr<processing_testing::OtherProcessLock> holder;
    lockWhileApplied(4, holder);
    EXPECT_EQ(pass(), StatusProcessing);
    ASSERT_TRUE(holder && holder->held());
    ASSERT_EQ(state.pendingMarks.size(), 1u);
    EXPECT_EQ(handed, (std::vector<long>{2, 3, 4}));  // 5 and 6 wait for the pending mark
    holder->release();
    duringProcessing = nullptr;

    {
        // Another program: deletes, packs under the whole-table lock, appends.
        Context other;
        store::OpenTable q(store::d4open(other.code, queue.string()));
        ASSERT_TRUE(q);
        if (c.deleteFirst) {
            ASSERT_EQ(store::d4readRecord(q.get(), 1), 0);
            store::d4delete(q.get());
        }
        if (c.pack) {
            ASSERT_EQ(store::d4pack(q.get()), 0);
        }
    }
    for (int i = 0; i < c.appendsAfter; ++i) request("1");
    const int requests = 5 + c.appendsAfter;

    pass();
    EXPECT_EQ(state.pendingMarks.size(), 0u);
    ASSERT_EQ(state.pendingMarks.setAside(), c.setAside ? 1u : 0u);
    if (c.setAside) {
        EXPECT_EQ(report.setAside, 1u);
        EXPECT_EQ(handed.size(), 3u) << "the card's requests wait for the operator";
        // The operator says it was applied (as cardq resolve does): the first live record up
        // to its number that holds it is marked, and the ledger forgets it.
        Context op;
        store::OpenTable q(store::d4open(op.code, queue.string()));
        ASSERT_TRUE(q);
        std::vector<processing::LedgerItem> items;
        ASSERT_EQ(processing::loadLedger(*q.get(), &items), 0);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].state, processing::LedgerState::SetAside);
        EXPECT_EQ(items[0].recordNumber, c.deleteFirst ? 1u : 2u);
        ASSERT_EQ(store::d4readRecord(q.get(), items[0].recordNumber), 0);
        ASSERT_TRUE(processing::writeDeletionMark(q.get()));
        ASSERT_EQ(processing::forgetInLedger(*q.get(), items[0].recordNumber, items[0].record), 0);
        q.reset();
        pass();
    }
    pass();
    EXPECT_TRUE(state.pendingMarks.empty());
    EXPECT_EQ(handed.size(), static_cast<std::size_t>(requests));
    long liveOfCard1 = 0;
    for (const Fields& record : processing_testing::readAllRecords(queue))
        liveOfCard1 += record.at("CARD_NO") == "1" && record.at("_deleted") != "*";
    EXPECT_EQ(liveOfCard1, 0) << "every request handed over once, none left";
}

INSTANTIATE_TEST_SUITE_P(EqualRequests, PendingMarkAfterPack,
                         ::testing::Values(PackCase{"NoPack", false, false, 0, false},
                                           PackCase{"NoPackThenAppends", false, false, 2, false},
                                           PackCase{"Pack", false, true, 0, true},
                                           PackCase{"PackThenAppendsRestoringTheCount", false, true,
                                                    2, true},
                                           PackCase{"DeleteEarlierAndPack", true, true, 0, true},
                                           PackCase{"DeleteEarlierPackAndAppendsRestoringTheCount",
                                                    true, true, 3, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
