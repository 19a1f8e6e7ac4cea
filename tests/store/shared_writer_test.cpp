// Tables that other programs keep up to date as well: an entry that is not under the key its
// record gives is found and taken out when the record changes (and reported), a walk in tag
// order goes on from the entry it stands on whatever the record holds by now or whoever changed
// the index since, and fields holding what no clean writer stores are keyed so that a later
// change finds their entries again.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "platform/file.h"
#include "store/cdx/index_file.h"
#include "store/table_index.h"
#include "test_support.h"

using namespace store;
using testing_support::Context;
using testing_support::TempDir;

namespace {

std::vector<std::uint32_t> kitWalk(Data4* t, Tag4* tag) {
    d4tagSelect(t, tag);
    std::vector<std::uint32_t> order;
    for (int r = d4top(t); r == 0; r = d4skip(t))
        order.push_back(static_cast<std::uint32_t>(d4recNo(t)));
    return order;
}

// Changes the index file as a writer with another idea of a record's key would: takes record
// n's entry out of the tag and, when newKey is given, stores it under that key instead.
void misplaceEntry(const std::filesystem::path& cdxPath, const std::string& tagName,
                   std::uint32_t n, const std::string& key,
                   const std::optional<std::string>& newKey, bool characterKeys) {
    int error = 0;
    platform::File file = platform::File::open(cdxPath, platform::OpenMode::ReadWrite, &error);
    ASSERT_TRUE(file.isOpen()) << error;
    cdx::IndexFile index;
    ASSERT_EQ(cdx::IndexFile::open(file, &index), cdx::CdxStatus::Ok);
    const int tag = index.findTag(tagName);
    ASSERT_GE(tag, 0);
    ASSERT_EQ(index.setCharacterKeys(tag, characterKeys), cdx::CdxStatus::Ok);
    ASSERT_EQ(index.remove(tag, key, n), cdx::CdxStatus::Ok);
    if (newKey) {
        ASSERT_EQ(index.insert(tag, *newKey, n), cdx::CdxStatus::Ok);
    }
    ASSERT_EQ(index.bumpChangeCounter(), cdx::CdxStatus::Ok);
}

class SharedWriter : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing_support::copyFixtureSet("small", dir.path()))
            GTEST_SKIP() << "the shared fixtures are not here (" << testing_support::sharedDir()
                         << ")";
    }
    TempDir dir;
};

