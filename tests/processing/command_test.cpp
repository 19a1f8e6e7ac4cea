// The card commands on copies of the fixture tables, through the poll pass, on fixed days.
// Card types of the fixtures: 1 debit, 2 monthly, 3 days, 4 global, 5 global debit,
// 6 monthly global. Every test ends with every tag of the card table checked.
#include <gtest/gtest.h>

#include <fstream>

#include "processing/command_processor.h"
#include "processing/poll_cycle.h"
#include "processing_support.h"
#include "store/date4.h"

using namespace processing;
using processing_testing::day;
using processing_testing::Fields;
using processing_testing::FixedHost;
using testing_support::Context;
using testing_support::TempDir;

namespace {

class Commands : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing_support::copyFixtureSet("small", dir.path()))
            GTEST_SKIP() << "the shared fixtures are missing: " << testing_support::sharedDir();
        queue = dir.path() / "cardquil.dbf";
        card = dir.path() / "card.dbf";
        processing_testing::emptyQueue(queue);
    }

    void TearDown() override {
        if (IsSkipped()) return;
        Context checker;
        store::OpenTable t(store::d4open(checker.code, card.string()));
        ASSERT_TRUE(t) << "card table no longer opens";
        EXPECT_EQ(store::d4check(t.get()), std::vector<std::string>{});
        EXPECT_TRUE(ctx.boxes.empty()) << ctx.boxes.front();
    }

    // Queues one request, runs one pass on `today` and returns the processor's result.
    int apply(const Fields& request, long today = day(2001, 5, 15)) {
        processing_testing::emptyQueue(queue);
        processing_testing::appendRequest(queue, request);
        FixedHost host(today);
        PollState state;
        state.packDone = true;
        PassReport report;
        runPollPass(ctx.code, dir.path().string() + "/", state, host, processCommand, &report);
        EXPECT_TRUE(ctx.code.fieldNameReport);
        EXPECT_EQ(report.handedOver, 1);
        if (report.requests.size() != 1) return -1;
        requestLeft = processing_testing::readRecord(queue, 1)["_deleted"] == "*";
        lastRequest = report.requests[0];
        EXPECT_EQ(requestLeft, report.requests[0].result == 0);
        return report.requests[0].result;
    }

    // A new card of a type, with some fields set as another program would set them.
    void makeCard(double number, int type, const Fields& fields = {}) {
        ASSERT_EQ(apply({{"COMMAND", "A"},
                         {"CARD_NO", number_text(number)},
                         {"CARD_TYPE", std::to_string(type)}}),
                  0);
        if (!fields.empty()) processing_testing::changeCard(card, number, fields);
    }

    Fields cardFields(double number) {
        const long n = processing_testing::findCard(card, number);
        return n > 0 ? processing_testing::readRecord(card, n) : Fields{};
    }

    static std::string number_text(double number) {
        return std::to_string(static_cast<long long>(number));
    }

    TempDir dir;
    std::filesystem::path queue, card;
    Context ctx;
    bool requestLeft = false;
    PassReport::Request lastRequest;  // what the last apply() reported
};

