// Reading what an independent engine wrote: every fixture tag walks, seeks and verifies as its
// .tags.txt says, keys match the table's fields, and a new file is laid out byte for byte as
// that engine lays it out.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "cdx_test_support.h"
#include "store/cdx/tag_header.h"

namespace {

using namespace store::cdx;
using namespace cdxtest;
namespace fs = std::filesystem;

// GTEST_SKIP returns from the function it is written in, so this has to be a macro: a helper
// function would leave only itself and the test would run on. The closing static_assert takes the
// caller's semicolon.
#define REQUIRE_SHARED()                                                            \
    if (sharedFixtures().empty()) GTEST_SKIP() << "shared fixtures folder missing"; \
    static_assert(true)

// Binary mode matters, since the callers compare whole index files and text translation could
// change bytes. A file that cannot be opened reads as an empty string.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The set is a folder under the shared fixtures and the table a file stem: {"vfp", "card"} copies
// card.cdx of that set and reads vfp/card.tags.txt.
struct FixtureCase {
    const char* set;
    const char* table;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FixtureCase.
void PrintTo(const FixtureCase& c, std::ostream* os) {
    *os << c.set << "/" << c.table;
}

class FixtureTags : public ::testing::TestWithParam<FixtureCase> {};

// The expected list drives the test. Each listed tag is looked up by name, its header fields
// compared, its walk compared record by record, and then its own entries are fed back in as seeks.
TEST_P(FixtureTags, WalkSeekAndVerifyMatchTheIndependentEngine) {
    REQUIRE_SHARED();
    const FixtureCase c = GetParam();
    // Locals are destroyed in reverse order, so declaring the folder first means the index and the
    // file go before it does.
    TempDir dir;
    const fs::path path = copyFixture(c.set, std::string(c.table) + ".cdx", dir);
    const auto expected =
        readExpectedTags(sharedFixtures() / c.set / (std::string(c.table) + ".tags.txt"));
    // With an empty list the loop below would pass without checking a single tag.
    ASSERT_FALSE(expected.empty());
    platform::File file;
    IndexFile index;
    ASSERT_EQ(openFixtureIndex(path, &file, &index), Status::Kind::Ok);
    // The loop visits only listed names, so this count is what catches a tag that the file has and
    // the list lacks.
    EXPECT_EQ(index.tags().size(), expected.size());
    EXPECT_TRUE(index.verifyDirectory().empty());
    const bool everySeek = std::string(c.set) != "large" || envFlag("CQ_CDX_LONG_TESTS");

    for (const auto& [name, want] : expected) {
        SCOPED_TRACE(name);
        const int tag = index.findTag(name);
        ASSERT_GE(tag, 0);
        const TagInfo& info = index.tags()[tag];
        EXPECT_EQ(info.keyExpression, want.keyExpression);
        EXPECT_EQ(info.forExpression, want.forExpression);
        EXPECT_EQ(info.unique, want.unique);
        EXPECT_EQ(info.descending, want.descending);

        std::vector<Entry> entries;
        ASSERT_EQ(index.walk(tag, &entries), Status::Kind::Ok);
        std::vector<std::uint32_t> recnos = recnosOf(entries);
        // walk() gives ascending keys even for a descending tag, while the list is in the tag's
        // order. Reversing also turns the records within one key around: (A,1), (A,2), (B,3)
        // becomes 3, 2, 1.
        if (info.descending) std::reverse(recnos.begin(), recnos.end());
        EXPECT_EQ(recnos, want.recnos);
        const auto faults = index.verify(tag);
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(faults.empty()) << faults.front();

        // The first record listed for each key value, in the tag's own order.
        std::vector<Entry> ordered = entries;
        if (info.descending) std::reverse(ordered.begin(), ordered.end());
        // Equal keys are neighbours here, so comparing with the last one kept is enough. For a
        // descending tag with (A,1), (A,2), (B,3) this keeps (B,3) and (A,2): a seek must land on
        // the highest record of a key, not the lowest.
        std::vector<Entry> firsts;
        for (const Entry& e : ordered) {
            if (firsts.empty() || firsts.back().key != e.key) firsts.push_back(e);
        }
        // With 1,000 distinct keys the step is 3, which makes 334 seeks. Below 300 keys the
        // division gives 0, and the maximum with 1 keeps the loop moving.
        const std::size_t step = everySeek ? 1 : std::max<std::size_t>(1, firsts.size() / 300);
        for (std::size_t i = 0; i < firsts.size(); i += step) {
            SeekResult result;
            ASSERT_EQ(index.seek(tag, firsts[i].key, &result), Status::Kind::Ok);
            ASSERT_EQ(result.outcome, SeekOutcome::Found);
            ASSERT_EQ(result.entry.recno, firsts[i].recno) << "key #" << i;
        }
    }
}

// The generated names join with an underscore because GoogleTest allows no slash in them.
INSTANTIATE_TEST_SUITE_P(
    AllSets, FixtureTags,
    ::testing::Values(FixtureCase{"small", "card"}, FixtureCase{"small", "cardtype"},
                      FixtureCase{"vfp", "card"}, FixtureCase{"vfp", "cardtype"},
                      FixtureCase{"large", "card"}, FixtureCase{"large", "cardtype"},
                      FixtureCase{"expr", "card"}, FixtureCase{"expr", "cardtype"}),
    [](const auto& info) { return std::string(info.param.set) + "_" + info.param.table; });

TEST(FixtureKeys, KeyBytesAreTheTablesFieldValues) {
    REQUIRE_SHARED();
    for (const char* set : {"small", "large"}) {
        SCOPED_TRACE(set);
        TempDir dir;
        platform::File file;
        IndexFile index;
        ASSERT_EQ(openFixtureIndex(copyFixture(set, "card.cdx", dir), &file, &index),
                  Status::Kind::Ok);
        const TableReader table(sharedFixtures() / set / "card.dbf");
        ASSERT_GT(table.recordCount(), 0u);
        // toupper is undefined for negative values, and a byte above 127 may be negative as a
        // plain char, hence the cast to unsigned char first.
        auto upper = [](std::string s) {
            for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            return s;
        };
        std::vector<Entry> entries;
        ASSERT_EQ(index.walk(index.findTag("NAME"), &entries), Status::Kind::Ok);
        for (const Entry& e : entries) {
            // The row is fetched through the entry's own record number, so a correct key attached
            // to the wrong record fails too.
            ASSERT_EQ(e.key,
                      upper(table.field(e.recno, "LAST_NAME") + table.field(e.recno, "FIRST_NAME")))
                << e.recno;
        }
        // The vector is reused, so walk() has to replace its contents: a NAME key left in it would
        // fail the numeric comparison.
        ASSERT_EQ(index.walk(index.findTag("CARD_NO"), &entries), Status::Kind::Ok);
        for (const Entry& e : entries) {
            // stod skips leading blanks and throws on a field of blanks only, which fails the
            // test.
            ASSERT_EQ(e.key, numericKey(std::stod(table.field(e.recno, "CARD_NO")))) << e.recno;
        }
    }
}

TEST(FixtureNavigation, PrefixSeeksAndSteppingBothWays) {
    REQUIRE_SHARED();
    TempDir dir;
    platform::File file;
    IndexFile index;
    ASSERT_EQ(openFixtureIndex(copyFixture("vfp", "card.cdx", dir), &file, &index),
              Status::Kind::Ok);
    const int name = index.findTag("name");
    std::vector<Entry> all;
    ASSERT_EQ(index.walk(name, &all), Status::Kind::Ok);
    ASSERT_GT(all.size(), 100u);

    // Stepping with next() from first() and previous() from last() retraces the walk.
    std::vector<Entry> forward(1), backward(1);
    ASSERT_EQ(index.first(name, &forward[0]), Status::Kind::Ok);
    // The position is the entry passed in, so each step starts from the last one received. Any
    // status but Ok ends the loop, and an error midway shows up as a list shorter than the walk.
    for (Entry e; index.next(name, forward.back(), &e) == Status::Kind::Ok;) forward.push_back(e);
    ASSERT_EQ(index.last(name, &backward[0]), Status::Kind::Ok);
    for (Entry e; index.previous(name, backward.back(), &e) == Status::Kind::Ok;) {
        backward.push_back(e);
    }
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(forward, all);
    EXPECT_EQ(backward, all);

    // A short text finds the first key that begins with it; between keys it stops on the next.
    for (std::size_t i = 0; i < all.size(); i += 37) {
        const std::string prefix = all[i].key.substr(0, 4);
        // This search cannot come back empty, because all[i] itself begins with the prefix.
        const auto firstWith = std::find_if(all.begin(), all.end(), [&](const Entry& e) {
            return e.key.compare(0, 4, prefix) == 0;
        });
        SeekResult r;
        ASSERT_EQ(index.seek(name, prefix, &r), Status::Kind::Ok);
        EXPECT_EQ(r.outcome, SeekOutcome::Found);
        EXPECT_EQ(r.entry, *firstWith);
        std::string between = all[i].key;
        between.back() = '\x01';  // just below the key's final blank
        // Lowering the last byte puts the probe below all[i].key, so a next entry exists. Record 0
        // sorts ahead of the real records, so among equal keys the first is chosen.
        const auto next = std::lower_bound(all.begin(), all.end(), Entry{between, 0});
        ASSERT_EQ(index.seek(name, between, &r), Status::Kind::Ok);
        EXPECT_EQ(r.outcome, next->key == between ? SeekOutcome::Found : SeekOutcome::After);
        EXPECT_EQ(r.entry, *next);
    }
    SeekResult r;
    ASSERT_EQ(index.seek(name, "\xff", &r), Status::Kind::Ok);
    EXPECT_EQ(r.outcome, SeekOutcome::End);

    // Descending tag: the seek goes the tag's way, to the next smaller key when not found.
    const int groupd = index.findTag("GROUPD");
    ASSERT_EQ(index.walk(groupd, &all), Status::Kind::Ok);
    // The walk is ascending, so all.back() holds the largest key, the first in this tag's order.
    // Eight 0xFF bytes lie above it and stop there; eight zero bytes have no smaller key to go on
    // to, hence End.
    ASSERT_EQ(index.seek(groupd, std::string(8, '\xff'), &r), Status::Kind::Ok);
    EXPECT_EQ(r.outcome, SeekOutcome::After);
    EXPECT_EQ(r.entry, all.back());
    ASSERT_EQ(index.seek(groupd, std::string(8, '\0'), &r), Status::Kind::Ok);
    EXPECT_EQ(r.outcome, SeekOutcome::End);
}

TEST(FixtureHeader, TagLookupAndChangeCounter) {
    REQUIRE_SHARED();
    TempDir dir;
    const fs::path path = copyFixture("small", "card.cdx", dir);
    platform::File file;
    IndexFile index;
    ASSERT_EQ(openFixtureIndex(path, &file, &index), Status::Kind::Ok);
    const int cardNo = index.findTag("CARD_NO");
    ASSERT_GE(cardNo, 0);
    EXPECT_EQ(index.findTag("card_no"), cardNo);
    EXPECT_EQ(index.findTag("Card_No   "), cardNo);
    EXPECT_EQ(index.findTag("UNAMEXXXXXXX"), -1);
    // Tag names match as a whole, unlike the short texts given to seek(): CARD is merely the start
    // of CARD_NO.
    EXPECT_EQ(index.findTag("CARD"), -1);
    // Tags come in the order of their headers, which is the order they were made in.
    EXPECT_EQ(index.tags().front().name, "CARD_NO");
    EXPECT_EQ(index.tags().back().name, "START");

    // The counter at offset 8 is big-endian: 0x000000FF + 1 carries into the third byte.
    const char ff[4] = {0, 0, 0, '\xff'};
    // The bytes are written past the open index, so the bump has to start from what the file holds
    // now, not from a value remembered at opening.
    ASSERT_TRUE(file.writeAt(8, ff));
    ASSERT_EQ(index.bumpChangeCounter(), Status::Kind::Ok);
    char bytes[4];
    ASSERT_EQ(file.readAt(8, bytes), 4);
    // The explicit length is needed, as a string built from the literal alone would end at its
    // first zero byte.
    EXPECT_EQ(std::string(bytes, 4), std::string("\0\0\x01\0", 4));
}

TEST(FixtureWrites, RefusedUntilAllowedAndOnCollatedTags) {
    REQUIRE_SHARED();
    TempDir dir;
    const fs::path path = copyFixture("small", "card.cdx", dir);
    const std::string original = readAll(path);
    platform::Error error;
    platform::File file = platform::File::open(path, platform::OpenMode::ReadWrite, &error);
    IndexFile index;
    ASSERT_EQ(IndexFile::open(file, &index), Status::Kind::Ok);
    const int name = index.findTag("NAME");
    // The key has the full 35 bytes, so its length is not the reason for the refusal: the key type
    // has not been set yet.
    EXPECT_EQ(index.insert(name, std::string(35, 'A'), 99), Status::Kind::KeyTypeUnknown);
    ASSERT_EQ(index.setCharacterKeys(name, true), Status::Kind::Ok);
    // A key to be written must have the tag's exact length; it is not padded, though seek()
    // accepts a shorter text.
    EXPECT_EQ(index.insert(name, "short", 99), Status::Kind::InvalidArgument);
    EXPECT_EQ(readAll(path), original);

    // Mark NAME as collated, the way another program leaves such a tag.
    const char general[8] = {'G', 'E', 'N', 'E', 'R', 'A', 'L', 0};
    // The open index does not see this patch, so the file is opened again below to read the new
    // collation.
    ASSERT_TRUE(file.writeAt(index.tags()[name].headerOffset + kCollationField, general));
    const std::string collated = readAll(path);
    IndexFile reopened;
    ASSERT_EQ(IndexFile::open(file, &reopened), Status::Kind::Ok);
    EXPECT_EQ(reopened.tags()[name].collation, "GENERAL");
    (void)reopened.setCharacterKeys(name, true);
    std::vector<Entry> entries;
    ASSERT_EQ(reopened.walk(name, &entries), Status::Kind::Ok);
    EXPECT_EQ(entries.size(), 40u);
    EXPECT_EQ(reopened.insert(name, std::string(35, 'A'), 99), Status::Kind::CollationNotSupported);
    // The entry removed is one the walk just returned, so the refusal can only come from the
    // collation and not from a missing key.
    EXPECT_EQ(reopened.remove(name, entries[0].key, entries[0].recno),
              Status::Kind::CollationNotSupported);
    EXPECT_EQ(reopened.rebuild(name, {}), Status::Kind::CollationNotSupported);
    EXPECT_EQ(readAll(path), collated);

    const char spanish[8] = {'S', 'P', 'A', 'N', 'I', 'S', 'H', 0};
    ASSERT_TRUE(file.writeAt(index.tags()[name].headerOffset + kCollationField, spanish));
    // A collation name that is not known makes the whole open fail, so the tag is not read as if
    // it were in plain byte order.
    EXPECT_EQ(IndexFile::open(file, &reopened), Status::Kind::Corrupt);
}

TEST(FixtureCreate, NewFileIsLaidOutLikeTheIndependentEngine) {
    REQUIRE_SHARED();
    TempDir dir;
    platform::File source;
    IndexFile fixture;
    ASSERT_EQ(openFixtureIndex(copyFixture("small", "cardtype.cdx", dir), &source, &fixture),
              Status::Kind::Ok);
    std::vector<Entry> entries;
    ASSERT_EQ(fixture.walk(0, &entries), Status::Kind::Ok);

    const fs::path path = dir.path() / "made.cdx";
    platform::Error error;
    platform::File file = platform::File::create(path, &error);
    ASSERT_TRUE(file.isOpen());
    // The name is given in lower case on purpose: the check on the reopened file expects it in
    // capitals.
    const TagDefinition def{"card_type", 8, false, false, "CARD_TYPE", "", false};
    ASSERT_EQ(IndexFile::create(file, std::span(&def, 1)), Status::Kind::Ok);
    IndexFile made;
    ASSERT_EQ(IndexFile::open(file, &made), Status::Kind::Ok);
    ASSERT_EQ(made.tags().size(), 1u);
    EXPECT_EQ(made.tags()[0].name, "CARD_TYPE");
    (void)made.setCharacterKeys(0, false);
    ASSERT_EQ(made.rebuild(0, entries), Status::Kind::Ok);
    // Comparing whole files covers the headers, the directory and the placement of pages, so any
    // change in how create() or rebuild() allocates or fills them shows here.
    EXPECT_EQ(readAll(path), readAll(sharedFixtures() / "small" / "cardtype.cdx"));
}

}  // namespace
