// Applying queued requests: one poll pass over a queue of requests against card tables of
// 1,000, 100,000 and 1,000,000 cards, with the one "card_no" tag and with the eight tags of the
// fixtures (and a pass of top-ups only, for the syncs of the commonest request). Times only the
// pass (manual time), and counts per handed-over request the system calls (all of them), the calls
// through platform::File by kind, and the heap allocations; per applied request the syncs and the
// file calls; and how long each card record stays locked (lock_trace.h). The same drain with the
// syncs counted but not made gives what the syncs cost. After the runs the program prints the
// commit figures side by side: with and without syncs, one tag and eight.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "lock_trace.h"
#include "platform/os/file.h"
#include "platform/os/file_hooks.h"
#include "processing/command_processor.h"
#include "processing/poll_cycle.h"
#include "store/kit.h"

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

// What a run measured, for the summary printed after the runs (every repetition).
struct CommitFigures {
    double syncsPerApplied = 0;
    double fileCallsPerApplied = 0;
    double microsecondsPerRequest = 0;
    bench::LockHolds holds;
};
std::map<std::string, std::vector<CommitFigures>>& figuresByRun() {
    static std::map<std::string, std::vector<CommitFigures>> runs;
    return runs;
}

void DrainRequests(benchmark::State& state, bool topUps, const char* runName) {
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
    double seconds = 0;
    bench::startLockTrace();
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
        const double passSeconds = std::chrono::duration<double>(stop - start).count();
        seconds += passSeconds;
        state.SetIterationTime(passSeconds);
        handedOver += static_cast<std::uint64_t>(report.handedOver);
        applied += static_cast<std::uint64_t>(report.applied);
        if (code.inErrorState()) {
            state.SkipWithError("the kit reported an error");
            break;
        }
    }
    const bench::LockHolds holds = bench::stopLockTrace();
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
    const double appliedRequests = static_cast<double>(applied);
    state.counters["file_calls_per_applied"] = static_cast<double>(files.total()) / appliedRequests;
    state.counters["us_per_request"] = seconds * 1e6 / requests;
    state.counters["card_lock_holds_per_request"] = static_cast<double>(holds.count) / requests;
    state.counters["card_lock_median_us"] = holds.medianUs;
    state.counters["card_lock_p99_us"] = holds.p99Us;
    state.counters["card_lock_max_us"] = holds.maxUs;
    state.counters["card_lock_over_20ms"] = static_cast<double>(holds.over20ms);

    CommitFigures figures;
    figures.syncsPerApplied = static_cast<double>(files.syncs) / appliedRequests;
    figures.fileCallsPerApplied = static_cast<double>(files.total()) / appliedRequests;
    figures.microsecondsPerRequest = seconds * 1e6 / requests;
    figures.holds = holds;
    figuresByRun()[std::string(runName) + "/cards:" + std::to_string(cards) +
                   "/tags:" + std::to_string(state.range(1))]
        .push_back(figures);
}
void Drain(benchmark::State& state) {
    DrainRequests(state, false, "Drain");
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
    DrainRequests(state, true, "DrainTopUps");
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
    DrainRequests(state, false, "DrainWithoutSyncs");
    platform::skipSyncsForMeasurement(false);
}
BENCHMARK(DrainWithoutSyncs)
    ->ArgNames({"cards", "tags"})
    ->ArgsProduct({{1000, 100000}, {1, 8}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The median of one figure over a run's repetitions.
template <typename Pick>
double median(const std::vector<CommitFigures>& runs, Pick pick) {
    std::vector<double> values;
    for (const CommitFigures& f : runs) values.push_back(pick(f));
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The figures a commit of the pass's requests is judged by, for each size measured both with
// and without syncs: medians of the repetitions.
void printCommitFigures() {
    const auto& runs = figuresByRun();
    bool header = false;
    for (const auto& [name, withSyncs] : runs) {
        if (name.rfind("Drain/", 0) != 0) continue;
        const std::string shape = name.substr(std::string("Drain/").size());
        const auto without = runs.find("DrainWithoutSyncs/" + shape);
        if (without == runs.end()) continue;
        if (!header) {
            std::printf(
                "\nCommit figures of a pass of %d requests (medians of the repetitions; times "
                "in microseconds; card lock: how long one card record stays locked)\n"
                "%-20s %8s %8s %10s %10s %6s %12s %12s %12s\n",
                kRequestsPerPass, "run", "syncs/ap", "calls/ap", "us/req", "us/req-ns", "ratio",
                "lock median", "lock p99", "lock max");
            header = true;
        }
        const double timed =
            median(withSyncs, [](const CommitFigures& f) { return f.microsecondsPerRequest; });
        const double untimed = median(
            without->second, [](const CommitFigures& f) { return f.microsecondsPerRequest; });
        std::printf("%-20s %8.2f %8.1f %10.1f %10.1f %6.1f %12.1f %12.1f %12.1f\n", shape.c_str(),
                    median(withSyncs, [](const CommitFigures& f) { return f.syncsPerApplied; }),
                    median(withSyncs, [](const CommitFigures& f) { return f.fileCallsPerApplied; }),
                    timed, untimed, untimed > 0 ? timed / untimed : 0,
                    median(withSyncs, [](const CommitFigures& f) { return f.holds.medianUs; }),
                    median(withSyncs, [](const CommitFigures& f) { return f.holds.p99Us; }),
                    median(withSyncs, [](const CommitFigures& f) { return f.holds.maxUs; }));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printCommitFigures();
    return 0;
}
