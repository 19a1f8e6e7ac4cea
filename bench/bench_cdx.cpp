// Compound index layer on real files in a temporary folder: pages read per seek as the tree
// grows, a bulk build against one-by-one inserts, pages written per single-key update, and a
// walk through a whole tag in its order.
// Page counts come from the layer's own counters (state.counters), so they do not depend on
// the timing noise of the machine.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "platform/os/file.h"
#include "store/cdx/index_file.h"

namespace {

namespace fs = std::filesystem;
using namespace store::cdx;

// Turns a double into eight bytes whose plain byte order is the numeric order. A positive number
// gets its sign bit set, which puts it above the negatives; a negative one has all its bits
// inverted, so that a larger magnitude sorts lower. 2.0 has the bits 0x4000000000000000 and
// becomes C0 followed by seven zero bytes; -2.0 becomes 3F followed by seven FF bytes.
std::string numericKey(double value) {
    // Negative zero compares equal to 0.0 and is replaced by positive zero here. Left alone, it
    // would have its sign bit flipped off below and become eight zero bytes, sorting before every
    // negative number.
    if (value == 0.0) value = 0.0;
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    bits = value < 0 ? ~bits : bits ^ (1ull << 63);
    std::string key(8, '\0');
    // Most significant byte first (a shift of 56 for byte 0, of 0 for byte 7), so that a
    // comparison from the left decides on sign and exponent before the fraction.
    for (int i = 0; i < 8; ++i) key[i] = static_cast<char>((bits >> (8 * (7 - i))) & 0xFF);
    return key;
}

// Even numbers 2..2n as keys of records 1..n, so odd numbers fall between keys.
std::vector<Entry> evenKeys(std::int64_t n) {
    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(n));
    // Rising i gives entries in ascending key order, which is how they are handed to rebuild.
    for (std::int64_t i = 1; i <= n; ++i) {
        entries.push_back(
            Entry{numericKey(2.0 * static_cast<double>(i)), static_cast<std::uint32_t>(i)});
    }
    return entries;
}

