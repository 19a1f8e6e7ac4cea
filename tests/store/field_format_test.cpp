#include <gtest/gtest.h>

#include <string>

#include "store/field_format.h"
#include "store/field_access.h"
#include "test_support.h"

using namespace store;
using testing_support::Context;
using testing_support::TempDir;

namespace {

std::string formatted(double value, int width, int decimals) {
    std::string out(static_cast<std::size_t>(width), '?');
    formatDecimal(out, value, decimals);
    return out;
}

TEST(NumberText, Decimals) {
    struct Case {
        double value;
        int width, decimals;
        const char* text;
    };
    const Case cases[] = {
        {2.5, 6, 2, "  2.50"},     {-2.5, 6, 2, " -2.50"},   {2.675, 6, 2, "  2.68"},
        {-0.001, 5, 2, " 0.00"},   {0.5, 3, 0, "  1"},       {-0.5, 3, 0, " -1"},
        {999.995, 6, 2, "******"}, {99.995, 6, 2, "100.00"}, {1e300, 8, 2, "********"},
        {12345, 4, 0, "****"},     {0.125, 5, 2, " 0.13"},   {123456789.0, 10, 0, " 123456789"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatted(c.value, c.width, c.decimals), c.text) << c.value;
}

TEST(NumberText, Integers) {
    std::string out(4, '?');
    formatInteger(out, -5);
    EXPECT_EQ(out, "  -5");
    formatInteger(out, 12345);
    EXPECT_EQ(out, "****");
    formatInteger(out, -999);
    EXPECT_EQ(out, "-999");
}

TEST(NumberText, Parsing) {
    struct Case {
        const char* text;
        int integer;
        double number;
    };
    const Case cases[] = {
        {"  42", 42, 42.0},
        {"4 2", 4, 4.0},
        {"    ", 0, 0.0},
        {" -17.25", -17, -17.25},
        {"+8", 8, 8.0},
        {"abc", 0, 0.0},
        {"12x5", 12, 12.0},
        {"99999999999", 2147483647, 99999999999.0},
        {"-99999999999", -2147483647 - 1, -99999999999.0},
        {"****", 0, 0.0},
        {".5", 0, 0.5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseInteger(c.text), c.integer) << c.text;
        EXPECT_EQ(parseDecimal(c.text), c.number) << c.text;
    }
}

class FieldOps : public ::testing::Test {
  protected:
    void SetUp() override {
        testing_support::makeTable(
            dir.path(), "t",
            {{"N4", 'N', 4}, {"N62", 'N', 6, 2}, {"L", 'L', 1}, {"C", 'C', 6}, {"D", 'D', 8}});
        table = OpenTable(d4open(ctx.code, dir / "t"));
        ASSERT_TRUE(table);
        ASSERT_EQ(d4appendBlank(table.get()), 0);
    }
    Field4* field(const char* name) { return d4field(table.get(), name); }
    TempDir dir;
    Context ctx;
    OpenTable table;
};

TEST_F(FieldOps, SettersStoreTheKitFormats) {
    setFieldLong(table.get(), "n4", -5);
    EXPECT_STREQ(f4str(field("n4")), "  -5");
    setFieldLong(table.get(), "n4", 12345);
    EXPECT_STREQ(f4str(field("n4")), "****");
    setFieldDouble(table.get(), "n62", 2.5);
    EXPECT_STREQ(f4str(field("n62")), "  2.50");
    f4assignInt(field("n62"), 7);  // a field with decimals takes an integer as a double
    EXPECT_STREQ(f4str(field("n62")), "  7.00");
    setFieldStr(table.get(), "c", "abcdefgh");
    EXPECT_STREQ(f4str(field("c")), "abcdef");
    setFieldStr(table.get(), "c", "ab");
    EXPECT_STREQ(f4str(field("c")), "ab    ");
    f4assignDouble(field("d"), 2451545);  // a date field takes a day number
    EXPECT_STREQ(f4str(field("d")), "20000101");
    EXPECT_EQ(f4long(field("d")), 2451545);
    EXPECT_EQ(f4double(field("d")), 2451545.0);
}

TEST_F(FieldOps, ReadsAndLogicals) {
    f4assign(field("n4"), "  42");
    EXPECT_EQ(f4int(field("n4")), 42);
    f4assign(field("n4"), "4 2");
    EXPECT_EQ(f4int(field("n4")), 4);
    f4assign(field("n4"), "");
    EXPECT_EQ(f4int(field("n4")), 0);
    for (const char* truth : {"t", "T", "y", "Y"}) {
        f4assign(field("l"), truth);
        EXPECT_EQ(f4true(field("l")), 1) << truth;
    }
    for (const char* falsehood : {" ", "F", "N", "?", "f"}) {
        f4assign(field("l"), falsehood);
        EXPECT_EQ(f4true(field("l")), 0) << falsehood;
    }
    EXPECT_TRUE(ctx.boxes.empty());
}

TEST_F(FieldOps, OneSharedTextBuffer) {
    f4assign(field("c"), "first");
    f4assign(field("n4"), "  12");
    const char* a = f4str(field("c"));
    const std::string copy = a;
    const char* b = f4str(field("n4"));
    EXPECT_EQ(a, b);  // the same buffer
    EXPECT_STREQ(a, "  12");
    EXPECT_EQ(copy, "first ");
}

TEST_F(FieldOps, FieldNamesIgnoreCaseAndTrailingBlanks) {
    EXPECT_EQ(field("n62"), field("N62   "));
    EXPECT_NE(field("N4"), nullptr);
    ctx.code.fieldNameReport = false;
    EXPECT_EQ(field("missing"), nullptr);
    EXPECT_TRUE(ctx.boxes.empty());
    EXPECT_EQ(ctx.code.errorCode(), 0);
    ctx.code.fieldNameReport = true;
    EXPECT_EQ(field("missing"), nullptr);
    ASSERT_EQ(ctx.boxes.size(), 1u);
    EXPECT_NE(ctx.boxes[0].find("Unrecognized Field Name"), std::string::npos);
    EXPECT_EQ(ctx.code.errorCode(), e4::fieldName);
}

// Cases that end the program in the kit are reported and put the context into its error state
// instead; what was already changed is not lost.
TEST_F(FieldOps, WrongTypesAndMissingFieldsAreReportedNotFatal) {
    f4assign(field("c"), "kept");
    struct Case {
        const char* what;
        std::function<void()> call;
        int code;
    };
    const Case cases[] = {
        {"f4true on a number", [&] { f4true(field("n4")); }, e4::parameter},
        {"f4int on a date", [&] { f4int(field("d")); }, e4::parameter},
        {"f4assignInt on a logical", [&] { f4assignInt(field("l"), 1); }, e4::parameter},
        {"f4str of none", [&] { f4str(nullptr); }, e4::parameterNull},
        {"f4int of none", [&] { f4int(nullptr); }, e4::parameter},
        {"f4long of none", [&] { f4long(nullptr); }, e4::parameterNull},
        {"f4double of none", [&] { f4double(nullptr); }, e4::parameterNull},
        {"f4assignInt of none", [&] { f4assignInt(nullptr, 1); }, e4::parameterNull},
        {"f4assignDouble of none", [&] { f4assignDouble(nullptr, 1.0); }, e4::parameterNull},
        {"f4true of none", [&] { f4true(nullptr); }, e4::parameterNull},
        {"d4lock of record 0", [&] { d4lock(table.get(), 0); }, e4::parameter},
    };
    for (const Case& c : cases) {
        ctx.code.clearErrorState();
        ctx.boxes.clear();
        c.call();
        EXPECT_EQ(ctx.code.errorCode(), c.code) << c.what;
        EXPECT_EQ(ctx.boxes.size(), 1u) << c.what;
    }
    // In the error state assignments are ignored, and closing still writes the pending change.
    f4assign(field("c"), "lost");
    EXPECT_STREQ(f4str(field("c")), "kept  ");
    table.reset();
    ctx.code.clearErrorState();
    OpenTable again(d4open(ctx.code, dir / "t"));
    ASSERT_TRUE(again);
    ASSERT_EQ(d4top(again.get()), 0);
    EXPECT_STREQ(f4str(d4field(again.get(), "c")), "kept  ");
}

}  // namespace
