// The idle pass of the poll cycle: nothing new in the queue, so the pass opens the queue table,
// reads its record count and closes it again. It runs every two seconds for years, so its
// system calls and heap allocations are counted exactly, not only timed.
//
// IdlePass is the whole pass as the utility runs it (runPollPass after the run's pack);
// OpenCountClose is the three kit calls the pass reduces to.
#include <benchmark/benchmark.h>
#include <algorithm>

#include <filesystem>

#include "bench_support.h"
#include "platform/os/file.h"
#include "processing/command_processor.h"
#include "processing/poll_cycle.h"
#include "store/kit.h"

namespace {

// The utility's host without a window: the real clock, no display and no timer.
class QuietHost : public processing::SystemClockHost {
  public:
    void showStatus(int) override {}
    void setTimerEnabled(bool) override {}
};

void setUp(store::Code4& code) {
    store::code4init(code);
    code.openErrorReport = false;
    code.lockTries = 4;
}

// One idle pass after the run's first; `dataPath` names the folder as the setting does.
void runIdlePasses(benchmark::State& state, const std::string& dataPath, int queueRecords) {
    store::Code4 code;
    setUp(code);
    processing::PollState poll;
    poll.packDone = true;  // the run's first pass has packed already
    poll.lastRecNo = queueRecords;
    QuietHost host;
    processing::PassReport report;
    // The first pass of a run may set things up; the target is about every pass after it.
    processing::runPollPass(code, dataPath, poll, host, processing::processCommand, &report);

    bench::SyscallCounter syscalls;
    const std::uint64_t calls0 = syscalls.count();
    const std::uint64_t files0 = platform::ioCounters().total();
    const std::uint64_t syncs0 = platform::ioCounters().syncs;
    const std::uint64_t allocations0 = bench::allocationCount();
    for (auto _ : state) {
        processing::runPollPass(code, dataPath, poll, host, processing::processCommand, &report);
    }
    state.counters["syncs_per_pass"] = static_cast<double>(platform::ioCounters().syncs - syncs0) /
                                       static_cast<double>(state.iterations());
    const double passes = static_cast<double>(state.iterations());
    const double calls = static_cast<double>(syscalls.since(calls0));
    state.counters["allocations_per_pass"] =
        static_cast<double>(bench::allocationCount() - allocations0) / passes;
    state.counters["file_calls_per_pass"] =
        static_cast<double>(platform::ioCounters().total() - files0) / passes;
    if (syscalls.available()) state.counters["syscalls_per_pass"] = calls / passes;
    if (report.status != processing::StatusAwaiting || report.scanned)
        state.SkipWithError("the idle pass did something");
}

// The data folder named by its full path.
void IdlePass(benchmark::State& state) {
    const int records = static_cast<int>(state.range(0));
    bench::ScratchDir dir("idle");
    bench::writeQueue(dir.path(), bench::requestMix(records, 1000, 7));
    runIdlePasses(state, dir.path().string() + "/", records);
}
BENCHMARK(IdlePass)->ArgName("queue")->Arg(0)->Arg(1000)->Arg(100000)->Unit(
    benchmark::kMicrosecond);

// The data folder named as the default setting names it: "c:kmdata\", a Windows name relative
// to the working directory.
void IdlePassRelativeFolder(benchmark::State& state) {
    const int records = static_cast<int>(state.range(0));
    bench::ScratchDir dir("idle");
    bench::writeQueue(dir.path(), bench::requestMix(records, 1000, 7));
    // Named from the working directory the process started in: the program looks that up once
    // and never changes it, so the benchmark does not either.
    const std::filesystem::path relative =
        std::filesystem::relative(dir.path(), std::filesystem::current_path());
    std::string name = relative.string();
    std::replace(name.begin(), name.end(), '/', '\\');
    runIdlePasses(state, "c:" + name + "\\", records);
}
BENCHMARK(IdlePassRelativeFolder)->ArgName("queue")->Arg(1000)->Unit(benchmark::kMicrosecond);

void OpenCountClose(benchmark::State& state) {
    bench::ScratchDir dir("idle");
    bench::writeQueue(dir.path(), bench::requestMix(static_cast<int>(state.range(0)), 1000, 7));
    const std::string name = bench::tableName(dir.path(), "cardquil");
    store::Code4 code;
    setUp(code);
    long count = 0;
    bench::SyscallCounter syscalls;
    const std::uint64_t calls0 = syscalls.count();
    const std::uint64_t files0 = platform::ioCounters().total();
    for (auto _ : state) {
        store::Data4* queue = store::d4open(code, name);
        count = store::d4recCount(queue);
        store::d4close(queue);
    }
    benchmark::DoNotOptimize(count);
    const double passes = static_cast<double>(state.iterations());
    state.counters["file_calls_per_pass"] =
        static_cast<double>(platform::ioCounters().total() - files0) / passes;
    if (syscalls.available())
        state.counters["syscalls_per_pass"] = static_cast<double>(syscalls.since(calls0)) / passes;
}
BENCHMARK(OpenCountClose)
    ->ArgName("queue")
    ->Arg(0)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
