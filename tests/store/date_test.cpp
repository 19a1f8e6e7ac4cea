/*
 * Checks the conversion between eight-character date texts, day numbers and the calendar values of
 * date fields. The first tests take text to a day number and back, with separate results for blank
 * and impossible dates. The last one sends the same conversions through a real table in a
 * temporary folder, where both of those read as 0.0.
 */
#include <gtest/gtest.h>

#include "store/date4.h"
#include "store/field_access.h"
#include "test_support.h"

using namespace store;
using testing_support::Context;
using testing_support::TempDir;

namespace {

constexpr long kJan1st2000 = 2451545;

TEST(DateText, ToDayNumber) {
    struct Case {
        const char* text;
        long day;
    };
    // Blank gives 0 and an impossible or unreadable date gives -1, so callers can tell them apart.
    // 29 February 2000 is 31 + 28 = 59 days after 1 January.
    const Case cases[] = {
        {"        ", 0},
        {"00000000", -1},
        {"20010230", -1},                     // 30 February 2001
        {"19000229", -1},                     // 1900 is no leap year
        {"20000229", kJan1st2000 + 59},       // 2000 is one
        {"2001 1 5", kJan1st2000 + 366 + 4},  // leading spaces inside the parts
        {"2001010A", -1},
        {"20001301", -1},
        {"20000100", -1},
        {"20000101", kJan1st2000},
        {"00010101", 1721426},
        {"99991231", 5373484},
    };
    for (const Case& c : cases) EXPECT_EQ(dateTextToDay(c.text), c.day) << '"' << c.text << '"';
}

TEST(DateText, FromDayNumberIsTheInverse) {
    // The ninth byte stays zero and ends the text for the string comparisons.
    char out[9] = {};
    date4assign(out, kJan1st2000);
    EXPECT_STREQ(out, "20000101");
    for (long bad : {0L, -1L}) {
        date4assign(out, bad);
        EXPECT_STREQ(out, "        ");
    }
    // Every day of a span crossing leap years and century rules comes back unchanged.
    for (long day = dayFromYmd(1899, 12, 1); day <= dayFromYmd(2104, 3, 1); ++day) {
        date4assign(out, day);
        // An assert stops at the first wrong day instead of reporting tens of thousands.
        ASSERT_EQ(dateTextToDay(out), day) << out;
    }
    date4assign(out, 1721426);
    EXPECT_STREQ(out, "00010101");
    date4assign(out, 5373484);
    EXPECT_STREQ(out, "99991231");
}

TEST(DateText, TodayIsAValidDate) {
    Date4 today;
    today.today();
    // Only a lower bound is checked, so the result depends on nothing but a sensibly set clock.
    EXPECT_GT(static_cast<long>(today), kJan1st2000);
}

TEST(IsBlank, OnlySpacesAreBlank) {
    EXPECT_TRUE(isBlank(""));
    EXPECT_TRUE(isBlank("    "));
    EXPECT_FALSE(isBlank("  x  "));
    EXPECT_FALSE(isBlank("\t"));
}

TEST(FieldDates, CalendarDatesThroughTheFieldAccessFunctions) {
    TempDir dir;
    testing_support::makeTable(dir.path(), "t", {{"D", 'D', 8}});
    Context ctx;
    OpenTable t(d4open(ctx.code, dir / "t"));
    ASSERT_TRUE(t);
    ASSERT_EQ(d4appendBlank(t.get()), 0);

    EXPECT_EQ(getFieldDate(t.get(), "d"), 0.0);  // blank
    f4assign(d4field(t.get(), "d"), "20010230");
    EXPECT_EQ(getFieldDate(t.get(), "d"), 0.0);
    f4assign(d4field(t.get(), "d"), "20010115");
    const double jan15 = calendarFromDay(dayFromYmd(2001, 1, 15));
    EXPECT_EQ(getFieldDate(t.get(), "d"), jan15);

    setFieldDate(t.get(), "d", jan15 + 0.75);  // the time of day does not count
    EXPECT_STREQ(f4str(d4field(t.get(), "d")), "20010115");
    // Zero is itself a day in calendar values, 30 December 1899, so setting it writes that date
    // and does not blank the field.
    setFieldDate(t.get(), "d", 0.0);
    EXPECT_STREQ(f4str(d4field(t.get(), "d")), "18991230");
}

}  // namespace
