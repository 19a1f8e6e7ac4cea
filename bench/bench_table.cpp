// The card table through the kit, at 1,000, 100,000 and 1,000,000 cards with one tag and with
// the fixtures' eight: a seek by card number (index pages read against the depth of the tree),
// one change of a card's number written back (pages read and written), and the rebuild of
// every tag (each page written once; each record byte read once).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "bench_support.h"
#include "platform/os/file.h"
#include "store/cdx/index_file.h"
#include "store/index/table_index.h"
#include "store/kit/data4.h"
#include "store/kit.h"

namespace {

namespace fs = std::filesystem;

// The second benchmark argument is the tag count: 8 selects the fixtures' set and any other value
// the single card number tag. The registrations below pass 1 and 8.
bench::TagSet tagSetOf(const benchmark::State& state) {
    return state.range(1) == 8 ? bench::TagSet::Fixture : bench::TagSet::CardNumber;
}

// Shared by the three benchmarks and called before the table is opened. A failed open then shows
// up in them as an empty OpenTable, which each tests for itself.
void setUp(store::Code4& code) {
    store::code4init(code);
    code.openErrorReport = false;
    code.lockTries = 4;
}

// Levels of the "card_no" tag's tree, read on its own file handle.
int cardNumberLevels(const fs::path& folder) {
    platform::Error error;
    platform::File file =
        platform::File::open(folder / "card.cdx", platform::OpenMode::ReadOnly, &error);
    store::cdx::IndexFile index;
    int levels = 0;
    // A result of -1 means that the file could not be opened or its tree not be read. It reaches
    // the report as the "levels" counter and does not stop the benchmark.
    if (!file.isOpen() || store::cdx::IndexFile::open(file, &index) != store::Status::Kind::Ok)
        return -1;
    if (index.depth(index.findTag("card_no"), &levels) != store::Status::Kind::Ok) return -1;
    return levels;
}

void Seek(benchmark::State& state) {
    const long cards = state.range(0);
    // Seeks only read: the template itself is used.
    const fs::path& folder = bench::templateFolder(static_cast<int>(cards), tagSetOf(state));
    store::Code4 code;
    setUp(code);
    store::OpenTable card(store::d4open(code, bench::tableName(folder, "card")));
    if (!card) {
        state.SkipWithError("cannot open the card table");
        return;
    }
    // The seek passes a number, so the tag keyed on CARD_NO has to be the selected one; the
    // fixtures' set also holds tags keyed on names and dates.
    store::d4tagSelect(card.get(), store::d4tag(card.get(), "card_no"));
    // The fixed seed makes each run draw the same sequence of records.
    std::mt19937 random(11);
    bench::SyscallCounter syscalls;
    const std::uint64_t pages0 = card.get()->index()->pageReads();
    const std::uint64_t reads0 = platform::ioCounters().reads;
    const std::uint64_t calls0 = syscalls.count();
    int missed = 0;
    for (auto _ : state) {
        // The remainder is 0 to cards - 1, so the record is 1 to cards. With 1,000 cards a draw of
        // 2999 gives record 1000, whose number is 1001 + (999 * 7919) % 1000 = 1082.
        const long record = 1 + static_cast<long>(random() % static_cast<unsigned long>(cards));
        if (store::d4seekDouble(card.get(),
                                static_cast<double>(bench::cardNumber(record, cards))) != 0)
            ++missed;
    }
    const double seeks = static_cast<double>(state.iterations());
    // Taken before cardNumberLevels opens the index file again, so that its system calls stay out
    // of the count.
    const double calls = static_cast<double>(syscalls.since(calls0));
    // Each number sought belongs to a template card, and the card number tag has no filter that
    // could leave one out, so a single miss makes the whole run an error.
    if (missed) state.SkipWithError("a seek missed a card that exists");
    state.counters["levels"] = cardNumberLevels(folder);
    state.counters["page_reads_per_seek"] =
        static_cast<double>(card.get()->index()->pageReads() - pages0) / seeks;
    state.counters["file_reads_per_seek"] =
        static_cast<double>(platform::ioCounters().reads - reads0) / seeks;
    // When the kernel refuses the counter, the column is left out, as a zero would read like a
    // measurement.
    if (syscalls.available()) state.counters["syscalls_per_seek"] = calls / seeks;
}
// The product of the two lists gives six runs; range(0) is the card count and range(1) the tag
// count.
BENCHMARK(Seek)
    ->ArgNames({"cards", "tags"})
    ->ArgsProduct({{1000, 100000, 1000000}, {1, 8}})
    ->Unit(benchmark::kMicrosecond);

// One card gets a new number: seek it, lock it, assign, unlock (which writes the record and
// moves its entries in every tag whose key changed). Only the write is timed and counted.
void KeyUpdate(benchmark::State& state) {
    const long cards = state.range(0);
    bench::ScratchDir dir("update");
    bench::copyFolder(bench::templateFolder(static_cast<int>(cards), tagSetOf(state)), dir.path());
    store::Code4 code;
    setUp(code);
    store::OpenTable card(store::d4open(code, bench::tableName(dir.path(), "card")));
    if (!card) {
        state.SkipWithError("cannot open the card table");
        return;
    }
    store::Data4* t = card.get();
    store::d4tagSelect(t, store::d4tag(t, "card_no"));
    store::Field4* number = store::d4field(t, "card_no");
    // The current number of each record, indexed from 1 like the records, with slot 0 unused. A
    // card can only be sought by the number it has now, so the loop must update this with each
    // change.
    std::vector<long> numbers(static_cast<std::size_t>(cards) + 1);
    for (long r = 1; r <= cards; ++r)
        numbers[static_cast<std::size_t>(r)] = bench::cardNumber(r, cards);
    // Starts above the template's highest number, 1000 + cards, and grows by one per update, so no
    // number is given twice. With 1,000 cards the first is 5,002,001.
    long nextNumber = 1001 + cards + 5000000;

    std::mt19937 random(12);
    bench::SyscallCounter syscalls;
    std::uint64_t pageReads = 0, pageHits = 0, pageWrites = 0, calls = 0, fileCalls = 0;
    int failed = 0;
    for (auto _ : state) {
        const auto record =
            static_cast<std::size_t>(1 + random() % static_cast<unsigned long>(cards));
        // A failed seek or lock is counted and ends the iteration without a time; the check after
        // the loop then turns the run into an error.
        if (store::d4seekDouble(t, static_cast<double>(numbers[record])) != 0 ||
            store::d4lock(t, store::d4recNo(t)) != 0) {
            ++failed;
            continue;
        }
        // The new number is the highest in the table, so the entry moves to the end of the card
        // number order. With eight tags the keys of CARD_NO and EXPIRY change, and that of LIVE
        // too unless the record is marked deleted.
        store::f4assignInt(number, static_cast<int>(nextNumber));
        numbers[record] = nextNumber++;

        const std::uint64_t reads0 = t->index()->pageReads(), writes0 = t->index()->pageWrites();
        const std::uint64_t hits0 = t->index()->pageHits();
        const std::uint64_t files0 = platform::ioCounters().total();
        // The system call reading is the last one before the clock starts and the first after it
        // stops, so that taking the other readings cannot add to it.
        const std::uint64_t calls0 = syscalls.count();
        const auto start = std::chrono::steady_clock::now();
        if (store::d4unlock(t) != 0) ++failed;
        const auto stop = std::chrono::steady_clock::now();
        calls += syscalls.since(calls0);
        fileCalls += platform::ioCounters().total() - files0;
        pageReads += t->index()->pageReads() - reads0;
        pageHits += t->index()->pageHits() - hits0;
        pageWrites += t->index()->pageWrites() - writes0;
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    if (failed) state.SkipWithError("a card could not be found, locked or written");
    const double updates = static_cast<double>(state.iterations());
    state.counters["page_reads_per_update"] = static_cast<double>(pageReads) / updates;
    state.counters["page_hits_per_update"] = static_cast<double>(pageHits) / updates;
    state.counters["page_writes_per_update"] = static_cast<double>(pageWrites) / updates;
    state.counters["file_calls_per_update"] = static_cast<double>(fileCalls) / updates;
    if (syscalls.available())
        state.counters["syscalls_per_update"] = static_cast<double>(calls) / updates;
    state.counters["levels"] = cardNumberLevels(dir.path());
}
// UseManualTime makes the library take the times set in the loop. With a fixed count it does not
// call the function again and again to find one, and each such call would copy the whole folder.
BENCHMARK(KeyUpdate)
    ->ArgNames({"cards", "tags"})
    ->ArgsProduct({{1000, 100000, 1000000}, {1, 8}})
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

// Every tag of the card table built again from the records, under the whole-table lock.
void Rebuild(benchmark::State& state) {
    const long cards = state.range(0);
    bench::ScratchDir dir("rebuild");
    bench::copyFolder(bench::templateFolder(static_cast<int>(cards), tagSetOf(state)), dir.path());
    store::Code4 code;
    setUp(code);
    // Assigned in each pass, not summed, so they describe the last pass; the registration below
    // asks for one.
    std::uint64_t pagesWritten = 0, bytesWritten = 0, bytesRead = 0;
    for (auto _ : state) {
        store::OpenTable card(store::d4open(code, bench::tableName(dir.path(), "card")));
        if (!card) {
            state.SkipWithError("cannot open the card table");
            return;
        }
        const std::uint64_t pages0 = card.get()->index()->pageWrites();
        // The byte readings stand outside the two clock readings, so parsing /proc/self/io is not
        // part of the measured time.
        const bench::BytesMoved moved0 = bench::bytesMoved();
        const auto start = std::chrono::steady_clock::now();
        const int r = store::d4reindex(card.get());
        const auto stop = std::chrono::steady_clock::now();
        const bench::BytesMoved moved1 = bench::bytesMoved();
        pagesWritten = card.get()->index()->pageWrites() - pages0;
        bytesWritten = moved1.written - moved0.written;
        bytesRead = moved1.read - moved0.read;
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
        if (r != 0) state.SkipWithError("reindex failed");
    }
    // Read after the loop, when the OpenTable of the last pass has gone out of scope.
    const auto indexBytes = static_cast<double>(fs::file_size(dir.path() / "card.cdx"));
    const auto tableBytes = static_cast<double>(fs::file_size(dir.path() / "card.dbf"));
    state.counters["index_pages_written"] = static_cast<double>(pagesWritten);
    // Node pages of 512 bytes after the 1,024-byte file header, the directory leaf and each
    // tag's 1,024-byte header.
    state.counters["index_file_bytes"] = indexBytes;
    // Near 1 when the rebuild writes as many bytes as the finished index holds; 2 would mean that
    // it wrote twice that amount.
    state.counters["bytes_written_per_index_byte"] = static_cast<double>(bytesWritten) / indexBytes;
    state.counters["bytes_read_per_table_byte"] = static_cast<double>(bytesRead) / tableBytes;
    // Makes the items rate of the report read as cards indexed per second.
    state.SetItemsProcessed(state.iterations() * cards);
}
BENCHMARK(Rebuild)
    ->ArgNames({"cards", "tags"})
    ->ArgsProduct({{1000, 100000, 1000000}, {1, 8}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
