// File calls of the poll cycle on this system, for comparing the Windows build under Wine with
// the Linux benchmarks (bench_idle, bench_drain): calls through platform::File per idle pass
// and per applied request, on a copy of the small fixture set with its card_no tag.
// A measurement, not a test: it prints its figures and fails only when it cannot measure.
#include <cstdio>

#include "platform/os/file.h"
#include "processing/command_processor.h"
#include "processing/poll_cycle.h"
#include "processing_support.h"
#include "test_support.h"

int main() {
    testing_support::TempDir dir;
    if (!testing_support::copyFixtureSet("small", dir.path())) {
        std::printf("the shared fixtures are missing: %s\n",
                    testing_support::sharedDir().string().c_str());
        return 1;
    }
    const std::filesystem::path queue = dir.path() / "cardquil.dbf";
    processing_testing::emptyQueue(queue);
    const std::string dataPath = dir.path().string() + "\\";
    testing_support::Context ctx{4, 1};
    processing_testing::FixedHost host{processing_testing::day(2001, 5, 15)};
    processing::PollState state;
    processing::PassReport report;
    const auto pass = [&] {
        return processing::runPollPass(ctx.code, dataPath, state, host, processing::processCommand,
                                       &report);
    };
    pass();  // the run's first pass packs the queue

    constexpr int kIdlePasses = 50;
    std::uint64_t before = platform::ioCounters().total();
    for (int i = 0; i < kIdlePasses; ++i) pass();
    const double idle = static_cast<double>(platform::ioCounters().total() - before) / kIdlePasses;

    constexpr int kRequests = 50;
    std::vector<processing_testing::Fields> requests;
    for (int i = 0; i < kRequests; ++i)
        requests.push_back(
            {{"COMMAND", "I"}, {"CARD_NO", "1014"}, {"DESC", "debit_left"}, {"ADD_VALUE", "1"}});
    processing_testing::appendRequests(queue, requests);
    before = platform::ioCounters().total();
    int applied = 0;
    for (int guard = 0; guard < 10 && applied < kRequests; ++guard) {
        pass();
        applied += report.applied;
    }
    if (applied != kRequests) {
        std::printf("applied %d of %d requests\n", applied, kRequests);
        return 1;
    }
    const double perRequest =
        static_cast<double>(platform::ioCounters().total() - before) / kRequests;
    std::printf("file calls per idle pass: %.1f\n", idle);
    std::printf("file calls per applied request (one tag): %.1f\n", perRequest);
    return 0;
}
