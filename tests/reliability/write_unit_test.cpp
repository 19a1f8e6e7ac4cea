// Write units and table journals seen from outside: a unit that never closed is undone whole
// (its appended card and its deletion mark included), a record that another program changed
// since makes the undo leave everything as it is, one applier at a time holds a queue's log,
// and a drain leaves no file of its own in the data folder.
#include <gtest/gtest.h>

#include <set>

#include "crash_harness.h"
#include "store/kit.h"
#include "store/write_unit.h"
#include "test_support.h"

namespace {

using testing_support::Context;
using testing_support::TempDir;

bool haveFixtures() {
    return std::filesystem::exists(testing_support::sharedDir() / "fixtures/xbase/small");
}

// What one applied "A" for a new card and an "I" do inside a unit, with the mark of queue
// record 1 written last; the unit is then left without commit().
void applyWithoutCommit(store::Code4& code, const crash::Scenario& s) {
    store::OpenTable queue(store::d4open(code, s.table("cardquil")));
    ASSERT_TRUE(queue);
    ASSERT_EQ(store::d4top(queue.get()), 0);
    store::WriteUnit unit(queue.get());
    ASSERT_EQ(unit.status(), 0);
    {
        store::OpenTable card(store::d4open(code, s.table("card")));
        ASSERT_TRUE(card);
        ASSERT_EQ(store::d4appendBlank(card.get()), 0);
        store::f4assignDouble(store::d4field(card.get(), "CARD_NO"), 424242);
        ASSERT_EQ(store::d4unlock(card.get()), 0);
        ASSERT_EQ(store::d4top(card.get()), 0);
        ASSERT_EQ(store::d4lock(card.get(), 1), 0);
        store::f4assignInt(store::d4field(card.get(), "DEBIT_LEFT"), 5);
        store::f4assign(store::d4field(card.get(), "LAST_NAME"), "Undone");
    }  // the close writes record 1
    ASSERT_EQ(store::d4lock(queue.get(), 1), 0);
    store::d4delete(queue.get());
    ASSERT_EQ(store::d4unlock(queue.get()), 0);
}

TEST(WriteUnit, AUnitThatNeverClosedIsUndoneWhole) {
    if (!haveFixtures()) GTEST_SKIP() << "the shared fixtures are missing";
    TempDir dir;
    crash::Scenario s;
    ASSERT_TRUE(s.prepare(dir.path(), 3, 4));
    std::vector<std::string> faults;
    const std::vector<crash::Row> cardsBefore = crash::readRows(s.table("card"), &faults);
    const std::vector<crash::Row> queueBefore = crash::readRows(s.table("cardquil"), &faults);
    {
        Context context;
        applyWithoutCommit(context.code, s);
    }
    // As the process left it: the unit's changes are on the disk.
    EXPECT_EQ(crash::readRows(s.table("card"), &faults).size(), cardsBefore.size() + 1);
    EXPECT_TRUE(crash::readRows(s.table("cardquil"), &faults).front().deleted);

    Context next;
    store::OpenTable queue(store::d4open(next.code, s.table("cardquil")));
    ASSERT_TRUE(queue);
    EXPECT_EQ(store::recoverWriteUnit(queue.get()), 0);
    queue.reset();
    const std::vector<crash::Row> cardsAfter = crash::readRows(s.table("card"), &faults);
    ASSERT_EQ(cardsAfter.size(), cardsBefore.size()) << "the appended card is taken away";
    for (std::size_t i = 0; i < cardsAfter.size(); ++i)
        EXPECT_EQ(cardsAfter[i].fields, cardsBefore[i].fields) << i;
    EXPECT_FALSE(crash::readRows(s.table("cardquil"), &faults).front().deleted)
        << "the mark is undone";
    EXPECT_EQ(crash::readRows(s.table("cardquil"), &faults).size(), queueBefore.size());
    EXPECT_TRUE(crash::tableFaults(s.table("card")).empty());
    EXPECT_TRUE(faults.empty()) << faults.front();
}

TEST(WriteUnit, ARecordChangedSinceIsNotOverwritten) {
    if (!haveFixtures()) GTEST_SKIP() << "the shared fixtures are missing";
    TempDir dir;
    crash::Scenario s;
    ASSERT_TRUE(s.prepare(dir.path(), 3, 4));
    {
        Context context;
        applyWithoutCommit(context.code, s);
    }
    {
        // Another program changes the card after the unit died.
        Context other;
        store::OpenTable card(store::d4open(other.code, s.table("card")));
        ASSERT_EQ(store::d4top(card.get()), 0);
        ASSERT_EQ(store::d4lock(card.get(), 1), 0);
        store::f4assign(store::d4field(card.get(), "LAST_NAME"), "Other");
    }
    Context next;
    store::OpenTable queue(store::d4open(next.code, s.table("cardquil")));
    EXPECT_EQ(store::recoverWriteUnit(queue.get()), 0);
    queue.reset();
    std::vector<std::string> faults;
    const std::vector<crash::Row> cards = crash::readRows(s.table("card"), &faults);
    EXPECT_EQ(cards.front().fields.at("LAST_NAME"), "Other");
    EXPECT_EQ(cards.back().fields.at("CARD_NO"), "424242") << "nothing of the unit is undone";
    EXPECT_TRUE(crash::readRows(s.table("cardquil"), &faults).front().deleted);
}

TEST(WriteUnit, OneApplierAtATimeHoldsAQueuesLog) {
    if (!haveFixtures()) GTEST_SKIP() << "the shared fixtures are missing";
    TempDir dir;
    crash::Scenario s;
    ASSERT_TRUE(s.prepare(dir.path(), 3, 2));
    Context first, second(1, 1);
    store::OpenTable a(store::d4open(first.code, s.table("cardquil")));
    store::OpenTable b(store::d4open(second.code, s.table("cardquil")));
    ASSERT_TRUE(a && b);
    store::WriteUnit held(a.get());
    ASSERT_EQ(held.status(), 0);
    store::WriteUnit refused(b.get());
    EXPECT_EQ(refused.status(), store::r4locked);
    EXPECT_EQ(held.commit(), 0);
}

TEST(WriteUnit, ADrainLeavesNoFileOfItsOwn) {
    if (!haveFixtures()) GTEST_SKIP() << "the shared fixtures are missing";
    TempDir dir;
    crash::Scenario s;
    ASSERT_TRUE(s.prepare(dir.path(), 3, 8));
    std::set<std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        before.insert(entry.path().filename());
    ASSERT_EQ(crash::runCardq({"drain", dir.path().string()}), 0);
    std::set<std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        after.insert(entry.path().filename());
    EXPECT_EQ(after, before);
    EXPECT_TRUE(s.checkComplete().empty());
}

}  // namespace