// A new index file with one numeric tag, in its own temporary folder.
class ScratchIndex {
  public:
    ScratchIndex() {
        std::string pattern = (fs::temp_directory_path() / "cdx-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
        platform::Error error;
        file_ = platform::File::create(dir_ / "bench.cdx", &error);
        const TagDefinition def{"NUMBER", 8, false, false, "NUMBER", "", false};
        (void)IndexFile::create(file_, std::span(&def, 1));
        (void)IndexFile::open(file_, &index_);
        (void)index_.setCharacterKeys(0, false);
    }
    ~ScratchIndex() {
        file_.close();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    IndexFile& index() { return index_; }

  private:
    fs::path dir_;
    platform::File file_;
    IndexFile index_;
};

void BM_Seek(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    ScratchIndex scratch;
    IndexFile& index = scratch.index();
    (void)index.rebuild(0, evenKeys(n));
    int levels = 0;
    (void)index.depth(0, &levels);
    std::mt19937 rng(1);
    index.resetCounters();
    for (auto _ : state) {
        SeekResult result;
        const auto target =
            1 + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(2 * n));
        (void)index.seek(0, numericKey(static_cast<double>(target)), &result);
        benchmark::DoNotOptimize(result);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["levels"] = levels;
    state.counters["pageReadsPerSeek"] =
        static_cast<double>(index.counters().pageReads) / iterations;
    state.counters["headerReadsPerSeek"] =
        static_cast<double>(index.counters().headerReads) / iterations;
}
BENCHMARK(BM_Seek)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_BulkBuild(benchmark::State& state) {
    const auto entries = evenKeys(state.range(0));
    std::uint64_t pages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto scratch = std::make_unique<ScratchIndex>();
        state.ResumeTiming();
        (void)scratch->index().rebuild(0, entries);
        pages = scratch->index().counters().pageWrites;
        state.PauseTiming();
        scratch.reset();
        state.ResumeTiming();
    }
    state.counters["pagesWritten"] = static_cast<double>(pages);
}
BENCHMARK(BM_BulkBuild)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_InsertOneByOne(benchmark::State& state) {
    auto entries = evenKeys(state.range(0));
    std::shuffle(entries.begin(), entries.end(), std::mt19937(3));
    std::uint64_t pages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto scratch = std::make_unique<ScratchIndex>();
        state.ResumeTiming();
        for (const Entry& e : entries) (void)scratch->index().insert(0, e.key, e.recno);
        pages = scratch->index().counters().pageWrites;
        state.PauseTiming();
        scratch.reset();
        state.ResumeTiming();
    }
    state.counters["pagesWritten"] = static_cast<double>(pages);
}
BENCHMARK(BM_InsertOneByOne)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// One record's key changes: remove the old entry, insert the new one. In a write session (as
// under the index lock) the pages the removal read serve the insertion.
void singleKeyUpdate(benchmark::State& state, bool session) {
    const std::int64_t n = state.range(0);
    ScratchIndex scratch;
    IndexFile& index = scratch.index();
    (void)index.rebuild(0, evenKeys(n));
    std::vector<double> value(static_cast<std::size_t>(n) + 1);
    for (std::int64_t i = 1; i <= n; ++i)
        value[static_cast<std::size_t>(i)] = 2.0 * static_cast<double>(i);
    std::mt19937 rng(4);
    index.resetCounters();
    for (auto _ : state) {
        const auto recno = static_cast<std::uint32_t>(1 + rng() % static_cast<std::uint64_t>(n));
        const double next = 1.0 + static_cast<double>(rng() % static_cast<std::uint64_t>(2 * n));
        if (session) index.beginWriteSession();
        (void)index.remove(0, numericKey(value[recno]), recno);
        (void)index.insert(0, numericKey(next), recno);
        if (session) index.endWriteSession();
        value[recno] = next;
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["pagesWrittenPerUpdate"] =
        static_cast<double>(index.counters().pageWrites) / iterations;
    state.counters["pageReadsPerUpdate"] =
        static_cast<double>(index.counters().pageReads) / iterations;
    state.counters["pageHitsPerUpdate"] =
        static_cast<double>(index.counters().pageHits) / iterations;
}

void BM_SingleKeyUpdate(benchmark::State& state) {
    singleKeyUpdate(state, false);
}
void BM_SingleKeyUpdateInSession(benchmark::State& state) {
    singleKeyUpdate(state, true);
}
BENCHMARK(BM_SingleKeyUpdate)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SingleKeyUpdateInSession)->Arg(100000)->Unit(benchmark::kMicrosecond);

// A walk through the whole tag in its order, as skips do, with the leaf kept between steps:
// a step within a leaf reads nothing, one past its end reads the next leaf (pages per step
// about 1 / entries per leaf), and so do the allocations. Arg 1 walks forward, 0 backward.
void BM_StepThroughTag(benchmark::State& state) {
    constexpr std::int64_t kEntries = 100000;
    const bool forward = state.range(0) != 0;
    ScratchIndex scratch;
    IndexFile& index = scratch.index();
    (void)index.rebuild(0, evenKeys(kEntries));
    index.resetCounters();
    std::uint64_t steps = 0;
    const std::uint64_t allocationsBefore = bench::allocationCount();
    for (auto _ : state) {
        Entry at;
        (forward ? index.first(0, &at) : index.last(0, &at));
        LeafCursor cursor;
        Entry next;
        while (index.step(0, at, forward, &cursor, &next) == Status::Kind::Ok) {
            at = std::move(next);
            ++steps;
        }
        benchmark::DoNotOptimize(at);
    }
    const auto allocations = static_cast<double>(bench::allocationCount() - allocationsBefore);
    state.SetItemsProcessed(static_cast<std::int64_t>(steps));
    state.counters["allocationsPerStep"] = allocations / static_cast<double>(steps);
    state.counters["pageReadsPerStep"] =
        static_cast<double>(index.counters().pageReads) / static_cast<double>(steps);
}
BENCHMARK(BM_StepThroughTag)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
