// Fields holding what no clean writer stores ("00000000", NUL bytes, letters in a number, a lone
// sign) are keyed by one rule: every date function sees the empty date, every numeric one the
// number at the start of the field. The same bytes always give the same key bytes.
#include "store/expr/stored_value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "store/expr/expression.h"
#include "store/expr/key_encoding.h"

namespace store::expr {
namespace {

TableSchema schema() {
    TableSchema s;
    s.variant = TableVariant::VisualFoxPro;
    std::uint32_t offset = 1;
    auto add = [&](const char* name, char type, std::uint32_t length, std::uint8_t decimals = 0) {
        s.fields.push_back({name, type, offset, length, decimals});
        offset += length;
    };
    add("DAY", 'D', 8);
    add("NUM", 'N', 10, 2);
    add("SEEN", 'T', 8);
    add("RATE", 'B', 8, 2);
    s.recordLength = static_cast<std::uint16_t>(offset);
    return s;
}

// Record bytes with DAY and NUM as given (exactly 8 and 10 bytes), SEEN's day and RATE's bits.
std::string record(std::string_view day, std::string_view num, std::int32_t seenDay = 0,
                   double rate = 0) {
    std::string bytes = " ";
    bytes.append(day);
    bytes.append(num);
    char binary[16] = {};
    std::memcpy(binary, &seenDay, 4);  // little-endian host, as the file stores it
    std::memcpy(binary + 8, &rate, 8);
    bytes.append(binary, 16);
    return bytes;
}

Value evaluate(std::string_view source, const std::string& bytes) {
    std::string error;
    const auto e = Expression::compile(source, schema(), &error);
    EXPECT_TRUE(e) << error;
    return e ? e->evaluate(bytes) : Value{};
}

constexpr long kJan1st2000 = 2451545;

TEST(StoredValues, DateFieldsThatHoldNoDateAreTheEmptyDate) {
    using namespace std::string_literals;
    const struct {
        std::string stored;
        long day;  // 0: the empty date
    } cases[] = {
        {"20000101", kJan1st2000},
        {"20000229", kJan1st2000 + 59},
        {"00010101", 1721426},
        {"99991231", 5373484},
        {"        ", 0},
        {"00000000", 0},           // what the other engine stores for a day it cannot represent
        {"\0\0\0\0\0\0\0\0"s, 0},  // NUL bytes
        {"2000010\0"s, 0},
        {"2001 1 5", 0},  // blanks inside: no digits "CCYYMMDD"
        {" 2001010", 0},
        {"20010230", 0},  // no such day
        {"19000229", 0},
        {"00000101", 0},  // year 0 is outside the calendar's range
        {"2000AB01", 0},
        {"20001301", 0},
        {"+2000101", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.stored));
        ASSERT_EQ(c.stored.size(), 8u);
        EXPECT_EQ(storedDateDay(c.stored), c.day);
        const std::string bytes = record(c.stored, "          ");
        const Value day = evaluate("day", bytes);
        EXPECT_EQ(day.number, static_cast<double>(c.day));
        // DTOS, the date key and EMPTY agree with the day number.
        const std::string dtos = evaluate("DTOS(day)", bytes).text;
        EXPECT_EQ(dtos, c.day == 0 ? std::string(8, ' ') : c.stored);
        EXPECT_EQ(encodeKey(day, 8, false), encodeDoubleKey(static_cast<double>(c.day)));
        EXPECT_EQ(evaluate("EMPTY(day)", bytes).logical, c.day == 0);
        // The key of a tag like the card table's expiry tag.
        EXPECT_EQ(evaluate("DTOS(day) + STR(num, 10)", bytes).text.substr(0, 8), dtos);
    }
}

TEST(StoredValues, NumericFieldsReadTheNumberAtTheirStart) {
    using namespace std::string_literals;
    const struct {
        std::string stored;
        double number;
    } cases[] = {
        {"   1234.50", 1234.5},
        {"    -12.50", -12.5},
        {"          ", 0},
        {"         -", 0},  // a lone sign
        {"         +", 0},
        {"     -0.00", 0},
        {"        .5", 0.5},
        {"         .", 0},
        {"  12abc   ", 12},  // reading stops at a letter
        {"abc       ", 0},
        {"**********", 0},  // an overflowed value
        {"\0\0\0\0\0\0\0\0\0\0"s, 0},
        {"    \0\0\0\0\0\0"s, 0},
        {"   7\0\0\0\0\0\0"s, 7},
        {"  1.2.3   ", 1.2},
        {"   - 5    ", 0},
        {"   1e5    ", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.stored));
        ASSERT_EQ(c.stored.size(), 10u);
        EXPECT_EQ(storedNumber(c.stored), c.number);
        const std::string bytes = record("        ", c.stored);
        const Value num = evaluate("num", bytes);
        EXPECT_EQ(num.number, c.number);
        if (c.number == 0) {
            EXPECT_FALSE(std::signbit(num.number)) << "no negative zero";
        }
        EXPECT_EQ(encodeKey(num, 8, false), encodeDoubleKey(c.number));
        EXPECT_EQ(evaluate("EMPTY(num)", bytes).logical, c.number == 0);
    }
}

TEST(StoredValues, BinaryFieldsKeyAsStored) {
    // A date-time's day outside the calendar's range is the empty date, as for a date field.
    for (const std::int32_t seen : {0, -1, 5, 1721425, 5373485, std::numeric_limits<int>::max()}) {
        SCOPED_TRACE(seen);
        const Value v = evaluate("seen", record("        ", "          ", seen));
        EXPECT_EQ(v.number, 0);
        EXPECT_EQ(evaluate("DTOS(seen)", record("        ", "          ", seen)).text,
                  std::string(8, ' '));
    }
    EXPECT_EQ(evaluate("DTOS(seen)", record("        ", "          ", kJan1st2000)).text,
              "20000101");
    // A double: -0 keys as 0; a NaN keys by its bits (top bit set, as for a positive value).
    EXPECT_EQ(encodeKey(evaluate("rate", record("        ", "          ", 0, -0.0)), 8, false),
              encodeDoubleKey(0));
    const double nan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000123});
    EXPECT_EQ(encodeKey(evaluate("rate", record("        ", "          ", 0, nan)), 8, false),
              std::string("\xFF\xF8\x00\x00\x00\x00\x01\x23", 8));
}

}  // namespace
}  // namespace store::expr
