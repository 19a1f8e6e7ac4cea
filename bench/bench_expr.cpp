// Evaluating index keys: nanoseconds per key of each kind (numeric, character, date, mixed, a
// FOR condition) written in place as a tag stores it, and heap allocations per evaluation,
// which must be 0 (the compiled program runs on a fixed buffer). The fields are the card
// table's; the records vary so no evaluation repeats the one before.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "store/expr/expression.h"

namespace {

// Lays the fields end to end. cardRecords writes its text to the same widths, so a change to a
// field here needs the same change there.
store::TableSchema cardSchema() {
    store::TableSchema schema;
    // Byte 0 of a record is the deletion mark, so the first field starts at 1: CARD_NO takes bytes
    // 1 to 10 and CARD_TYPE starts at 11.
    std::uint32_t offset = 1;
    auto add = [&](const char* name, char type, std::uint32_t length) {
        schema.fields.push_back({name, type, offset, length, 0});
        offset += length;
    };
    add("CARD_NO", 'N', 10);
    add("CARD_TYPE", 'N', 4);
    add("GROUP_NO", 'N', 4);
    add("STRT_DATE", 'D', 8);
    add("EXP_IRY", 'D', 8);
    add("DEBIT_LEFT", 'N', 8);
    add("LAST_NAME", 'C', 20);
    add("FIRST_NAME", 'C', 15);
    add("CIT_Y", 'C', 20);
    // After the last add, offset is the length of the whole record: 1 + 97 bytes of fields = 98.
    schema.recordLength = static_cast<std::uint16_t>(offset);
    return schema;
}

// 64 records of varied values, in the card table's layout.
std::vector<std::string> cardRecords() {
    const char* names[] = {"Smith", "O'Brien", "Walker", "Ng", "Jones", "Castellano-Ruiz"};
    std::vector<std::string> records;
    for (int i = 0; i < 64; ++i) {
        char line[160];
        // The leading blank marks the record as not deleted. The values cross zero on purpose of
        // variety: the card number is negative for i = 0 to 2, and DEBIT_LEFT for i = 0 to 8 (8 *
        // 37 - 300 = -4).
        std::snprintf(line, sizeof line, " %10d%4d%4d%04d%02d%02d%04d%02d%02d%8d%-20s%-15s%-20s",
                      i * 7919 - 20000, 1 + i % 6, i % 13, 2020 + i % 5, 1 + i % 12, 1 + i % 28,
                      i % 4 == 0 ? 0 : 2025, 1 + i % 12, 1 + i % 28, i * 37 - 300, names[i % 6],
                      names[(i + 3) % 6], "Springfield");
        std::string record(line);
        // EXP_IRY starts at 1 + 10 + 4 + 4 + 8 = 27. Eight blanks replace eight digits, so the
        // later fields keep their places.
        if (i % 4 == 0) record.replace(27, 8, 8, ' ');  // no expiry date
        records.push_back(record);
    }
    return records;
}

// Compiles the source once and then evaluates it over the 64 records in turn. A source that does
// not compile ends the benchmark with the compiler's message.
void EvaluateKey(benchmark::State& state, const char* source) {
    static const store::TableSchema schema = cardSchema();
    static const std::vector<std::string> records = cardRecords();
    std::string error;
    const auto expression = store::expr::Expression::compile(source, schema, &error);
    if (!expression) {
        state.SkipWithError(error.c_str());
        return;
    }
    // A logical result is written as one byte, T or F, through isTrue; the other kinds go through
    // writeKey and fill the expression's full key length.
    const bool logical = expression->resultType() == store::expr::ValueType::Logical;
    // One buffer on the stack serves all evaluations, so the loop itself allocates nothing. The
    // key length must not exceed its 240 bytes.
    std::array<char, 240> key{};
    const std::span<char> out(key.data(), logical ? 1 : expression->keyLength());
    std::size_t next = 0;
    std::uint64_t evaluations = 0;
    // Taken after compiling, whose allocations do not belong to the evaluations.
    const std::uint64_t allocations0 = bench::allocationCount();
    for (auto _ : state) {
        const std::string& record = records[next];
        next = (next + 1) % records.size();
        if (logical) {
            key[0] = expression->isTrue(record, 1) ? 'T' : 'F';
        } else {
            expression->writeKey(record, static_cast<std::uint32_t>(next), false, out);
        }
        benchmark::DoNotOptimize(key);
        ++evaluations;
    }
    // The divisor is at least 1, so a run without evaluations does not divide by zero.
    state.counters["allocs_per_eval"] =
        benchmark::Counter(static_cast<double>(bench::allocationCount() - allocations0) /
                           static_cast<double>(evaluations == 0 ? 1 : evaluations));
    state.SetLabel(source);
}

BENCHMARK_CAPTURE(EvaluateKey, numeric_field, "CARD_NO");
BENCHMARK_CAPTURE(EvaluateKey, numeric, "Int( DEBIT_LEFT / 7 ) + Abs( GROUP_NO )");
BENCHMARK_CAPTURE(EvaluateKey, numeric_round, "Round( DEBIT_LEFT / 9, 1 )");
BENCHMARK_CAPTURE(EvaluateKey, character, "Upper( LAST_NAME + FIRST_NAME )");
BENCHMARK_CAPTURE(EvaluateKey, character_strtran,
                  "Str( At( 'a', LAST_NAME ), 3 ) + StrTran( Upper( LAST_NAME ), 'O', '0' )");
BENCHMARK_CAPTURE(EvaluateKey, date, "STRT_DATE");
BENCHMARK_CAPTURE(EvaluateKey, date_arithmetic, "CToD( DToC( EXP_IRY ) ) + 30");
BENCHMARK_CAPTURE(EvaluateKey, mixed_dtos, "DToS( EXP_IRY ) + Str( CARD_NO, 10 )");
BENCHMARK_CAPTURE(EvaluateKey, mixed_dtoc, "DToC( EXP_IRY ) + Str( CARD_NO, 10 )");
// Both halves are padded back to a fixed width after trimming, which keeps the key at 11 + 20 = 31
// characters. For "Smith", Space adds 20 - 5 = 15 blanks.
BENCHMARK_CAPTURE(EvaluateKey, mixed_ltrim,
                  "PadR( LTrim( Str( CARD_NO ) ), 11 ) + Lower( Trim( LAST_NAME ) + "
                  "Space( 20 - Len( Trim( LAST_NAME ) ) ) )");
BENCHMARK_CAPTURE(EvaluateKey, mixed_ymd,
                  "Str( Year( STRT_DATE ), 4 ) + Str( Month( STRT_DATE ), 2 ) + "
                  "Str( Day( STRT_DATE ), 2 )");
// Takes the logical branch. No record is marked deleted, so DEBIT_LEFT decides: 9 of the 64
// records fail and 55 pass.
BENCHMARK_CAPTURE(EvaluateKey, for_condition, "DEBIT_LEFT >= 0 .AND. !Deleted()");

}  // namespace

BENCHMARK_MAIN();