TEST(CardNumberRule, ATextNamesACardOnlyWhenItStartsWithDigits) {
    const struct {
        const char* text;
        bool names;
    } cases[] = {
        {"1004", true},  {"   1004", true}, {"0", true},    {"  0", true},  {"-3", true},
        {"+7", true},    {" +12abc", true}, {"12.5", true}, {"", false},    {"          ", false},
        {"ABCD", false}, {"  ABCD", false}, {".5", false},  {"-", false},   {"+ 1", false},
        {"- 1", false},  {"x1", false},     {"\t1", false}, {"--1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(namesCard(c.text), c.names) << '"' << c.text << '"';
}

TEST_F(Commands, ARequestThatNamesNoCardAppliesNothingAndLeavesTheQueue) {
    makeCard(7050, 3, {{"DESC", "kept"}});
    const long cardsBefore = processing_testing::recordCount(card);
    const struct {
        Fields request;
        const char* reason;  // a fragment of the reported reason; empty when applied
    } cases[] = {
        {{{"COMMAND", "A"}, {"CARD_NO", ""}, {"CARD_TYPE", "3"}, {"DESC", "new"}},
         "names no card: \"card_no\" is blank"},
        {{{"COMMAND", "A"}, {"CARD_NO", "ABCD"}, {"CARD_TYPE", "3"}, {"DESC", "new"}},
         "names no card: \"card_no\" is \"ABCD\""},
        {{{"COMMAND", "C"}, {"CARD_NO", ".5"}, {"CARD_TYPE", "3"}}, "names no card"},
        {{{"COMMAND", "D"}, {"CARD_NO", "-"}}, "names no card"},
        {{{"COMMAND", "I"}, {"CARD_NO", "x"}, {"ADD_VALUE", "5"}, {"DESC", "debit_left"}},
         "names no card"},
        {{{"COMMAND", "X"}, {"CARD_NO", "7050"}}, "unknown command 'X'"},
        {{{"COMMAND", "I"}, {"CARD_NO", "7050"}, {"ADD_VALUE", "5"}, {"DESC", "no_field"}},
         "the card table has no field \"no_field\""},
        {{{"COMMAND", "I"}, {"CARD_NO", "7050"}, {"ADD_VALUE", "5"}, {"DESC", "exp_iry"}},
         "holds no number"},
        {{{"COMMAND", "I"}, {"CARD_NO", "7050"}, {"ADD_VALUE", "5"}, {"DESC", "group_no"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(apply(c.request), 0);
        EXPECT_TRUE(requestLeft);  // dealt with: it leaves the queue
        EXPECT_EQ(lastRequest.nothingApplied, *c.reason != '\0');
        EXPECT_NE(lastRequest.reason.find(c.reason), std::string::npos) << lastRequest.reason;
        if (*c.reason) {
            EXPECT_EQ(processing_testing::findCard(card, 0), 0) << "a card 0 appeared";
        }
    }
    EXPECT_EQ(processing_testing::recordCount(card), cardsBefore);
    EXPECT_EQ(cardFields(7050).at("DESC"), "kept");
    EXPECT_EQ(cardFields(7050).at("GROUP_NO"), "5");  // only the last request applied

    // A request that says 0 still addresses card 0.
    EXPECT_EQ(apply({{"COMMAND", "A"}, {"CARD_NO", "0"}, {"CARD_TYPE", "3"}, {"DESC", "zero"}}), 0);
    EXPECT_FALSE(lastRequest.nothingApplied);
    EXPECT_EQ(cardFields(0).at("DESC"), "zero");
}

TEST_F(Commands, MonthlyRenewalExpiresAtTheEndOfTheRequestedMonth) {
    struct Case {
        long today;
        const char* oldExpiry;
        int month;
        const char* expiry;
        const char* start;  // expected start date; the old one "20000101" when kept
        const char* startTime;
    };
    const Case cases[] = {
        {day(2001, 5, 15), "20010430", 5, "20010531", "20000101", "800"},
        {day(2001, 5, 15), "", 2, "20020228", "20020201", "0"},
        {day(2002, 1, 10), "20011231", 1, "20020131", "20000101", "800"},
        {day(2001, 5, 15), "20010430", 0, "20011231", "20011201", "0"},
        {day(2001, 5, 15), "20011130", 12, "20011231", "20000101", "800"},
        {day(2001, 5, 15), "20010430", 4, "20020430", "20020401", "0"},
        {day(2001, 12, 31), "20011031", 11, "20021130", "20000101", "800"},
        {day(2004, 2, 10), "20040131", 2, "20040229", "20000101", "800"},
    };
    double number = 7001;
    for (const Case& c : cases) {
        makeCard(number, 2,
                 {{"EXP_IRY", c.oldExpiry}, {"STRT_DATE", "20000101"}, {"STRT_TIME", "800"}});
        EXPECT_EQ(apply({{"COMMAND", "A"},
                         {"CARD_NO", number_text(number)},
                         {"CARD_TYPE", "2"},
                         {"ADD_VALUE", std::to_string(c.month)}},
                        c.today),
                  0);
        const Fields after = cardFields(number);
        EXPECT_EQ(after.at("EXP_IRY"), c.expiry) << "month " << c.month;
        EXPECT_EQ(after.at("EXP_TIME"), "2359");
        EXPECT_EQ(after.at("STRT_DATE"), c.start) << "month " << c.month;
        EXPECT_EQ(after.at("STRT_TIME"), c.startTime) << "month " << c.month;
        ++number;
    }
}

TEST_F(Commands, MonthNumberWithoutADateFailsAndStoresNothingOfTheRule) {
    for (const int month : {-1, 23, 35}) {
        makeCard(7100, 2, {{"EXP_IRY", "20010430"}, {"STRT_DATE", "20000101"}});
        EXPECT_EQ(apply({{"COMMAND", "A"},
                         {"CARD_NO", "7100"},
                         {"CARD_TYPE", "2"},
                         {"ADD_VALUE", std::to_string(month)},
                         {"GROUP_NO", "9"}}),
                  StatusCardTypeError);
        EXPECT_FALSE(requestLeft);
        const Fields after = cardFields(7100);
        EXPECT_EQ(after.at("EXP_IRY"), "20010430");
        EXPECT_EQ(after.at("EXP_TIME"), "");
        EXPECT_EQ(after.at("STRT_DATE"), "20000101");
        // The number and group the processor set before the rule failed are put back: a
        // refused request leaves the card as it was.
        EXPECT_EQ(after.at("GROUP_NO"), "0");
    }
}

TEST_F(Commands, FixedPeriodCopiesTheRequestsValidityBlanksIncluded) {
    makeCard(7200, 2,
             {{"STRT_DATE", "20000101"},
              {"STRT_TIME", "800"},
              {"EXP_IRY", "20000131"},
              {"EXP_TIME", "2359"}});
    EXPECT_EQ(apply({{"COMMAND", "A"},
                     {"CARD_NO", "7200"},
                     {"CARD_TYPE", "2"},
                     {"ADD_VALUE", "12345"},
                     {"STRT_DATE", "20010501"},
                     {"EXP_IRY", "20010630"},
                     {"EXP_TIME", "1800"}}),
              0);
    const Fields after = cardFields(7200);
    EXPECT_EQ(after.at("STRT_DATE"), "20010501");
    EXPECT_EQ(after.at("STRT_TIME"), "");
    EXPECT_EQ(after.at("EXP_IRY"), "20010630");
    EXPECT_EQ(after.at("EXP_TIME"), "1800");
}

TEST_F(Commands, ValueRulesOfDebitDayCountAndGlobalTypes) {
    struct Case {
        int type;
        const char* addValue;
        Fields before;
        Fields request;  // extra request fields
        int result;
        Fields expected;
    };
    const Case cases[] = {
        {1, "-5", {{"DEBIT_LEFT", "20"}}, {}, 0, {{"DEBIT_LEFT", "15"}}},
        {1, "0", {{"DEBIT_LEFT", "20"}}, {}, 0, {{"DEBIT_LEFT", "20"}}},
        {5, "7", {{"DEBIT_LEFT", "20"}}, {}, 0, {{"DEBIT_LEFT", "27"}}},
        {3, "30", {}, {}, 0, {{"EXP_IRY", "20010614"}}},
        {3, "0", {}, {}, 0, {{"EXP_IRY", "20010515"}}},
        {3, "30", {{"EXP_IRY", "20000101"}}, {}, 0, {{"EXP_IRY", "20000131"}}},
        {3, "30", {}, {{"EXP_IRY", "20011010"}}, 0, {{"EXP_IRY", "20011010"}}},
        {4, "5", {{"EXP_IRY", "20000101"}}, {}, StatusCardTypeError, {{"EXP_IRY", "20000101"}}},
        {4, "12345", {}, {}, StatusCardTypeError, {{"EXP_IRY", ""}}},
        {6, "5", {}, {}, StatusCardTypeError, {{"EXP_IRY", ""}, {"EXP_TIME", ""}}},
        {6, "12345", {}, {{"EXP_IRY", "20011010"}}, StatusCardTypeError, {{"EXP_IRY", ""}}},
        {99, "3", {}, {}, StatusCardTypeError, {{"CARD_TYPE", "99"}}},
        {99, "", {}, {{"DESC", "no lookup"}}, 0, {{"CARD_TYPE", "99"}, {"DESC", "no lookup"}}},
    };
    double number = 7300;
    for (const Case& c : cases) {
        makeCard(number, c.type, c.before);
        Fields request = c.request;
        request["COMMAND"] = "A";
        request["CARD_NO"] = number_text(number);
        request["CARD_TYPE"] = std::to_string(c.type);
        request["ADD_VALUE"] = c.addValue;
        EXPECT_EQ(apply(request), c.result) << "type " << c.type << " value " << c.addValue;
        const Fields after = cardFields(number);
        for (const auto& [name, value] : c.expected)
            EXPECT_EQ(after.at(name), value) << "type " << c.type << " value " << c.addValue;
        ++number;
    }
}

TEST_F(Commands, CardTypeChangeClearsTheCardAndTheSameTypeKeepsIt) {
    const Fields held = {
        {"DEBIT_LEFT", "50"}, {"LAST_NAME", "Okafor"}, {"EXP_IRY", "20020101"}, {"DESC", "old"}};
    makeCard(7400, 1, held);
    EXPECT_EQ(apply({{"COMMAND", "C"},
                     {"CARD_NO", "7400"},
                     {"CARD_TYPE", "1"},
                     {"GROUP_NO", "4"},
                     {"DESC", "kept"}}),
              0);
    Fields after = cardFields(7400);
    EXPECT_EQ(after.at("DEBIT_LEFT"), "50");
    EXPECT_EQ(after.at("LAST_NAME"), "Okafor");
    EXPECT_EQ(after.at("DESC"), "kept");
    EXPECT_EQ(after.at("GROUP_NO"), "4");

    EXPECT_EQ(apply({{"COMMAND", "A"}, {"CARD_NO", "7400"}, {"CARD_TYPE", "3"}, {"GROUP_NO", ""}}),
              0);
    after = cardFields(7400);
    for (const char* cleared : {"DEBIT_LEFT", "LAST_NAME", "EXP_IRY", "DESC"})
        EXPECT_EQ(after.at(cleared), "") << cleared;
    EXPECT_EQ(after.at("CARD_TYPE"), "3");
    EXPECT_EQ(after.at("CARD_NO"), "7400");
    EXPECT_EQ(after.at("GROUP_NO"), "0");
}

TEST_F(Commands, AddAppendsOnceAndBringsBackADeletedCardCleared) {
    const long before = processing_testing::recordCount(card);
    EXPECT_EQ(apply({{"COMMAND", "A"}, {"CARD_NO", "7500"}, {"CARD_TYPE", "3"}}), 0);
    EXPECT_EQ(apply({{"COMMAND", "A"}, {"CARD_NO", "7500"}, {"CARD_TYPE", "3"}, {"DESC", "x"}}), 0);
    EXPECT_EQ(processing_testing::recordCount(card), before + 1);
    EXPECT_EQ(cardFields(7500).at("DESC"), "x");

    // Card 1007 is marked deleted in the fixture, with type 2 and holder details.
    Fields old = cardFields(1007);
    ASSERT_EQ(old.at("_deleted"), "*");
    ASSERT_NE(old.at("LAST_NAME"), "");
    EXPECT_EQ(apply({{"COMMAND", "A"}, {"CARD_NO", "1007"}, {"CARD_TYPE", "2"}, {"GROUP_NO", "3"}}),
              0);
    const Fields after = cardFields(1007);
    EXPECT_EQ(after.at("_deleted"), " ");
    EXPECT_EQ(after.at("LAST_NAME"), "");
    EXPECT_EQ(after.at("DEBIT_LEFT"), "");
    EXPECT_EQ(after.at("CARD_TYPE"), "2");
    EXPECT_EQ(after.at("GROUP_NO"), "3");
    EXPECT_EQ(processing_testing::recordCount(card), before + 1);
}

TEST_F(Commands, AddAndChangeGiveTheSameCard) {
    const Fields request = {{"CARD_TYPE", "1"},  {"GROUP_NO", "2"},         {"ADD_VALUE", "9"},
                            {"DESC", "same"},    {"STRT_DATE", "20010501"}, {"STRT_TIME", "930"},
                            {"LAST_NAME", "Ng"}, {"LIC_ENSE1", "L1"}};
    Fields a = request, c = request;
    a["COMMAND"] = "A", a["CARD_NO"] = "7600";
    c["COMMAND"] = "C", c["CARD_NO"] = "7601";
    EXPECT_EQ(apply(a), 0);
    EXPECT_EQ(apply(c), 0);
    Fields added = cardFields(7600), changed = cardFields(7601);
    added.erase("CARD_NO"), changed.erase("CARD_NO");
    EXPECT_EQ(added, changed);
    EXPECT_EQ(added.at("DEBIT_LEFT"), "9");
}

TEST_F(Commands, HolderDetailsOnlyReplaceWhatTheRequestFillsIn) {
    makeCard(7700, 3, {{"LAST_NAME", "Lee"}, {"PHONE_HOME", "111"}, {"MISC_4", "m"}});
    EXPECT_EQ(apply({{"COMMAND", "A"}, {"CARD_NO", "7700"}, {"CARD_TYPE", "3"}}), 0);
    Fields after = cardFields(7700);
    EXPECT_EQ(after.at("LAST_NAME"), "Lee");
    EXPECT_EQ(after.at("PHONE_HOME"), "111");

    EXPECT_EQ(apply({{"COMMAND", "A"},
                     {"CARD_NO", "7700"},
                     {"CARD_TYPE", "3"},
                     {"PHONE_HOME", "555 0100"}}),
              0);
    after = cardFields(7700);
    EXPECT_EQ(after.at("PHONE_HOME"), "555 0100");
    EXPECT_EQ(after.at("LAST_NAME"), "Lee");
    EXPECT_EQ(after.at("MISC_4"), "m");
}

TEST_F(Commands, QueueWithoutHolderFieldsWorksAndReportsNothing) {
    std::filesystem::remove(queue);
    testing_support::makeTable(dir.path(), "cardquil",
                               {{"COMMAND", 'C', 1},
                                {"STRT_DATE", 'D', 8},
                                {"CARD_NO", 'N', 10},
                                {"CARD_TYPE", 'N', 4},
                                {"GROUP_NO", 'N', 4},
                                {"ADD_VALUE", 'N', 6},
                                {"DESC", 'C', 30},
                                {"STRT_TIME", 'N', 4},
                                {"EXP_TIME", 'N', 4},
                                {"EXP_IRY", 'D', 8},
                                {"LIC_ENSE1", 'C', 10},
                                {"PHONE_HOME", 'C', 14}});
    EXPECT_EQ(apply({{"COMMAND", "A"},
                     {"CARD_NO", "7800"},
                     {"CARD_TYPE", "3"},
                     {"PHONE_HOME", "222"},
                     {"LIC_ENSE1", "X9"}}),
              0);
    const Fields after = cardFields(7800);
    EXPECT_EQ(after.at("PHONE_HOME"), "222");
    EXPECT_EQ(after.at("LIC_ENSE1"), "X9");
}

TEST_F(Commands, UnknownLettersLeaveTheCardFilesUntouched) {
    const std::string dbf = testing_support::readFile(card);
    const std::string cdx = testing_support::readFile(dir.path() / "card.cdx");
    for (const char* letter : {"a", "c", "X", "d", "i", "9"}) {
        EXPECT_EQ(apply({{"COMMAND", letter},
                         {"CARD_NO", "1004"},
                         {"CARD_TYPE", "1"},
                         {"ADD_VALUE", "5"},
                         {"DESC", "debit_left"}}),
                  0)
            << letter;
        EXPECT_TRUE(requestLeft);
    }
    EXPECT_EQ(testing_support::readFile(card), dbf);
    EXPECT_EQ(testing_support::readFile(dir.path() / "card.cdx"), cdx);
}

TEST_F(Commands, DeleteMarksTheCardAndIgnoresUnknownOrDeletedOnes) {
    ASSERT_EQ(cardFields(1004).at("_deleted"), " ");
    EXPECT_EQ(apply({{"COMMAND", "D"}, {"CARD_NO", "1004"}}), 0);
    EXPECT_EQ(cardFields(1004).at("_deleted"), "*");
    EXPECT_EQ(apply({{"COMMAND", "D"}, {"CARD_NO", "1004"}}), 0);
    EXPECT_EQ(cardFields(1004).at("_deleted"), "*");
    const std::string dbf = testing_support::readFile(card);
    EXPECT_EQ(apply({{"COMMAND", "D"}, {"CARD_NO", "999999"}}), 0);
    EXPECT_EQ(testing_support::readFile(card), dbf);
}

TEST_F(Commands, IncrementAddsToTheNamedNumericField) {
    struct Case {
        double number;
        const char* desc;
        const char* field;  // field to look at
        const char* expected;
    };
    makeCard(7900, 1, {{"DEBIT_LEFT", "10"}, {"EXP_IRY", "20010101"}, {"DESC", "d"}});
    const Case cases[] = {
        {7900, "debit_left", "DEBIT_LEFT", "13"},
        {7900, "DEBIT_LEFT", "DEBIT_LEFT", "16"},
        {7900, "Debit_Left          ", "DEBIT_LEFT", "19"},
        {7900, "no_such", "DEBIT_LEFT", "19"},
        {7900, "exp_iry", "EXP_IRY", "20010101"},   // a date holds no number: unchanged
        {7900, "desc", "DESC", "3"},                // character text without digits reads 0
        {1007, "debit_left", "DEBIT_LEFT", "201"},  // deleted card: unchanged
    };
    for (const Case& c : cases) {
        EXPECT_EQ(apply({{"COMMAND", "I"},
                         {"CARD_NO", number_text(c.number)},
                         {"DESC", c.desc},
                         {"ADD_VALUE", "3"}}),
                  0)
            << c.desc;
        EXPECT_TRUE(requestLeft);
        const long n = processing_testing::findCard(card, c.number);
        EXPECT_EQ(processing_testing::readRecord(card, n).at(c.field), c.expected) << c.desc;
    }
    EXPECT_EQ(
        apply(
            {{"COMMAND", "I"}, {"CARD_NO", "999999"}, {"DESC", "debit_left"}, {"ADD_VALUE", "3"}}),
        0);
}

TEST_F(Commands, NextMonthIgnoresYears) {
    const auto date = [](int y, int m, int d) { return store::calendarFromDay(day(y, m, d)); };
    EXPECT_TRUE(isNextMonth(date(2001, 12, 31), date(2002, 1, 31)));
    EXPECT_TRUE(isNextMonth(date(1999, 4, 1), date(2030, 5, 31)));
    EXPECT_FALSE(isNextMonth(date(2001, 5, 1), date(2001, 5, 31)));
    EXPECT_FALSE(isNextMonth(date(2001, 5, 1), date(2001, 7, 1)));
    EXPECT_FALSE(isNextMonth(date(2002, 1, 1), date(2001, 12, 1)));
}

// A card table whose NAME tag has a collation (keys this engine cannot compute). A request that
// would change that tag's entry stays queued with "Error Locking File..." and its unit undone;
// requests that do not touch the tag are applied; the context never enters its error state,
// so later passes go on applying, and the box naming the tag is shown once for the run.
TEST(CollatedCardTag, OnlyRequestsThatWouldChangeItStayQueued) {
    TempDir dir;
    if (!testing_support::copyFixtureSet("small", dir.path()))
        GTEST_SKIP() << "the shared fixtures are missing: " << testing_support::sharedDir();
    const std::filesystem::path queue = dir.path() / "cardquil.dbf";
    const std::filesystem::path card = dir.path() / "card.dbf";
    std::string cdx = testing_support::readFile(dir.path() / "card.cdx");
    const std::size_t pool = cdx.find("Upper( LAST_NAME + FIRST_NAME )");
    ASSERT_NE(pool, std::string::npos);
    cdx.replace(pool - 512 + 494, 7, "GENERAL");  // the tag header's collation name
    std::ofstream(dir.path() / "card.cdx", std::ios::binary | std::ios::trunc) << cdx;
    processing_testing::emptyQueue(queue);
    const std::string cardBefore = processing_testing::readRecord(card, 1)["LAST_NAME"];
    ASSERT_EQ(processing_testing::readRecord(card, 1)["CARD_NO"], "1004");

    processing_testing::appendRequests(
        queue,
        {{{"COMMAND", "I"}, {"CARD_NO", "1004"}, {"DESC", "debit_left"}, {"ADD_VALUE", "5"}},
         {{"COMMAND", "A"}, {"CARD_NO", "1004"}, {"CARD_TYPE", "4"}, {"LAST_NAME", "Renamed"}},
         {{"COMMAND", "A"}, {"CARD_NO", "-1011"}, {"CARD_TYPE", "2"}, {"GROUP_NO", "8"}}});
    Context ctx;
    FixedHost host(day(2001, 5, 15));
    PollState state;
    state.packDone = true;
    PassReport report;
    EXPECT_EQ(
        runPollPass(ctx.code, dir.path().string() + "/", state, host, processCommand, &report),
        StatusProcessing);
    ASSERT_EQ(report.requests.size(), 3u);
    EXPECT_EQ(report.requests[0].result, 0);
    EXPECT_EQ(report.requests[1].result, StatusLockError);
    EXPECT_EQ(report.requests[2].result, 0);
    EXPECT_FALSE(ctx.code.inErrorState());
    EXPECT_EQ(processing_testing::readRecord(queue, 1)["_deleted"], "*");
    EXPECT_EQ(processing_testing::readRecord(queue, 2)["_deleted"], " ");
    EXPECT_EQ(processing_testing::readRecord(queue, 3)["_deleted"], "*");
    EXPECT_EQ(processing_testing::readRecord(card, 1)["LAST_NAME"], cardBefore);
    EXPECT_EQ(processing_testing::readRecord(card, 1)["DEBIT_LEFT"], "398");
    EXPECT_EQ(
        processing_testing::readRecord(card, processing_testing::findCard(card, -1011))["GROUP_NO"],
        "8");

    // The next pass retries the queued request (refused again) and applies the new one; it
    // ends on the refused request's status, and the box is not shown a second time.
    processing_testing::appendRequest(
        queue, {{"COMMAND", "A"}, {"CARD_NO", "1004"}, {"CARD_TYPE", "4"}, {"LAST_NAME", "Again"}});
    processing_testing::appendRequest(
        queue, {{"COMMAND", "A"}, {"CARD_NO", "-1011"}, {"CARD_TYPE", "2"}, {"GROUP_NO", "9"}});
    EXPECT_EQ(
        runPollPass(ctx.code, dir.path().string() + "/", state, host, processCommand, &report),
        StatusProcessing);
    ASSERT_EQ(report.requests.size(), 3u);
    EXPECT_EQ(report.requests[0].result, StatusLockError);
    EXPECT_EQ(report.requests[1].result, StatusLockError);
    EXPECT_EQ(report.requests[2].result, 0);
    EXPECT_EQ(
        processing_testing::readRecord(card, processing_testing::findCard(card, -1011))["GROUP_NO"],
        "9");
    EXPECT_EQ(processing_testing::readRecord(card, 1)["LAST_NAME"], cardBefore);
    ASSERT_EQ(ctx.boxes.size(), 1u);
    EXPECT_NE(ctx.boxes[0].find("NAME"), std::string::npos) << ctx.boxes[0];
    EXPECT_NE(ctx.boxes[0].find("GENERAL"), std::string::npos) << ctx.boxes[0];
    EXPECT_FALSE(ctx.code.inErrorState());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "cardquil.cqu") &&
                 std::filesystem::file_size(dir.path() / "cardquil.cqu") > 0);
}

}  // namespace
