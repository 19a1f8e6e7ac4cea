// The idle pass (queue opened, its count read, nothing new, closed) runs every two seconds for
// years: after the run's first pass it must not touch the heap at all. This program links the
// counting allocation functions of the benchmarks (allocation_count.h), so it is a program of its
// own: the other test programs keep the standard ones.
#include <gtest/gtest.h>

#include <algorithm>

#include "allocation_count.h"
#include "processing/poll_cycle.h"
#include "processing_support.h"

namespace {

using namespace processing;
using processing_testing::day;
using testing_support::Context;
using testing_support::TempDir;

// A host that records nothing: the fixed host of the other tests grows vectors of what it shows.
class QuietHost : public CycleHost {
  public:
    void showStatus(int) override {}
    void setTimerEnabled(bool) override {}
    long todayDayNumber() override { return day(2001, 5, 15); }
    int localHour() override { return 12; }
};

// The data folder is named in each of the ways a setting names it. The relative name depends on
// the working directory, which the kit asks for once per process: that case comes first, and
// this test comes first in the program.
TEST(IdlePass, AllocatesNothingAfterTheRunsFirstPass) {
    struct Case {
        const char* label;
        enum class Name { Relative, Windows, Plain } name;
        int requestsFirst;  // handed over by the first pass
    };
    const Case cases[] = {
        {"relative Windows folder, requests applied first", Case::Name::Relative, 3},
        {"absolute Windows folder, empty queue", Case::Name::Windows, 0},
        {"plain folder, requests applied first", Case::Name::Plain, 2},
        {"plain folder, empty queue", Case::Name::Plain, 0},
    };
    // Before any table is opened: the folders of the cases lie in the temporary directory.
    const std::filesystem::path startDir = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const std::filesystem::path queue = processing_testing::makeQueue(dir.path());
        testing_support::makeTable(dir.path(), "card", {{"CARD_NO", 'N', 10}});
        testing_support::makeTable(dir.path(), "cardtype", {{"CARD_TYPE", 'N', 4}});
        for (int i = 0; i < c.requestsFirst; ++i)
            processing_testing::appendRequest(
                queue, {{"COMMAND", "A"}, {"CARD_NO", std::to_string(100 + i)}});

        std::string dataPath;
        switch (c.name) {
            case Case::Name::Relative:
                ASSERT_EQ(dir.path().parent_path(), std::filesystem::current_path());
                dataPath = "c:" + dir.path().filename().string() + "\\";
                break;
            case Case::Name::Windows:
                dataPath = "c:" + dir.path().string() + "\\";
                std::replace(dataPath.begin(), dataPath.end(), '/', '\\');
                break;
            case Case::Name::Plain:
                dataPath = dir.path().string() + "/";
                break;
        }

        Context ctx;
        QuietHost host;
        PollState state;
        state.packDone = true;  // the pack at the run's first pass has tests of its own
        PassReport report;
        int handed = 0;
        const CommandProcessor processor = [&](store::Data4*, store::Data4*, store::Data4*,
                                               CycleHost&) {
            ++handed;
            return 0;
        };

        const std::uint64_t beforeFirst = bench::allocationCount();
        runPollPass(ctx.code, dataPath, state, host, processor, &report);
        const std::uint64_t firstPass = bench::allocationCount() - beforeFirst;
        ASSERT_TRUE(report.exception.empty());
        ASSERT_EQ(report.applied, c.requestsFirst);

        const std::uint64_t before = bench::allocationCount();
        for (int pass = 0; pass < 20; ++pass)
            runPollPass(ctx.code, dataPath, state, host, processor, &report);
        const std::uint64_t idle = bench::allocationCount() - before;

        EXPECT_GT(firstPass, 0u);  // the counter sees the first pass setting up
        EXPECT_EQ(idle, 0u);
        // The passes were idle ones that opened the queue and found nothing new.
        EXPECT_EQ(report.status, StatusAwaiting);
        EXPECT_FALSE(report.scanned);
        EXPECT_TRUE(report.exception.empty());
        EXPECT_EQ(handed, c.requestsFirst);
        EXPECT_EQ(state.lastRecNo, c.requestsFirst);
        EXPECT_TRUE(ctx.code.tables().empty());
        EXPECT_EQ(ctx.code.errorCode(), 0);
    }
    std::filesystem::current_path(startDir);
}

// A request that arrives after idle passes is still seen: the passes keep nothing of the file.
TEST(IdlePass, ARequestAfterIdlePassesIsHandedOver) {
    TempDir dir;
    const std::filesystem::path queue = processing_testing::makeQueue(dir.path());
    testing_support::makeTable(dir.path(), "card", {{"CARD_NO", 'N', 10}});
    testing_support::makeTable(dir.path(), "cardtype", {{"CARD_TYPE", 'N', 4}});
    const std::string dataPath = dir.path().string() + "/";
    Context ctx;
    QuietHost host;
    PollState state;
    state.packDone = true;
    PassReport report;
    std::vector<long> handed;
    const CommandProcessor processor = [&](store::Data4*, store::Data4*, store::Data4* q,
                                           CycleHost&) {
        handed.push_back(store::d4recNo(q));
        return 0;
    };
    for (int pass = 0; pass < 3; ++pass)
        runPollPass(ctx.code, dataPath, state, host, processor, &report);
    EXPECT_TRUE(handed.empty());
    processing_testing::appendRequest(queue, {{"COMMAND", "A"}, {"CARD_NO", "7"}});
    runPollPass(ctx.code, dataPath, state, host, processor, &report);
    EXPECT_EQ(handed, std::vector<long>{1});
    EXPECT_EQ(processing_testing::readRecord(queue, 1)["_deleted"], "*");
    runPollPass(ctx.code, dataPath, state, host, processor, &report);
    EXPECT_EQ(handed, std::vector<long>{1});
}

}  // namespace
