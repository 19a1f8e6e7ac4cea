// The undo log as the engine offers it (store/undo_log.h), under rules of the test's own:
// what the caller tagged a unit with comes back as it was given, with what the log shows of each
// unit; the last unit's own bytes are put back on the rules' asking; and without rules nothing
// in a dead run's log is decided.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/coding.h"
#include "store/kit.h"
#include "store/undo_log.h"
#include "test_support.h"

namespace {

using testing_support::Context;
using testing_support::TempDir;

// Rules that tag each unit with the text they are given and keep what settling shows them.
struct RecordingRules final : store::UndoRules {
    struct Seen {
        std::string tag;
        std::string evidence;
        std::uint64_t stamp = 0;
        bool committed = false;
        bool noted = false;
        bool laterIntent = false;
    };
    std::string nextTag;
    std::vector<Seen> seen;
    bool undecided = true;

    store::Status open(store::Data4&, store::UndoOpening& opening, std::vector<char>* tag,
                       std::vector<char>* evidence) override {
        tag->insert(tag->end(), nextTag.begin(), nextTag.end());
        std::uint32_t count = 0;
        if (store::Status r = opening.anchorCount(&count); !r.isOk()) return r;
        store::putLe32(*evidence, count);
        store::putLe64(*evidence, 0x0807060504030201u);
        return store::Status::ok();
    }
    store::Status settle(store::UndoSettling& settling) override {
        for (std::size_t i = 0; i < settling.unitCount(); ++i) {
            const store::UndoUnitView u = settling.unit(i);
            seen.push_back({std::string(u.tag.begin(), u.tag.end()),
                            std::string(u.evidence.begin(), u.evidence.end()), u.stamp, u.committed,
                            u.noted, u.laterIntent});
        }
        if (store::Status r = settling.lockLastUnit(); !r.isOk()) return r;
        std::string reason;
        return settling.undoLastUnit(&undecided, &reason);
    }
    store::Status unreadable(store::UndoSettling& settling, store::LogFault,
                             const std::string&) override {
        return settling.keepLogAside("unreadable", "", false);
    }
    std::string headerWords(store::Data4&, std::uint32_t, int) override { return {}; }
    std::string tagWords(store::Data4&, int, std::span<const char>) override { return {}; }
    std::string evidenceWords(std::span<const char>, bool) override { return {}; }
    std::string commitWords() override { return {}; }
    std::string noteWords() override { return {}; }
};

std::string nameOfRecord(store::Code4& code, const std::string& table, long n) {
    store::OpenTable t(store::d4open(code, table));
    if (!t || store::d4readRecord(t.get(), n) != 0) return "(unreadable)";
    std::string name = store::f4str(store::d4field(t.get(), "name"));
    return name.substr(0, name.find_last_not_of(' ') + 1);
}

void rename(store::Code4& code, const std::string& table, long n, const char* name) {
    store::OpenTable t(store::d4open(code, table));
    ASSERT_TRUE(t);
    ASSERT_EQ(store::d4readRecord(t.get(), n), 0);
    ASSERT_EQ(store::d4lock(t.get(), n), 0);
    store::f4assign(store::d4field(t.get(), "name"), name);
    ASSERT_EQ(store::d4unlock(t.get()), 0);
}

TEST(UndoLog, TheCallersTagsComeBackAsGivenAndOnlyTheLastUnitIsUndone) {
    TempDir dir;
    const std::string anchor =
        testing_support::makeTable(dir.path(), "anchor", {{"NAME", 'C', 10}}).string();
    const std::string card =
        testing_support::makeTable(dir.path(), "card", {{"NAME", 'C', 10}}).string();
    {
        Context setup;
        for (const std::string& table : {anchor, anchor, card}) {
            store::OpenTable t(store::d4open(setup.code, table));
            ASSERT_TRUE(t);
            ASSERT_EQ(store::d4appendBlank(t.get()), 0);
            store::f4assign(store::d4field(t.get(), "name"), "old");
        }
    }

    RecordingRules rules;
    {
        // Two units on the anchor's two records: the first ended, with a note after its
        // commit; the second writes the card again and dies with its run.
        Context run;
        store::code4undoRules(run.code, &rules);
        store::OpenTable a(store::d4open(run.code, anchor));
        ASSERT_TRUE(a);
        ASSERT_EQ(store::d4top(a.get()), 0);
        rules.nextTag = "first unit";
        {
            store::UndoUnit unit(a.get());
            ASSERT_EQ(unit.status(), 0);
            rename(run.code, card, 1, "one");
            ASSERT_EQ(unit.commit(), 0);
            ASSERT_EQ(unit.note(), 0);
            ASSERT_EQ(unit.end(), 0);
        }
        ASSERT_EQ(store::d4skip(a.get()), 0);
        rules.nextTag = "second unit";
        store::UndoUnit unit(a.get());
        ASSERT_EQ(unit.status(), 0);
        rename(run.code, card, 1, "two");
        unit.abandon();
        EXPECT_TRUE(run.boxes.empty());
    }
    const std::filesystem::path log = dir.path() / "anchor.cqu";
    ASSERT_TRUE(std::filesystem::exists(log)) << "a unit left unended keeps its log";

    {
        // Without the rules of its units, the next run decides nothing: the log stays.
        Context next;
        store::OpenTable a(store::d4open(next.code, anchor));
        ASSERT_TRUE(a);
        EXPECT_EQ(store::d4settleUnits(a.get()), store::r4locked);
        a.reset();
        EXPECT_TRUE(std::filesystem::exists(log));
        EXPECT_EQ(nameOfRecord(next.code, card, 1), "two");
        EXPECT_TRUE(next.boxes.empty());
    }

    Context next;
    store::code4undoRules(next.code, &rules);
    store::OpenTable a(store::d4open(next.code, anchor));
    ASSERT_TRUE(a);
    ASSERT_EQ(store::d4settleUnits(a.get()), 0);
    a.reset();
    EXPECT_TRUE(next.boxes.empty());
    EXPECT_FALSE(std::filesystem::exists(log)) << "settled, the log is emptied and removed";
    EXPECT_FALSE(rules.undecided);
    EXPECT_EQ(nameOfRecord(next.code, card, 1), "one") << "the ended unit's write stays";

    ASSERT_EQ(rules.seen.size(), 2u);
    std::string evidence;
    for (const char c : {2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}) evidence.push_back(c);
    const RecordingRules::Seen& first = rules.seen[0];
    const RecordingRules::Seen& second = rules.seen[1];
    EXPECT_EQ(first.tag, "first unit");
    EXPECT_EQ(second.tag, "second unit");
    EXPECT_EQ(first.evidence, evidence);
    EXPECT_EQ(second.evidence, evidence);
    EXPECT_EQ(first.stamp, second.stamp) << "one start of the computer";
    EXPECT_TRUE(first.committed && first.noted && first.laterIntent);
    EXPECT_FALSE(second.committed || second.noted || second.laterIntent);
}

}  // namespace
