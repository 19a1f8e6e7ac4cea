// Memory of the real `cardq serve` process against a data folder of 1,000,000 cards: resident
// size while idle (empty queue, a few passes) and its peak while the first pass drains 10,000
// requests. Read from /proc/<pid>/status (VmRSS, VmHWM) while the child runs: the child's
// rusage is no use here, since a spawned child's ru_maxrss also covers the parent's memory it
// shared until exec.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "bench_support.h"
#include "store/format/dbf_header.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCards = 1000000;
constexpr int kDrainRequests = 10000;

// A `cardq serve DIR` child, its output thrown away; stopped with SIGTERM on destruction.
class ServeProcess {
  public:
    explicit ServeProcess(const fs::path& folder) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const std::string dir = folder.string();
        char* argv[] = {const_cast<char*>(CQ_CARDQ_PATH), const_cast<char*>("serve"),
                        const_cast<char*>(dir.c_str()), nullptr};
        if (posix_spawn(&pid_, CQ_CARDQ_PATH, &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ServeProcess() { stop(); }
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    bool running() const { return pid_ > 0; }
    // A "VmRSS" or "VmHWM" line of the child's status, in KiB; -1 when it cannot be read.
    long statusKiB(const char* key) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key) + 1));
        }
        return -1;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

long queueCount(const fs::path& folder) {
    std::ifstream in(folder / "cardquil.dbf", std::ios::binary);
    char header[8] = {};
    if (!in.read(header, sizeof header)) return -1;
    return static_cast<long>(store::readLe32(header + store::kRecordCountOffset));
}

void ServeIdle(benchmark::State& state) {
    bench::ScratchDir dir("serve-idle");
    bench::copyFolder(bench::templateFolder(kCards, bench::TagSet::CardNumber), dir.path());
    for (auto _ : state) {
        ServeProcess serve(dir.path());
        if (!serve.running()) {
            state.SkipWithError("cannot start cardq serve");
            return;
        }
        // Three passes: the first (which packs the empty queue) and two idle ones.
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));
        state.counters["rss_kib"] = static_cast<double>(serve.statusKiB("VmRSS:"));
        state.counters["peak_rss_kib"] = static_cast<double>(serve.statusKiB("VmHWM:"));
        serve.stop();
        state.SetIterationTime(4.5);
    }
}
BENCHMARK(ServeIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void ServeDraining(benchmark::State& state) {
    const bench::TagSet tags =
        state.range(0) == 8 ? bench::TagSet::Fixture : bench::TagSet::CardNumber;
    bench::ScratchDir dir("serve-drain");
    bench::copyFolder(bench::templateFolder(kCards, tags), dir.path());
    for (auto _ : state) {
        bench::writeQueue(dir.path(), bench::requestMix(kDrainRequests, kCards, 21));
        const auto start = Clock::now();
        ServeProcess serve(dir.path());
        if (!serve.running()) {
            state.SkipWithError("cannot start cardq serve");
            return;
        }
        // The first pass applies every due request and then packs the queue, which lowers its
        // record count: that is the end of the drain.
        long peak = -1;
        while (queueCount(dir.path()) == kDrainRequests) {
            peak = std::max(peak, serve.statusKiB("VmHWM:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (Clock::now() - start > std::chrono::minutes(10)) break;
        }
        const auto stop = Clock::now();
        peak = std::max(peak, serve.statusKiB("VmHWM:"));
        state.counters["peak_rss_kib"] = static_cast<double>(peak);
        serve.stop();
        const double seconds = std::chrono::duration<double>(stop - start).count();
        state.SetIterationTime(seconds);
        state.counters["requests_per_second"] = kDrainRequests / seconds;
    }
}
BENCHMARK(ServeDraining)
    ->ArgName("tags")
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
