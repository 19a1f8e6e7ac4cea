// Requests against card records that a second process keeps locked: the request waits in the
// queue with "Error Locking File...", nothing of it reaches the card files, and it is applied
// exactly once when the lock is gone.
#include <gtest/gtest.h>

#include "processing/command_processor.h"
#include "processing/poll_cycle.h"
#include "processing_support.h"
#include "store/kit/data4.h"

using namespace processing;
using processing_testing::day;
using processing_testing::Fields;
using processing_testing::FixedHost;
using processing_testing::OtherProcessLock;
using testing_support::Context;
using testing_support::TempDir;

namespace {

class LockContention : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing_support::copyFixtureSet("small", dir.path()))
            GTEST_SKIP() << "the shared fixtures are missing: " << testing_support::sharedDir();
        queue = dir.path() / "cardquil.dbf";
        card = dir.path() / "card.dbf";
        processing_testing::emptyQueue(queue);
        state.packDone = true;
    }

    int pass() {
        return runPollPass(ctx.code, dir.path().string() + "/", state, host, processCommand,
                           &report);
    }

    std::string cardFiles() {
        return testing_support::readFile(card) + testing_support::readFile(dir.path() / "card.cdx");
    }

    TempDir dir;
    std::filesystem::path queue, card;
    Context ctx{4, 1};
    FixedHost host{day(2001, 5, 15)};
    PollState state;
    PassReport report;
};

// Card 1014 is a live debit card of the fixture.
TEST_F(LockContention, LockedCardKeepsTheRequestUntilTheLockIsGone) {
    struct Case {
        Fields request;
        const char* field;
        std::function<std::string(const std::string&)> expected;  // from the value before
    };
    const auto plus = [](int n) {
        return [n](const std::string& v) { return std::to_string(std::stoi(v) + n); };
    };
    const Case cases[] = {
        {{{"COMMAND", "A"}, {"CARD_TYPE", "1"}, {"ADD_VALUE", "10"}}, "DEBIT_LEFT", plus(10)},
        {{{"COMMAND", "I"}, {"DESC", "debit_left"}, {"ADD_VALUE", "3"}}, "DEBIT_LEFT", plus(3)},
        {{{"COMMAND", "D"}}, "_deleted", [](const std::string&) { return std::string("*"); }},
    };
    for (const Case& c : cases) {
        const std::string command = c.request.at("COMMAND");
        const long n = processing_testing::findCard(card, 1014);
        ASSERT_GT(n, 0);
        const std::string before = processing_testing::readRecord(card, n).at(c.field);
        Fields request = c.request;
        request["CARD_NO"] = "1014";
        processing_testing::appendRequest(queue, request);
        const long requestNumber = processing_testing::recordCount(queue);

        OtherProcessLock holder(card, processing_testing::recordLockOffset(card, n), 1);
        ASSERT_TRUE(holder.held());
        const std::string files = cardFiles();
        EXPECT_EQ(pass(), StatusLockError) << command;
        EXPECT_EQ(host.shown.back(), StatusLockError);
        EXPECT_EQ(cardFiles(), files) << command;
        EXPECT_EQ(processing_testing::readRecord(queue, requestNumber)["_deleted"], " ");

        holder.release();
        processing_testing::appendRequest(queue, {{"COMMAND", "X"}});  // makes the next pass scan
        EXPECT_EQ(pass(), StatusProcessing) << command;
        EXPECT_EQ(pass(), StatusAwaiting) << command;
        EXPECT_EQ(processing_testing::readRecord(queue, requestNumber)["_deleted"], "*");
        EXPECT_EQ(processing_testing::readRecord(card, n).at(c.field), c.expected(before))
            << command;
    }
    EXPECT_TRUE(ctx.boxes.empty());
}

TEST_F(LockContention, NewCardThatCannotBeAppendedChangesNoRecord) {
    processing_testing::appendRequest(
        queue, {{"COMMAND", "A"}, {"CARD_NO", "8100"}, {"CARD_TYPE", "1"}, {"ADD_VALUE", "5"}});
    const std::string files = cardFiles();
    {
        OtherProcessLock appendLock(card, store::lockpos::kAppend, 1);
        ASSERT_TRUE(appendLock.held());
        EXPECT_EQ(pass(), StatusLockError);
        EXPECT_EQ(cardFiles(), files);
    }
    processing_testing::appendRequest(queue, {{"COMMAND", "X"}});
    EXPECT_EQ(pass(), StatusProcessing);
    EXPECT_EQ(processing_testing::readRecord(card, processing_testing::findCard(card, 8100))
                  .at("DEBIT_LEFT"),
              "5");
    Context checker;
    store::OpenTable t(store::d4open(checker.code, card.string()));
    EXPECT_EQ(store::d4check(t.get()), std::vector<std::string>{});
}

}  // namespace