// A record whose entry is not where its bytes say: on a change the write finds it by a scan of
// the tag, takes it out and reports the repair, and the tag ends exact. On a unique tag a record
// that does not hold its value is the normal case: nothing to repair, nothing reported.
TEST_F(SharedWriter, AnEntryNotUnderItsRecordsKeyIsTakenOutWhenTheRecordChanges) {
    const struct {
        const char* name;
        const char* tag;
        const char* field;
        const char* value;
        bool misplace;   // put the entry under another key first
        bool keepEntry;  // ... or leave it out altogether
        bool notHolder;  // unique tag: a record whose value another record holds
        int repairs;
    } cases[] = {
        {"entry under another key", "EXPIRY", "exp_iry", "20300101", true, true, false, 1},
        {"entry missing", "EXPIRY", "exp_iry", "20300101", true, false, false, 1},
        {"numeric tag, entry under another key", "CARD_NO", "card_no", "77777", true, true, false,
         1},
        {"unique tag, holder's entry under another key", "UNAME", "last_name", "Zzyzx", true, true,
         false, 1},
        {"unique tag, value held by another record", "UNAME", "last_name", "Zzyzx", false, false,
         true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir copy;
        ASSERT_TRUE(testing_support::copyFixtureSet("small", copy.path()));
        std::uint32_t n = 0;
        {
            Context ctx;
            OpenTable t(d4open(ctx.code, copy / "card"));
            ASSERT_TRUE(t);
            Tag4* tag = d4tag(t.get(), c.tag);
            ASSERT_NE(tag, nullptr);
            std::vector<std::uint32_t> held;
            ASSERT_EQ(t.get()->index->walk(tag->number, &held), 0);
            for (std::uint32_t r = 1; r <= static_cast<std::uint32_t>(d4recCount(t.get())); ++r) {
                const bool inTag = std::find(held.begin(), held.end(), r) != held.end();
                if (inTag != c.notHolder) {
                    n = r;
                    if (r > 5) break;  // one from the middle of the table
                }
            }
            ASSERT_NE(n, 0u);
            ASSERT_EQ(t.get()->readRecord(n), 0);
            const std::string key = t.get()->index->recordKey(tag->number, t.get()->record);
            if (c.misplace) {
                std::string other = key;
                other.back() = static_cast<char>(other.back() ^ 0x01);  // a nearby wrong key
                const bool characterKeys = !t.get()->index->isNumericTag(tag->number);
                t.reset();
                misplaceEntry(copy.path() / "card.cdx", c.tag, n, key,
                              c.keepEntry ? std::optional<std::string>(other) : std::nullopt,
                              characterKeys);
            }
        }
        Context ctx;
        OpenTable t(d4open(ctx.code, copy / "card"));
        ASSERT_TRUE(t);
        if (c.misplace) {
            EXPECT_FALSE(d4check(t.get()).empty()) << "the fault is seen";
        }
        ASSERT_EQ(t.get()->readRecord(n), 0);
        ASSERT_EQ(d4lock(t.get(), static_cast<long>(n)), 0);
        f4assign(d4field(t.get(), c.field), c.value);
        ASSERT_EQ(d4unlock(t.get()), 0);
        EXPECT_EQ(ctx.code.repairsReported(), static_cast<std::uint64_t>(c.repairs));
        EXPECT_EQ(d4check(t.get()), std::vector<std::string>{});
        EXPECT_TRUE(ctx.boxes.empty());
    }
}

// The record under the walk is changed behind the index's back (as another program does before
// it updates the tag, or as one that keys the bytes otherwise left it): the walk still goes on
// from the entry it stands on and lists every entry once, in the stored order.
TEST_F(SharedWriter, AWalkGoesOnFromTheStoredEntryNotFromTheRecordsContents) {
    Context ctx;
    OpenTable t(d4open(ctx.code, dir / "card"));
    ASSERT_TRUE(t);
    Tag4* tag = d4tag(t.get(), "EXPIRY");
    std::vector<std::uint32_t> stored;
    ASSERT_EQ(t.get()->index->walk(tag->number, &stored), 0);
    ASSERT_GT(stored.size(), 10u);
    // Every record's expiry moved far ahead in the table file only; the tag is not touched.
    const std::size_t expiry = static_cast<std::size_t>(t.get()->schema.findField("EXP_IRY"));
    const FieldInfo& field = t.get()->schema.fields[expiry];
    int error = 0;
    platform::File table =
        platform::File::open(dir.path() / "card.dbf", platform::OpenMode::ReadWrite, &error);
    for (std::uint32_t n = 1; n <= stored.size(); ++n) {
        const std::uint64_t at = t.get()->schema.headerLength +
                                 std::uint64_t{n - 1} * t.get()->schema.recordLength + field.offset;
        ASSERT_TRUE(table.writeAt(at, std::string_view(n % 2 ? "29991231" : "00000000")));
    }
    EXPECT_EQ(kitWalk(t.get(), tag), stored);
}

// Another handle changes the tag under a walk: the walk seeks its entry again and goes on with
// what follows it now, each entry once; a record moved behind the walk is not met again.
TEST_F(SharedWriter, AWalkSeeksItsEntryAgainWhenTheIndexChangedUnderneath) {
    Context ctx, other;
    OpenTable t(d4open(ctx.code, dir / "card"));
    OpenTable writer(d4open(other.code, dir / "card"));
    ASSERT_TRUE(t && writer);
    Tag4* tag = d4tag(t.get(), "CARD_NO");
    d4tagSelect(t.get(), tag);
    std::vector<std::uint32_t> seen;
    ASSERT_EQ(d4top(t.get()), 0);
    for (int i = 0; i < 10; ++i) {
        seen.push_back(static_cast<std::uint32_t>(d4recNo(t.get())));
        ASSERT_EQ(d4skip(t.get()), 0);
    }
    const long here = d4recNo(t.get());
    std::vector<std::uint32_t> before;
    ASSERT_EQ(t.get()->index->walk(tag->number, &before), 0);
    // The last record in the order moves to the front, behind the walk.
    const std::uint32_t moved = before.back();
    ASSERT_EQ(writer.get()->readRecord(moved), 0);
    ASSERT_EQ(d4lock(writer.get(), static_cast<long>(moved)), 0);
    f4assignInt(d4field(writer.get(), "card_no"), -999999);
    ASSERT_EQ(d4unlock(writer.get()), 0);
    for (int r = 0; r == 0; r = d4skip(t.get()))
        seen.push_back(static_cast<std::uint32_t>(d4recNo(t.get())));
    const std::vector<std::uint32_t> expected(before.begin(), before.end() - 1);
    EXPECT_EQ(seen, expected) << "stood on record " << here;
    EXPECT_EQ(d4check(t.get()), std::vector<std::string>{});
}

// What no clean writer stores, keyed by the documented rule: a date of NUL bytes or zeros is
// the empty date, letters in a number end it, a lone sign is 0. Each value is written, then
// changed again: the second change finds the entry the first one made, so every tag stays exact
// and nothing needs repairing, and every tag walks in the order of its stored entries.
TEST_F(SharedWriter, FieldsHoldingWhatNoWriterShouldAreKeyedSoALaterChangeFindsThem) {
    using namespace std::string_literals;
    const struct {
        const char* field;
        std::string stored;
        const char* tag;
        std::string seek;  // a key text that must find the record afterwards
    } cases[] = {
        {"exp_iry", "\0\0\0\0\0\0\0\0"s, "EXPIRY", "        "},
        {"exp_iry", "00000000", "EXPIRY", "        "},
        {"exp_iry", "2024\0\0\0\0"s, "EXPIRY", "        "},
        {"exp_iry", "20241301", "EXPIRY", "        "},
        {"strt_date", "00000000", "START", "        "},
        {"strt_date", "\0\0\0\0\0\0\0\0"s, "START", "00000000"},
        {"card_no", "12AB", "CARD_NO", "12"},
        {"card_no", "-", "CARD_NO", "0"},
        {"card_no", "ABC", "CARD_NO", "0"},
        {"card_no", "\0\0\0\0"s, "CARD_NO", "0"},
        {"group_no", "+", "GROUPD", "0"},
        {"last_name", "\0\0\0"s, "UNAME", ""},
    };
    Context ctx;
    OpenTable t(d4open(ctx.code, dir / "card"));
    ASSERT_TRUE(t);
    std::uint32_t n = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = " + ::testing::PrintToString(c.stored));
        n = n % static_cast<std::uint32_t>(d4recCount(t.get())) + 3;
        ASSERT_EQ(t.get()->readRecord(n), 0);
        ASSERT_EQ(d4lock(t.get(), static_cast<long>(n)), 0);
        f4assign(d4field(t.get(), c.field), c.stored);
        ASSERT_EQ(d4unlock(t.get()), 0);
        EXPECT_EQ(d4check(t.get()), std::vector<std::string>{});
        Tag4* tag = d4tag(t.get(), c.tag);
        d4tagSelect(t.get(), tag);
        if (std::string_view(c.tag) != "UNAME") {
            EXPECT_EQ(d4seek(t.get(), c.seek), 0);
        }
        std::vector<std::uint32_t> stored;
        ASSERT_EQ(t.get()->index->walk(tag->number, &stored), 0);
        EXPECT_EQ(kitWalk(t.get(), tag), stored);
        d4tagSelect(t.get(), nullptr);
        // Changed again: its entry is found under the key the odd value gave.
        ASSERT_EQ(t.get()->readRecord(n), 0);
        ASSERT_EQ(d4lock(t.get(), static_cast<long>(n)), 0);
        f4assign(d4field(t.get(), c.field),
                 std::string_view(c.field) == "last_name" ? "Oddie" : "7");
        if (std::string_view(c.field).find("date") != std::string_view::npos ||
            std::string_view(c.field) == "exp_iry")
            f4assign(d4field(t.get(), c.field), "20240102");
        ASSERT_EQ(d4unlock(t.get()), 0);
        EXPECT_EQ(d4check(t.get()), std::vector<std::string>{});
    }
    EXPECT_EQ(ctx.code.repairsReported(), 0u);
    EXPECT_TRUE(ctx.boxes.empty()) << ctx.boxes.front();
}

}  // namespace
