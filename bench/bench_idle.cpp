// The idle path of the poll cycle: open the queue table, read its record count, close it.
// Runs every two seconds for years, so its system calls are counted, not only timed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/file.h"
#include "store/dbf_header.h"
#include "store/kit.h"

namespace {

std::filesystem::path makeQueue(int records) {
    const auto dir = std::filesystem::temp_directory_path() / ("cq-bench-idle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    store::TableSchema schema;
    schema.fields = {store::FieldInfo{"COMMAND", 'C', 0, 1}, store::FieldInfo{"STRT_DATE", 'D', 0, 8},
                     store::FieldInfo{"CARD_NO", 'N', 0, 10}, store::FieldInfo{"DESC", 'C', 0, 30}};
    schema.recordCount = static_cast<std::uint32_t>(records);
    std::string bytes = store::buildTableHeader(&schema);
    bytes.append(static_cast<std::size_t>(records) * schema.recordLength, ' ');
    bytes.push_back('\x1A');
    const auto path = dir / "cardquil.dbf";
    std::ofstream(path, std::ios::binary) << bytes;
    return dir;
}

void IdlePass(benchmark::State& state) {
    const auto dir = makeQueue(static_cast<int>(state.range(0)));
    const std::string name = (dir / "cardquil").string();
    store::Code4 code;
    store::code4init(code);
    code.openErrorReport = false;
    code.lockTries = 4;
    long count = 0;
    std::uint64_t calls = 0, passes = 0;
    for (auto _ : state) {
        const std::uint64_t before = platform::ioCounters().total();
        store::Data4* queue = store::d4open(code, name);
        count = store::d4recCount(queue);
        store::d4close(queue);
        calls += platform::ioCounters().total() - before;
        ++passes;
    }
    benchmark::DoNotOptimize(count);
    state.counters["syscalls_per_pass"] = static_cast<double>(calls) / static_cast<double>(passes);
    std::filesystem::remove_all(dir);
}
BENCHMARK(IdlePass)->Arg(0)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
