// Tables that other programs keep up to date as well: an entry that is not under the key its
// record gives is found and taken out when the record changes (and reported), a walk in tag
// order goes on from the entry it stands on whatever the record holds by now or whoever changed
// the index since, and fields holding what no clean writer stores are keyed so that a later
// change finds their entries again.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>

#include "platform/os/file.h"
#include "store/cdx/index_file.h"
#include "store/cdx/node_codec.h"
#include "store/index/table_index.h"
#include "store/kit/data4.h"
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
    platform::Error error;
    platform::File file = platform::File::open(cdxPath, platform::OpenMode::ReadWrite, &error);
    ASSERT_TRUE(file.isOpen()) << error.message();
    cdx::IndexFile index;
    ASSERT_EQ(cdx::IndexFile::open(file, &index), Status::Kind::Ok);
    const int tag = index.findTag(tagName);
    ASSERT_GE(tag, 0);
    ASSERT_EQ(index.setCharacterKeys(tag, characterKeys), Status::Kind::Ok);
    ASSERT_EQ(index.remove(tag, key, n), Status::Kind::Ok);
    if (newKey) {
        ASSERT_EQ(index.insert(tag, *newKey, n), Status::Kind::Ok);
    }
    ASSERT_EQ(index.bumpChangeCounter(), Status::Kind::Ok);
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
            ASSERT_EQ(t.get()->index()->walk(tag->number, &held), store::Status::Kind::Ok);
            for (std::uint32_t r = 1; r <= static_cast<std::uint32_t>(d4recCount(t.get())); ++r) {
                const bool inTag = std::find(held.begin(), held.end(), r) != held.end();
                if (inTag != c.notHolder) {
                    n = r;
                    if (r > 5) break;  // one from the middle of the table
                }
            }
            ASSERT_NE(n, 0u);
            ASSERT_EQ(t.get()->readRecord(n), store::Status::Kind::Ok);
            const std::string key = t.get()->index()->recordKey(tag->number, t.get()->record());
            if (c.misplace) {
                std::string other = key;
                other.back() = static_cast<char>(other.back() ^ 0x01);  // a nearby wrong key
                const bool characterKeys = !t.get()->index()->isNumericTag(tag->number);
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
        ASSERT_EQ(t.get()->readRecord(n), store::Status::Kind::Ok);
        ASSERT_EQ(d4lock(t.get(), static_cast<long>(n)), 0);
        f4assign(d4field(t.get(), c.field), c.value);
        ASSERT_EQ(d4unlock(t.get()), 0);
        EXPECT_EQ(ctx.code.repairsReported(), static_cast<std::uint64_t>(c.repairs));
        EXPECT_EQ(d4check(t.get()), std::vector<std::string>{});
        EXPECT_TRUE(ctx.boxes.empty());
    }
}

std::uint32_t le32(const std::string& b, std::size_t at) {
    return readLe32(b.data() + at);
}
// The first leaf of a tag: down the first children from its root.
std::uint32_t firstLeaf(const std::string& cdx, std::uint32_t header, std::size_t keyLength) {
    std::uint32_t page = le32(cdx, header);
    while ((static_cast<unsigned char>(cdx[page]) & 2) == 0) {
        const std::size_t child = page + 12 + keyLength + 4;  // big-endian child offset
        page = 0;
        for (int i = 0; i < 4; ++i) page = (page << 8) | static_cast<unsigned char>(cdx[child + i]);
    }
    return page;
}

