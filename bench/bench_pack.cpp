// Packing the queue table: 1,000 and 100,000 requests, every second one marked deleted. Counts
// the bytes the pack writes against the bytes of the records it has to move (each kept record
// behind the first deleted one moves once), and the bytes it reads against the table's data.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "bench_support.h"
#include "platform/os/file.h"
#include "store/kit/data4.h"
#include "store/kit.h"

namespace {

namespace fs = std::filesystem;

void Pack(benchmark::State& state) {
    const int requests = static_cast<int>(state.range(0));
    bench::ScratchDir dir("pack");
    const std::vector<bench::Request> mix = bench::requestMix(requests, 1000, 3);
    store::Code4 code;
    store::code4init(code);
    code.openErrorReport = false;
    code.lockTries = 4;
    std::uint64_t bytesWritten = 0, bytesRead = 0, fileCalls = 0;
    double dataBytes = 0, movedBytes = 0;
    for (auto _ : state) {
        bench::writeQueue(dir.path(), mix, /*deletedEvery=*/2);
        store::OpenTable queue(store::d4open(code, bench::tableName(dir.path(), "cardquil")));
        if (!queue) {
            state.SkipWithError("cannot open the queue");
            return;
        }
        const auto length = static_cast<double>(queue.get()->schema().recordLength);
        dataBytes = length * requests;
        // Records 1, 3, 5 ... stay; record 1 stays where it is, every later one moves.
        movedBytes = length * ((requests + 1) / 2 - 1);
        const bench::BytesMoved moved0 = bench::bytesMoved();
        const std::uint64_t files0 = platform::ioCounters().total();
        const auto start = std::chrono::steady_clock::now();
        const int r = store::d4pack(queue.get());
        const auto stop = std::chrono::steady_clock::now();
        const bench::BytesMoved moved1 = bench::bytesMoved();
        fileCalls = platform::ioCounters().total() - files0;
        bytesWritten = moved1.written - moved0.written;
        bytesRead = moved1.read - moved0.read;
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        if (r != 0 || store::d4recCount(queue.get()) != (requests + 1) / 2)
            state.SkipWithError("the pack did not keep every live request");
    }
    state.counters["bytes_written"] = static_cast<double>(bytesWritten);
    state.counters["bytes_written_per_moved_byte"] = static_cast<double>(bytesWritten) / movedBytes;
    state.counters["bytes_read_per_data_byte"] = static_cast<double>(bytesRead) / dataBytes;
    state.counters["file_calls"] = static_cast<double>(fileCalls);
    state.SetItemsProcessed(state.iterations() * requests);
}
BENCHMARK(Pack)
    ->ArgName("requests")
    ->Arg(1000)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
