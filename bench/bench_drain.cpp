// Applying queued requests: one poll pass over a queue of requests against card tables of
// 1,000, 100,000 and 1,000,000 cards, with the one "card_no" tag and with the eight tags of the
// fixtures (and a pass of top-ups only, for the syncs of the commonest request). Times only the
// pass (manual time), and counts per handed-over request the system calls (all of them), the calls
// through platform::File by kind, and the heap allocations.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_support.h"
#include "platform/os/file.h"
#include "platform/os/file_hooks.h"
#include "processing/command_processor.h"
#include "processing/poll_cycle.h"
#include "store/kit/kit.h"

namespace {

constexpr int kRequestsPerPass = 200;

class QuietHost : public processing::SystemClockHost {
  public:
    void showStatus(int) override {}
    void setTimerEnabled(bool) override {}
};

platform::IoCounters operator-(const platform::IoCounters& a, const platform::IoCounters& b) {
    platform::IoCounters d;
    d.opens = a.opens - b.opens;
    d.closes = a.closes - b.closes;
    d.reads = a.reads - b.reads;
    d.writes = a.writes - b.writes;
    d.locks = a.locks - b.locks;
    d.unlocks = a.unlocks - b.unlocks;
    d.stats = a.stats - b.stats;
    d.truncates = a.truncates - b.truncates;
    d.syncs = a.syncs - b.syncs;
    return d;
}

void addTo(platform::IoCounters& sum, const platform::IoCounters& d) {
    sum.opens += d.opens;
    sum.closes += d.closes;
    sum.reads += d.reads;
    sum.writes += d.writes;
    sum.locks += d.locks;
    sum.unlocks += d.unlocks;
    sum.stats += d.stats;
    sum.truncates += d.truncates;
    sum.syncs += d.syncs;
}

// The requests of one pass: the usual mix, or (top-ups) increments of existing cards' balances
// only, the commonest request, whose syncs are the unit's own and the pass's.
std::vector<bench::Request> requestsOf(bool topUps, long cards, unsigned seed) {
    if (!topUps) return bench::requestMix(kRequestsPerPass, cards, seed);
    std::vector<bench::Request> requests(kRequestsPerPass);
    for (int i = 0; i < kRequestsPerPass; ++i) {
        requests[static_cast<std::size_t>(i)].command = 'I';
        requests[static_cast<std::size_t>(i)].cardNo =
            bench::cardNumber(1 + (static_cast<long>(seed) * 7919 + i * 104729L) % cards, cards);
        requests[static_cast<std::size_t>(i)].desc = "debit_left";
        requests[static_cast<std::size_t>(i)].addValue = "5";
    }
    return requests;
}

void DrainRequests(benchmark::State& state, bool topUps) {
    const int cards = static_cast<int>(state.range(0));
    const bench::TagSet tags =
        state.range(1) == 8 ? bench::TagSet::Fixture : bench::TagSet::CardNumber;
    bench::ScratchDir dir("drain");
    bench::copyFolder(bench::templateFolder(cards, tags), dir.path());
    const std::string dataPath = dir.path().string() + "/";

    store::Code4 code;
    store::code4init(code);
    code.openErrorReport = false;
    code.lockTries = 4;
    QuietHost host;
    processing::PassReport report;
    bench::SyscallCounter syscalls;

    std::uint64_t calls = 0, allocations = 0, handedOver = 0, applied = 0;
    platform::IoCounters files;
    unsigned seed = 1;
    for (auto _ : state) {
        bench::writeQueue(dir.path(), requestsOf(topUps, cards, seed++));
        processing::PollState poll;
        poll.packDone = true;  // the pack is measured on its own (bench_pack)
        const platform::IoCounters files0 = platform::ioCounters();
        const std::uint64_t allocations0 = bench::allocationCount();
        const std::uint64_t calls0 = syscalls.count();
        const auto start = std::chrono::steady_clock::now();
        processing::runPollPass(code, dataPath, poll, host, processing::processCommand, &report);
        const auto stop = std::chrono::steady_clock::now();
        calls += syscalls.since(calls0);
        allocations += bench::allocationCount() - allocations0;
        addTo(files, platform::ioCounters() - files0);
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        handedOver += static_cast<std::uint64_t>(report.handedOver);
        applied += static_cast<std::uint64_t>(report.applied);
        if (code.inErrorState()) {
            state.SkipWithError("the kit reported an error");
            break;
        }
    }
    const double requests = static_cast<double>(handedOver);
    state.SetItemsProcessed(static_cast<std::int64_t>(handedOver));
    state.counters["requests_per_pass"] = kRequestsPerPass;
    state.counters["applied_share"] = static_cast<double>(applied) / requests;
    if (syscalls.available()) state.counters["syscalls_per_request"] = calls / requests;
    state.counters["file_calls_per_request"] = static_cast<double>(files.total()) / requests;
    state.counters["opens_per_request"] = static_cast<double>(files.opens) / requests;
    state.counters["stats_per_request"] = static_cast<double>(files.stats) / requests;
    state.counters["reads_per_request"] = static_cast<double>(files.reads) / requests;
    state.counters["writes_per_request"] = static_cast<double>(files.writes) / requests;
    state.counters["locks_per_request"] =
        static_cast<double>(files.locks + files.unlocks) / requests;
    state.counters["closes_per_request"] = static_cast<double>(files.closes) / requests;
    state.counters["syncs_per_request"] = static_cast<double>(files.syncs) / requests;
    state.counters["syncs_per_applied"] =
        static_cast<double>(files.syncs) / static_cast<double>(applied);
    state.counters["allocations_per_request"] = static_cast<double>(allocations) / requests;
}
void Drain(benchmark::State& state) {
    DrainRequests(state, false);
}
BENCHMARK(Drain)
    ->ArgNames({"cards", "tags"})
    ->ArgsProduct({{1000, 100000, 1000000}, {1, 8}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// Top-ups of existing cards only ("I" on debit_left): the syncs of a unit that changes one card
// record, and the pass's own (the log's folder, the queue) spread over its requests.
void DrainTopUps(benchmark::State& state) {
    DrainRequests(state, true);
}
BENCHMARK(DrainTopUps)
    ->ArgNames({"cards", "tags"})
    ->ArgsProduct({{1000}, {1, 8}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The same drain with the syncs counted but not made: what forcing the commit points to the
// disk costs per request is the difference to Drain.
void DrainWithoutSyncs(benchmark::State& state) {
    platform::skipSyncsForMeasurement(true);
    Drain(state);
    platform::skipSyncsForMeasurement(false);
}
BENCHMARK(DrainWithoutSyncs)
    ->ArgNames({"cards", "tags"})
    ->ArgsProduct({{1000, 100000}, {1, 8}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