// `cardq check` (d4check) on files broken on purpose reports each fault that breaks readers or
// writers, says a reindex repairs it, and after the reindex finds none; what valid writers leave
// behind (unused bytes not cleared, the free-page list in use, pages no tag reaches) passes.
TEST_F(SharedWriter, CheckReportsWhatBreaksReadersAndAcceptsWhatValidWritersLeave) {
    std::uint32_t header = 0, n = 7;
    std::size_t keyLength = 0;
    std::string key;
    {
        Context ctx;
        OpenTable t(d4open(ctx.code, dir / "card"));
        ASSERT_TRUE(t);
        ASSERT_EQ(d4check(t.get()), std::vector<std::string>{});
        Tag4* tag = d4tag(t.get(), "EXPIRY");
        platform::File file =
            platform::File::open(dir.path() / "card.cdx", platform::OpenMode::ReadOnly, nullptr);
        cdx::IndexFile index;
        ASSERT_EQ(cdx::IndexFile::open(file, &index), Status::Kind::Ok);
        header = index.tags()[static_cast<std::size_t>(tag->number)].headerOffset;
        keyLength = index.tags()[static_cast<std::size_t>(tag->number)].keyLength;
        ASSERT_EQ(t.get()->readRecord(n), store::Status::Kind::Ok);
        key = t.get()->index()->recordKey(tag->number, t.get()->record());
    }
    const std::string good = testing_support::readFile(dir.path() / "card.cdx");
    std::string wrongKey = key;
    wrongKey.back() = static_cast<char>(wrongKey.back() ^ 0x01);
    using Damage = std::function<void(std::string&)>;
    const std::uint32_t leaf = firstLeaf(good, header, keyLength);
    const struct {
        const char* what;
        Damage damage;         // on the file's bytes, or none
        bool misplace, keep;   // the entry of record n put under another key / left out
        bool twice;            // a second entry of record n
        const char* reported;  // a text the report holds; nullptr: the file passes
    } cases[] = {
        {"unused bytes not cleared",
         [&](std::string& b) {
             const std::size_t count = store::readLe16(b.data() + leaf + 2);
             const std::size_t used = 24 + count * static_cast<unsigned char>(b[leaf + 23]);
             const std::size_t unused = store::readLe16(b.data() + leaf + 12);
             for (std::size_t i = 0; i < unused; ++i) b[leaf + used + i] = '\xAA';
         },
         false, false, false, nullptr},
        {"free list in use, a page no tag reaches",
         [&](std::string& b) {
             const auto page = static_cast<std::uint32_t>(b.size());
             b.append(512, '\0');
             writeLe32(b.data() + page, 0xFFFFFFFF);
             writeLe32(b.data() + 4, page);
             b.append(512, '\x5A');
         },
         false, false, false, nullptr},
        {"free space count off by one", [&](std::string& b) { b[leaf + 12] ^= 1; }, false, false,
         false, "free space"},
        {"sibling link broken", [&](std::string& b) { writeLe32(b.data() + leaf + 4, leaf); },
         false, false, false, "sibling"},
        {"entry under another key", nullptr, true, true, false,
         "is under a key that is not its record's key"},
        {"record missing", nullptr, true, false, false, "is missing"},
        {"record twice", nullptr, false, false, true, "is in the tag 2 times"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        if (c.damage) c.damage(bytes);
        {
            std::ofstream out(dir.path() / "card.cdx", std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        if (c.misplace)
            misplaceEntry(dir.path() / "card.cdx", "EXPIRY", n, key,
                          c.keep ? std::optional<std::string>(wrongKey) : std::nullopt, true);
        if (c.twice) {
            platform::Error error;
            platform::File file = platform::File::open(dir.path() / "card.cdx",
                                                       platform::OpenMode::ReadWrite, &error);
            cdx::IndexFile index;
            ASSERT_EQ(cdx::IndexFile::open(file, &index), Status::Kind::Ok);
            const int tag = index.findTag("EXPIRY");
            ASSERT_EQ(index.setCharacterKeys(tag, true), Status::Kind::Ok);
            ASSERT_EQ(index.insert(tag, wrongKey, n), Status::Kind::Ok);
        }
        Context ctx;
        OpenTable t(d4open(ctx.code, dir / "card"));
        ASSERT_TRUE(t);
        const std::vector<std::string> faults = d4check(t.get());
        if (!c.reported) {
            EXPECT_EQ(faults, std::vector<std::string>{});
            continue;
        }
        ASSERT_FALSE(faults.empty());
        bool named = false;
        for (const std::string& f : faults) {
            named = named || f.find(c.reported) != std::string::npos;
            EXPECT_TRUE(TableIndex::reindexRepairs(f)) << f;
        }
        EXPECT_TRUE(named) << ::testing::PrintToString(faults);
        ASSERT_EQ(d4reindex(t.get()), 0);
        EXPECT_EQ(d4check(t.get()), std::vector<std::string>{});
    }
    // Faults a reindex leaves as they are: the table's header, a tag header's root offset.
    EXPECT_FALSE(TableIndex::reindexRepairs("table: the header counts 9 records but ..."));
    EXPECT_FALSE(TableIndex::reindexRepairs("directory: page 0x400: left sibling ..."));
}

// Another program changes a record between our read of it and our lock: the lock reads it
// again, so our write keeps that change instead of putting back what we had read.
TEST_F(SharedWriter, ALockReadsTheRecordAgainSoAWriteKeepsAnotherProgramsChange) {
    Context ours, theirs;
    OpenTable t(d4open(ours.code, dir / "card"));
    OpenTable other(d4open(theirs.code, dir / "card"));
    ASSERT_TRUE(t && other);
    const std::uint32_t n = 5;
    ASSERT_EQ(t.get()->readRecord(n), store::Status::Kind::Ok);
    ASSERT_EQ(other.get()->readRecord(n), store::Status::Kind::Ok);
    ASSERT_EQ(d4lock(other.get(), n), 0);
    f4assign(d4field(other.get(), "last_name"), "Otherprog");
    ASSERT_EQ(d4unlock(other.get()), 0);
    ASSERT_EQ(d4lock(t.get(), n), 0);
    f4assignInt(d4field(t.get(), "group_no"), 5);
    ASSERT_EQ(d4unlock(t.get()), 0);
    ASSERT_EQ(t.get()->readRecord(n), store::Status::Kind::Ok);
    EXPECT_EQ(std::string(f4str(d4field(t.get(), "last_name"))).substr(0, 9), "Otherprog");
    EXPECT_EQ(f4int(d4field(t.get(), "group_no")), 5);
    EXPECT_EQ(d4check(t.get()), std::vector<std::string>{});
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
    ASSERT_EQ(t.get()->index()->walk(tag->number, &stored), store::Status::Kind::Ok);
    ASSERT_GT(stored.size(), 10u);
    // Every record's expiry moved far ahead in the table file only; the tag is not touched.
    const std::size_t expiry = static_cast<std::size_t>(t.get()->schema().findField("EXP_IRY"));
    const FieldInfo& field = t.get()->schema().fields[expiry];
    platform::Error error;
    platform::File table =
        platform::File::open(dir.path() / "card.dbf", platform::OpenMode::ReadWrite, &error);
    for (std::uint32_t n = 1; n <= stored.size(); ++n) {
        const std::uint64_t at = t.get()->schema().headerLength +
                                 std::uint64_t{n - 1} * t.get()->schema().recordLength +
                                 field.offset;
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
    ASSERT_EQ(t.get()->index()->walk(tag->number, &before), store::Status::Kind::Ok);
    // The last record in the order moves to the front, behind the walk.
    const std::uint32_t moved = before.back();
    ASSERT_EQ(writer.get()->readRecord(moved), store::Status::Kind::Ok);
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
        ASSERT_EQ(t.get()->readRecord(n), store::Status::Kind::Ok);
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
        ASSERT_EQ(t.get()->index()->walk(tag->number, &stored), store::Status::Kind::Ok);
        EXPECT_EQ(kitWalk(t.get(), tag), stored);
        d4tagSelect(t.get(), nullptr);
        // Changed again: its entry is found under the key the odd value gave.
        ASSERT_EQ(t.get()->readRecord(n), store::Status::Kind::Ok);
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
