// The production index through the kit: fixtures walk and seek as the other engine wrote them,
// every write keeps every tag exact (checked against the records after each batch), two
// handles share the files, and damaged or unusable index files keep the table closed.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "platform/os/file.h"
#include "store/cdx/index_file.h"
#include "store/expr/expression.h"
#include "store/expr/key_encoding.h"
#include "store/index/table_index.h"
#include "store/kit/data4.h"
#include "test_support.h"

using namespace store;
using testing_support::Context;
using testing_support::TempDir;

namespace {

struct ExpectedTag {
    std::string name, key, filter;
    bool unique = false, descending = false;
    std::vector<std::uint32_t> recnos;
};

std::vector<ExpectedTag> readTagsFile(const std::filesystem::path& path) {
    std::vector<ExpectedTag> tags;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("tag ", 0) == 0)
            tags.push_back(ExpectedTag{line.substr(4)});
        else if (line.rfind("key ", 0) == 0)
            tags.back().key = line.substr(4);
        else if (line.rfind("for ", 0) == 0)
            tags.back().filter = line.substr(4);
        else if (line.rfind("unique ", 0) == 0)
            tags.back().unique = line.substr(7) == "yes";
        else if (line.rfind("descending ", 0) == 0)
            tags.back().descending = line.substr(11) == "yes";
        else if (line.rfind("recnos", 0) == 0) {
            std::istringstream numbers(line.substr(6));
            for (std::uint32_t n; numbers >> n;) tags.back().recnos.push_back(n);
        }
    }
    return tags;
}

std::vector<std::uint32_t> kitWalk(Data4* t, Tag4* tag) {
    d4tagSelect(t, tag);
    std::vector<std::uint32_t> order;
    for (int r = d4top(t); r == 0; r = d4skip(t))
        order.push_back(static_cast<std::uint32_t>(d4recNo(t)));
    return order;
}

class FixtureIndexes : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        if (!testing_support::copyFixtureSet(GetParam(), dir.path()))
            GTEST_SKIP() << "the shared fixtures are not here (" << testing_support::sharedDir()
                         << ")";
    }
    TempDir dir;
};

// Every tag of an open table walks in the order the other engine wrote down, and a seek of every
// distinct key (a sample at scale) lands on the first record listed with it.
void expectTagsAsListed(Data4* t, const std::filesystem::path& tagsFile, bool large) {
    const std::vector<ExpectedTag> tags = readTagsFile(tagsFile);
    ASSERT_FALSE(tags.empty());
    for (const ExpectedTag& expected : tags) {
        ASSERT_FALSE(expected.recnos.empty());
        SCOPED_TRACE(expected.name);
        Tag4* tag = d4tag(t, expected.name);
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(t->index()->tagName(tag->number), expected.name);
        std::vector<std::uint32_t> walked;
        ASSERT_EQ(t->index()->walk(tag->number, &walked), store::Status::Kind::Ok);
        EXPECT_EQ(walked, expected.recnos);
        if (!large) {
            EXPECT_EQ(kitWalk(t, tag), expected.recnos);
        }

        std::string why;
        const auto key = expr::Expression::compile(expected.key, t->schema(), &why);
        ASSERT_TRUE(key) << why;
        d4tagSelect(t, tag);
        std::string previous;
        int seeks = 0;
        for (std::uint32_t recno : expected.recnos) {
            ASSERT_EQ(t->readRecord(recno), store::Status::Kind::Ok);
            const expr::Value v = key->evaluate(t->record(), recno);
            const std::string identity =
                v.type == expr::ValueType::Character ? v.text : std::to_string(v.number);
            if (seeks > 0 && identity == previous) continue;
            previous = identity;
            if (large && ++seeks % 97 != 1) continue;  // a sample at scale
            ++seeks;
            const int r = v.type == expr::ValueType::Character ? d4seek(t, v.text)
                                                               : d4seekDouble(t, v.number);
            ASSERT_EQ(r, 0) << identity;
            EXPECT_EQ(d4recNo(t), static_cast<long>(recno)) << identity;
        }
    }
    EXPECT_EQ(d4check(t), std::vector<std::string>{});
}

std::uint32_t changeCounter(const std::filesystem::path& indexFile) {
    const std::string bytes = testing_support::readFile(indexFile);
    std::uint32_t value = 0;
    for (int i = 8; i < 12; ++i) value = (value << 8) | static_cast<unsigned char>(bytes.at(i));
    return value;
}

TEST_P(FixtureIndexes, WalksAndSeeksMatchTheOtherEngine) {
    for (const char* name : {"cardtype", "card"}) {
        SCOPED_TRACE(name);
        Context ctx;
        OpenTable t(d4open(ctx.code, dir / name));
        ASSERT_TRUE(t) << (ctx.boxes.empty() ? "" : ctx.boxes[0]);
        expectTagsAsListed(t.get(), dir.path() / (std::string(name) + ".tags.txt"),
                           GetParam() == "large");
    }
}

// Reindexing again and again takes the pages of earlier trees anew and cuts the file after the
// last page: the index file stays bounded instead of growing by all its trees each time, every tag
// still walks and seeks as the other engine wrote it, and a handle opened before the reindexes
// (its tag list read then) still finds every tag where it was.
TEST_P(FixtureIndexes, RepeatedReindexKeepsTheFileBoundedAndExact) {
    if (GetParam() == "churned")
        GTEST_SKIP() << "a reindex gives the unique tag back the values the other engine dropped";
    const bool large = GetParam() == "large";
    for (const char* name : {"cardtype", "card"}) {
        SCOPED_TRACE(name);
        const std::filesystem::path indexFile = dir.path() / (std::string(name) + ".cdx");
        const std::uintmax_t original = std::filesystem::file_size(indexFile);
        Context earlyCtx;
        OpenTable early(d4open(earlyCtx.code, dir / name));
        ASSERT_TRUE(early);
        std::vector<std::uintmax_t> sizes;
        for (int round = 0; round < 4; ++round) {
            const std::uint32_t counter = changeCounter(indexFile);
            Context ctx;
            OpenTable t(d4open(ctx.code, dir / name));
            ASSERT_TRUE(t);
            ASSERT_EQ(d4reindex(t.get()), 0);
            sizes.push_back(std::filesystem::file_size(indexFile));
            EXPECT_EQ(sizes.back() % 512, 0u);
            EXPECT_GT(changeCounter(indexFile), counter) << "other programs must drop their pages";
        }
        // The first reindex puts its trees beside the current ones; from then on each takes the
        // pages of the trees before the current ones: at most two sets of trees, no growth.
        for (const std::uintmax_t size : sizes)
            EXPECT_LE(size, 2 * original) << "sizes " << ::testing::PrintToString(sizes);
        EXPECT_LE(sizes[3], sizes[1]) << "sizes " << ::testing::PrintToString(sizes);
        EXPECT_LE(sizes[2], sizes[1] + 512) << "sizes " << ::testing::PrintToString(sizes);
        Context ctx;
        OpenTable t(d4open(ctx.code, dir / name));
        ASSERT_TRUE(t);
        expectTagsAsListed(t.get(), dir.path() / (std::string(name) + ".tags.txt"), large);
        expectTagsAsListed(early.get(), dir.path() / (std::string(name) + ".tags.txt"), large);
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, FixtureIndexes,
                         ::testing::Values("small", "vfp", "large", "expr", "churned"));

// A walk in tag order reads each leaf once while nobody changes the index: the leaf of one
// step serves the next, where a descent from the root per step would read every level.
TEST(SharedIndex, AWalkReadsEachLeafOnceWhileTheIndexIsUnchanged) {
    TempDir dir;
    if (!testing_support::copyFixtureSet("churned", dir.path()))
        GTEST_SKIP() << "no shared fixtures";
    Context ctx;
    OpenTable t(d4open(ctx.code, dir / "card"));
    ASSERT_TRUE(t);
    for (const char* name : {"EXPIRY", "GROUPD"}) {  // ascending, and descending
        SCOPED_TRACE(name);
        Tag4* tag = d4tag(t.get(), name);
        std::vector<std::uint32_t> stored;
        ASSERT_EQ(t.get()->index()->walk(tag->number, &stored), store::Status::Kind::Ok);
        const std::uint64_t before = t.get()->index()->pageReads();
        EXPECT_EQ(kitWalk(t.get(), tag), stored);
        const std::uint64_t reads = t.get()->index()->pageReads() - before;
        // About 20 entries to a leaf here: one read per leaf, and a descent for d4top.
        EXPECT_LT(reads, stored.size() / 10) << reads << " page reads";
        std::printf("walk of %s: %zu entries, %llu page reads\n", name, stored.size(),
                    static_cast<unsigned long long>(reads));
    }
}

// Random appends, changes, deletions, recalls and packs on copies of the fixtures; after each
// batch every tag must hold exactly what its key, FOR condition, uniqueness and direction say
// of the records (the check rebuilds that expectation from the table itself).
TEST_P(FixtureIndexes, RandomWritesKeepEveryTagExact) {
    const bool large = GetParam() == "large";
    const char* lastNames[] = {"Jones", "Smith", "Walker", "Ng", "O'Brien", "Smith M", "Zed", ""};
    std::mt19937 random(large ? 7 : 11);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    Context ctx;
    OpenTable t(d4open(ctx.code, dir / "card"));
    ASSERT_TRUE(t) << (ctx.boxes.empty() ? "" : ctx.boxes[0]);
    const int batches = large ? 4 : 10, perBatch = large ? 250 : 200;
    for (int batch = 0; batch < batches; ++batch) {
        for (int op = 0; op < perBatch; ++op) {
            const long count = d4recCount(t.get());
            const int what = pick(10);
            if (what < 3 || count == 0) {
                ASSERT_EQ(d4appendBlank(t.get()), 0);
            } else {
                d4tagSelect(t.get(), nullptr);
                ASSERT_EQ(t.get()->readRecord(
                              static_cast<std::uint32_t>(1 + pick(static_cast<int>(count)))),
                          store::Status::Kind::Ok);
            }
            switch (pick(6)) {
                case 0:
                    d4delete(t.get());
                    break;
                case 1:
                    d4recall(t.get());
                    break;
                default:
                    break;
            }
            f4assignInt(d4field(t.get(), "card_no"), pick(3000) - 500);
            if (pick(2)) f4assign(d4field(t.get(), "last_name"), lastNames[pick(8)]);
            if (pick(2)) f4assignInt(d4field(t.get(), "group_no"), pick(20));
            if (pick(3) == 0) f4assignInt(d4field(t.get(), "card_type"), 1 + pick(6));
            if (pick(3) == 0)
                f4assign(d4field(t.get(), "exp_iry"),
                         pick(4) ? "2025" + std::to_string(1001 + pick(18)) : "");
            if (pick(3) == 0)
                f4assign(d4field(t.get(), "strt_date"), "2024" + std::to_string(1101 + pick(27)));
            // Fields the further tags of the expression set read: a debit around the 100 that
            // T_IIF splits at and the 0 that T_ROUND's FOR starts at, names empty or not.
            if (pick(3) == 0) f4assignInt(d4field(t.get(), "debit_left"), pick(400) - 100);
            if (pick(4) == 0) f4assign(d4field(t.get(), "first_name"), lastNames[pick(8)]);
            if (pick(4) == 0) f4assign(d4field(t.get(), "cit_y"), lastNames[7 - pick(8)]);
            if (Field4* visits =
                    (t.get()->schema().findField("VISITS") >= 0 ? d4field(t.get(), "visits")
                                                                : nullptr))
                f4assignInt(visits, pick(200) - 100);
            ASSERT_EQ(d4unlock(t.get()), 0);
        }
        if (batch % 3 == 2) {
            ASSERT_EQ(d4pack(t.get()), 0);
        }
        ASSERT_EQ(d4check(t.get()), std::vector<std::string>{}) << "after batch " << batch;
        ASSERT_TRUE(ctx.boxes.empty()) << ctx.boxes[0];
        if (batch % 3 == 2) {  // the pack's locks last until the close
            t.reset();
            t = OpenTable(d4open(ctx.code, dir / "card"));
            ASSERT_TRUE(t);
        }
    }
    // The tag order the kit walks is the order the records' keys give.
    Tag4* byNumber = d4tag(t.get(), "card_no");
    const std::vector<std::uint32_t> order = kitWalk(t.get(), byNumber);
    std::vector<std::uint32_t> walked;
    ASSERT_EQ(t.get()->index()->walk(byNumber->number, &walked), store::Status::Kind::Ok);
    EXPECT_EQ(order, walked);
    EXPECT_EQ(static_cast<long>(order.size()), d4recCount(t.get()));
}

// A second handle keeps reading a valid index while the first one writes.
TEST(SharedIndex, ReaderSeesAValidIndexWhileAnotherHandleWrites) {
    TempDir dir;
    if (!testing_support::copyFixtureSet("small", dir.path())) GTEST_SKIP() << "no shared fixtures";
    Context writerCtx, readerCtx;
    OpenTable writer(d4open(writerCtx.code, dir / "card"));
    OpenTable reader(d4open(readerCtx.code, dir / "card"));
    ASSERT_TRUE(writer && reader);
    d4tagSelect(reader.get(), d4tag(reader.get(), "card_no"));
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(d4appendBlank(writer.get()), 0);
        f4assignInt(d4field(writer.get(), "card_no"), 5000 + i);
        ASSERT_EQ(d4unlock(writer.get()), 0);
        ASSERT_EQ(d4seekDouble(reader.get(), 5000 + i), 0) << i;
        EXPECT_EQ(d4recNo(reader.get()), d4recCount(reader.get()));
        if (i % 50 == 0) {
            std::vector<std::uint32_t> walked;
            ASSERT_EQ(reader.get()->index()->walk(0, &walked), store::Status::Kind::Ok);
            EXPECT_EQ(static_cast<long>(walked.size()), d4recCount(reader.get()));
        }
    }
    EXPECT_EQ(d4check(reader.get()), std::vector<std::string>{});
}

// Two handles move entries on the same leaves of a multi-level tag in turn. Each key change
// reads its first path from the file (at least as many pages as it is served again from the
// session), so nothing of one hold of the index lock is kept into the next, and the tags of
// both handles stay exact.
TEST(SharedIndex, EachLockSessionReadsThePagesAgain) {
    TempDir dir;
    if (!testing_support::copyFixtureSet("large", dir.path())) GTEST_SKIP() << "no shared fixtures";
    Context ctxA, ctxB;
    OpenTable a(d4open(ctxA.code, dir / "card"));
    OpenTable b(d4open(ctxB.code, dir / "card"));
    ASSERT_TRUE(a && b);
    auto moveGroup = [](Data4* t, std::uint32_t recno, int group) {
        d4tagSelect(t, nullptr);
        ASSERT_EQ(t->readRecord(recno), store::Status::Kind::Ok);
        ASSERT_EQ(d4lock(t, recno), 0);
        f4assignInt(d4field(t, "group_no"), group);
        const std::uint64_t reads0 = t->index()->pageReads(), hits0 = t->index()->pageHits();
        ASSERT_EQ(d4unlock(t), 0);
        const std::uint64_t reads = t->index()->pageReads() - reads0;
        const std::uint64_t hits = t->index()->pageHits() - hits0;
        EXPECT_GE(hits, 1u);  // the insertion's path starts at the root the removal read
        EXPECT_GE(reads, hits);
    };
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        moveGroup(a.get(), 100, 3 + round % 2);
        moveGroup(b.get(), 101, 4 - round % 2);
    }
    const int groupTag = d4tag(a.get(), "groupd")->number;
    EXPECT_EQ(a.get()->index()->verifyTag(groupTag), std::vector<std::string>{});
    EXPECT_EQ(b.get()->index()->verifyTag(groupTag), std::vector<std::string>{});
    EXPECT_TRUE(ctxA.boxes.empty() && ctxB.boxes.empty());
}

TEST(SharedIndex, SeekResultsOnANumericTag) {
    TempDir dir;
    if (!testing_support::copyFixtureSet("small", dir.path())) GTEST_SKIP() << "no shared fixtures";
    Context ctx;
    OpenTable t(d4open(ctx.code, dir / "card"));
    d4tagSelect(t.get(), d4tag(t.get(), "CARD_NO"));
    ASSERT_EQ(d4top(t.get()), 0);
    const double lowest = f4double(d4field(t.get(), "card_no"));
    EXPECT_EQ(d4seekDouble(t.get(), lowest - 0.5), r4after);
    EXPECT_EQ(f4double(d4field(t.get(), "card_no")), lowest);
    EXPECT_EQ(d4seekDouble(t.get(), 1e9), r4eof);
    EXPECT_EQ(d4recNo(t.get()), d4recCount(t.get()) + 1);
    EXPECT_EQ(d4seek(t.get(), std::to_string(static_cast<long>(lowest))),
              0);  // text read as a number
    // A numeric seek on a character tag is an error of its own.
    d4tagSelect(t.get(), d4tag(t.get(), "name"));
    EXPECT_EQ(d4seekDouble(t.get(), 1.0), e4::seek);
    EXPECT_NE(ctx.boxes.at(0).find("Seeking to File Position"), std::string::npos);
}

// A text is compared over its own length: a prefix finds the first key that begins with it, and
// the empty text, a prefix of every key, the first key of all.
TEST(SharedIndex, SeekResultsOnACharacterTag) {
    TempDir dir;
    if (!testing_support::copyFixtureSet("small", dir.path())) GTEST_SKIP() << "no shared fixtures";
    Context ctx;
    OpenTable t(d4open(ctx.code, dir / "card"));
    ASSERT_TRUE(t);
    d4tagSelect(t.get(), d4tag(t.get(), "uname"));  // key LAST_NAME
    std::vector<std::string> keys;                  // in tag order
    for (int r = d4top(t.get()); r == 0; r = d4skip(t.get()))
        keys.push_back(f4str(d4field(t.get(), "last_name")));
    ASSERT_GT(keys.size(), 2u);
    const auto firstWith = [&](const std::string& prefix) {
        for (const std::string& k : keys)
            if (k.compare(0, prefix.size(), prefix) == 0) return k;
        return std::string();
    };
    const std::string middle = keys[keys.size() / 2];
    for (const std::string& text :
         {std::string(), keys.front(), middle, middle.substr(0, 2), std::string(1, middle[0])}) {
        SCOPED_TRACE("seek \"" + text + "\"");
        EXPECT_EQ(d4seek(t.get(), text), 0);
        EXPECT_EQ(f4str(d4field(t.get(), "last_name")), firstWith(text));
    }
    EXPECT_EQ(d4seek(t.get(), "\x7e\x7e"), r4eof);
    EXPECT_EQ(d4recNo(t.get()), d4recCount(t.get()) + 1);
}

// The index is opened under the name derived from the table's; one in another letter case
// is found too.
TEST(SharedIndex, IndexFileInAnotherLetterCase) {
    TempDir dir;
    if (!testing_support::copyFixtureSet("small", dir.path())) GTEST_SKIP() << "no shared fixtures";
    std::filesystem::rename(dir.path() / "card.cdx", dir.path() / "Card.CDX");
    Context ctx;
    OpenTable t(d4open(ctx.code, dir / "card"));
    ASSERT_TRUE(t) << (ctx.boxes.empty() ? "" : ctx.boxes[0]);
    ASSERT_NE(t.get()->index(), nullptr);
    EXPECT_EQ(t.get()->index()->tagCount(), 8);
    EXPECT_EQ(d4check(t.get()), std::vector<std::string>{});
}

TEST(SharedIndex, TagNamesIgnoreCaseAndUnknownOnesAreReported) {
    TempDir dir;
    if (!testing_support::copyFixtureSet("small", dir.path())) GTEST_SKIP() << "no shared fixtures";
    Context ctx;
    OpenTable t(d4open(ctx.code, dir / "cardtype"));
    EXPECT_NE(d4tag(t.get(), "card_type"), nullptr);
    EXPECT_EQ(d4tag(t.get(), "nosuchtag"), nullptr);
    EXPECT_EQ(ctx.code.errorCode(), e4::tagName);
    EXPECT_NE(ctx.boxes.at(0).find("Tag Name not Found"), std::string::npos);
}

// Damaged index files and tags we cannot evaluate keep the table closed.
TEST(BrokenIndex, NotACorrectIndexFile) {
    struct Case {
        const char* what;
        std::function<void(std::string&)> breakIt;
        const char* detail;
    };
    const Case cases[] = {
        {"truncated", [](std::string& b) { b.resize(700); }, nullptr},
        {"root beyond the file",
         [](std::string& b) {
             b[0] = 0;
             b[1] = 0;
             b[2] = 0x7F;
         },
         nullptr},
        {"garbage directory",
         [](std::string& b) {
             for (int i = 1024; i < 1536; ++i)
                 b[static_cast<std::size_t>(i)] = static_cast<char>(i * 7);
         },
         nullptr},
        {"unknown function in the key",
         [](std::string& b) {
             const std::size_t at = b.find("CARD_TYPE", 1536);
             b.replace(at, 9, "NOFN(CARD");
         },
         "tag CARD_TYPE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (!testing_support::copyFixtureSet("small", dir.path()))
            GTEST_SKIP() << "no shared fixtures";
        std::string bytes = testing_support::readFile(dir.path() / "cardtype.cdx");
        c.breakIt(bytes);
        std::ofstream(dir.path() / "cardtype.cdx", std::ios::binary | std::ios::trunc) << bytes;
        Context ctx;
        EXPECT_EQ(d4open(ctx.code, dir / "cardtype"), nullptr);
        EXPECT_EQ(ctx.code.errorCode(), e4::index);
        ASSERT_EQ(ctx.boxes.size(), 1u);
        EXPECT_NE(ctx.boxes[0].find("Not a Correct Index File"), std::string::npos);
        if (c.detail) {
            EXPECT_NE(ctx.boxes[0].find(c.detail), std::string::npos) << ctx.boxes[0];
        }
    }
}

// An entry another program left naming record 0 or a record past the end is a read error of
// the seek that lands on it, reported, never a stop of the program.
TEST(BrokenIndex, AnEntryNamingNoRecordIsAReadError) {
    TempDir dir;
    if (!testing_support::copyFixtureSet("small", dir.path())) GTEST_SKIP() << "no shared fixtures";
    long count = 0;
    {
        Context ctx;
        OpenTable t(d4open(ctx.code, dir / "card"));
        ASSERT_NE(t.get(), nullptr);
        count = d4recCount(t.get());
    }
    {
        platform::Error error;
        platform::File file =
            platform::File::open(dir.path() / "card.cdx", platform::OpenMode::ReadWrite, &error);
        cdx::IndexFile index;
        ASSERT_EQ(cdx::IndexFile::open(file, &index), Status::Kind::Ok);
        const int tag = index.findTag("CARD_NO");
        ASSERT_GE(tag, 0);
        (void)index.setCharacterKeys(tag, false);
        ASSERT_EQ(index.insert(tag, expr::encodeDoubleKey(1e9), 0), Status::Kind::Ok);
        ASSERT_EQ(
            index.insert(tag, expr::encodeDoubleKey(2e9), static_cast<std::uint32_t>(count + 5)),
            Status::Kind::Ok);
    }
    for (const double key : {1e9, 2e9}) {
        SCOPED_TRACE(key);
        Context ctx;
        OpenTable t(d4open(ctx.code, dir / "card"));
        ASSERT_NE(t.get(), nullptr);
        d4tagSelect(t.get(), d4tag(t.get(), "CARD_NO"));
        EXPECT_EQ(d4seekDouble(t.get(), key), e4::read);
        EXPECT_EQ(ctx.boxes.size(), 1u);
    }
}

// Replaces the key expression of the tag whose pool starts with `old`: the new text, its NUL, an
// empty FOR, zeros after.
void setKeyExpression(std::string& cdx, std::string_view old, std::string_view text) {
    const std::size_t pool = cdx.find(std::string(old) + '\0');
    ASSERT_NE(pool, std::string::npos);
    const std::size_t header = pool - 512;
    std::fill(cdx.begin() + static_cast<std::ptrdiff_t>(pool),
              cdx.begin() + static_cast<std::ptrdiff_t>(pool + 512), '\0');
    cdx.replace(pool, text.size(), text);
    const auto put16 = [&](std::size_t at, std::size_t value) {
        cdx[header + at] = static_cast<char>(value & 0xFF);
        cdx[header + at + 1] = static_cast<char>(value >> 8);
    };
    put16(504, text.size() + 1);  // the FOR text's place
    put16(506, 1);
    put16(508, 0);
    put16(510, text.size() + 1);
}

// A tag whose expression cannot be evaluated exactly keeps the table closed, with the tag, its
// expression and the reason in the detail line; so does a key length the expression does not give.
TEST(BrokenIndex, KeyExpressionsThatCannotBeKeptExact) {
    const char* original = "DToS( EXP_IRY ) + Str( CARD_NO, 10 )";
    const struct {
        const char* expression;
        const char* reason;
    } cases[] = {
        {"NoSuch( EXP_IRY ) + Str( CARD_NO, 10 )", "unknown function NOSUCH()"},
        {"DToS( EXP_IRY, 1 ) + Str( CARD_NO, 10 )", "DTOS() takes 1 argument, not 2"},
        {"DToS( CARD_NO ) + Str( CARD_NO, 10 )", "argument 1 of DTOS() must be Date, not Numeric"},
        {"DToC( EXP_IRY, 2 ) + Str( CARD_NO, 10 )", "DTOC(): only the form 1 (YYYYMMDD)"},
        {"Trim( LAST_NAME ) + Str( CARD_NO, 10 )",
         "the key's length changes from record to record"},
        {"DToS( EXP_IRY ) + Str( CARD_NO, 12 )", "key length 18 does not fit"},
        {"DToS( EXP_IRY ) + CARD_NO % 7", "cannot add Numeric to Character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        TempDir dir;
        if (!testing_support::copyFixtureSet("small", dir.path()))
            GTEST_SKIP() << "the shared fixtures are not here (" << testing_support::sharedDir()
                         << ")";
        std::string bytes = testing_support::readFile(dir.path() / "card.cdx");
        setKeyExpression(bytes, original, c.expression);
        std::ofstream(dir.path() / "card.cdx", std::ios::binary | std::ios::trunc) << bytes;
        Context ctx;
        EXPECT_EQ(d4open(ctx.code, dir / "card"), nullptr);
        EXPECT_EQ(ctx.code.errorCode(), e4::index);
        ASSERT_EQ(ctx.boxes.size(), 1u);
        EXPECT_NE(ctx.boxes[0].find("Not a Correct Index File"), std::string::npos);
        EXPECT_NE(ctx.boxes[0].find("tag EXPIRY"), std::string::npos) << ctx.boxes[0];
        EXPECT_NE(ctx.boxes[0].find(c.expression), std::string::npos) << ctx.boxes[0];
        EXPECT_NE(ctx.boxes[0].find(c.reason), std::string::npos) << ctx.boxes[0];
    }
    // The same tag on DTOC() opens, checks clean and keeps its order through a reindex.
    TempDir dir;
    if (!testing_support::copyFixtureSet("small", dir.path())) return;
    std::string bytes = testing_support::readFile(dir.path() / "card.cdx");
    setKeyExpression(bytes, original, "DToC( EXP_IRY ) + Str( CARD_NO, 10 )");
    std::ofstream(dir.path() / "card.cdx", std::ios::binary | std::ios::trunc) << bytes;
    Context ctx;
    OpenTable t(d4open(ctx.code, dir / "card"));
    ASSERT_TRUE(t) << (ctx.boxes.empty() ? "" : ctx.boxes[0]);
    ASSERT_EQ(d4reindex(t.get()), 0);
    EXPECT_EQ(d4check(t.get()), std::vector<std::string>{});
    Tag4* tag = d4tag(t.get(), "EXPIRY");
    ASSERT_NE(tag, nullptr);
    d4tagSelect(t.get(), tag);
    ASSERT_EQ(d4seek(t.get(), "  /  /  "), 0);  // a card without an expiry date sorts first
    ASSERT_EQ(d4top(t.get()), 0);
    Field4* expiry = d4field(t.get(), "exp_iry");
    EXPECT_STREQ(f4str(expiry), "        ");
}

// A collation name in a tag's header. Character keys are then collation weights, which this
// engine cannot make: writes that touch the tag, a pack and a reindex are refused (60) with
// nothing changed, as this engine's limitation rather than a kit error: the context stays out
// of the error state, and one box for the run names the tag and why. Numeric keys keep their
// bytes under any collation: they are kept up to date as usual.
TEST(BrokenIndex, CollatedTags) {
    struct Case {
        const char* tagExpression;
        bool refused;
    };
    for (const Case c :
         {Case{"Upper( LAST_NAME + FIRST_NAME )", true},
          Case{"DToS( EXP_IRY ) + Str( CARD_NO, 10 )", true}, Case{"GROUP_NO", false}}) {
        SCOPED_TRACE(c.tagExpression);
        TempDir dir;
        if (!testing_support::copyFixtureSet("small", dir.path()))
            GTEST_SKIP() << "no shared fixtures";
        std::string cdx = testing_support::readFile(dir.path() / "card.cdx");
        // The tag's header: find its expression in the pool; the header starts 512 before.
        const std::size_t pool = cdx.find(c.tagExpression);
        ASSERT_NE(pool, std::string::npos);
        cdx.replace(pool - 512 + 494, 7, "GENERAL");
        std::ofstream(dir.path() / "card.cdx", std::ios::binary | std::ios::trunc) << cdx;
        const std::string dbfBefore = testing_support::readFile(dir.path() / "card.dbf");

        Context ctx;
        OpenTable t(d4open(ctx.code, dir / "card"));
        ASSERT_TRUE(t) << (ctx.boxes.empty() ? "" : ctx.boxes[0]);
        // A deletion mark leaves the collated tag's key as it is: it is written.
        ASSERT_EQ(d4top(t.get()), 0);
        d4delete(t.get());
        ASSERT_EQ(d4lock(t.get(), 1), 0);
        ASSERT_EQ(d4unlock(t.get()), 0);
        const std::string dbfMarked = testing_support::readFile(dir.path() / "card.dbf");
        const std::string cdxMarked = testing_support::readFile(dir.path() / "card.cdx");
        const int expected = c.refused ? r4refused : 0;
        EXPECT_EQ(d4pack(t.get()), expected);
        EXPECT_EQ(d4reindex(t.get()), expected);
        EXPECT_EQ(ctx.code.errorCode(), 0);
        ASSERT_EQ(d4top(t.get()), 0);
        f4assign(d4field(t.get(), "last_name"), "Changed");
        f4assignInt(d4field(t.get(), "group_no"), 977);
        f4assign(d4field(t.get(), "exp_iry"), "20310101");
        ASSERT_EQ(d4lock(t.get(), d4recNo(t.get())), 0);
        EXPECT_EQ(d4unlock(t.get()), expected);
        EXPECT_EQ(ctx.code.errorCode(), 0);
        if (c.refused) {
            EXPECT_TRUE(t.get()->changed());  // the change stays in the buffer, unwritten
            EXPECT_EQ(d4skip(t.get()), r4refused);
            EXPECT_EQ(d4recNo(t.get()), 1);
            EXPECT_EQ(testing_support::readFile(dir.path() / "card.dbf"), dbfMarked);
            EXPECT_EQ(testing_support::readFile(dir.path() / "card.cdx"), cdxMarked);
            EXPECT_FALSE(std::filesystem::exists(dir.path() / "card.cqj"));
            EXPECT_EQ(ctx.code.refusals(), 4u);
            ASSERT_EQ(ctx.boxes.size(), 1u);  // once per run, naming the tag and why
            EXPECT_NE(ctx.boxes[0].find("GENERAL"), std::string::npos) << ctx.boxes[0];
            EXPECT_NE(ctx.boxes[0].find("kept by other programs only"), std::string::npos);
            EXPECT_EQ(ctx.boxes[0].find("Error #"), std::string::npos) << ctx.boxes[0];
        } else {
            EXPECT_EQ(d4check(t.get()), std::vector<std::string>{});
            d4tagSelect(t.get(), d4tag(t.get(), "groupd"));
            EXPECT_EQ(d4seekDouble(t.get(), 977), 0);
        }
    }
}

// A table whose code page mark has no case table here (866): the tag whose key calls Upper()
// is kept by other programs only, as a collated one is. A change of its entries, a pack and a
// reindex are refused with nothing written and one box naming the tag and the mark; a change
// that leaves its entry as it is goes through, and the other tags are kept as usual.
TEST(BrokenIndex, TagsThatMapCaseByAnUnknownCodePage) {
    TempDir dir;
    if (!testing_support::copyFixtureSet("small", dir.path())) GTEST_SKIP() << "no shared fixtures";
    testing_support::setCodePageMark(dir.path() / "card.dbf", 0x65);  // 866
    Context ctx;
    OpenTable t(d4open(ctx.code, dir / "card"));
    ASSERT_TRUE(t) << (ctx.boxes.empty() ? "" : ctx.boxes[0]);
    for (int i = 0; i < d4tagCount(t.get()); ++i) {
        const bool name = d4tagName(t.get(), i) == "NAME";
        EXPECT_EQ(d4tagKeptBack(t.get(), i).empty(), !name) << d4tagName(t.get(), i);
    }
    ASSERT_EQ(d4top(t.get()), 0);
    f4assignInt(d4field(t.get(), "group_no"), 977);
    ASSERT_EQ(d4lock(t.get(), 1), 0);
    EXPECT_EQ(d4unlock(t.get()), 0);  // NAME's entry stays as it is
    d4tagSelect(t.get(), d4tag(t.get(), "groupd"));
    EXPECT_EQ(d4seekDouble(t.get(), 977), 0);
    EXPECT_EQ(d4recNo(t.get()), 1);
    const std::string dbfBefore = testing_support::readFile(dir.path() / "card.dbf");
    const std::string cdxBefore = testing_support::readFile(dir.path() / "card.cdx");
    f4assign(d4field(t.get(), "last_name"), "Changed");
    ASSERT_EQ(d4lock(t.get(), 1), 0);
    EXPECT_EQ(d4unlock(t.get()), r4refused);
    EXPECT_EQ(d4pack(t.get()), r4refused);
    EXPECT_EQ(d4reindex(t.get()), r4refused);
    EXPECT_EQ(ctx.code.errorCode(), 0);
    EXPECT_EQ(testing_support::readFile(dir.path() / "card.dbf"), dbfBefore);
    EXPECT_EQ(testing_support::readFile(dir.path() / "card.cdx"), cdxBefore);
    ASSERT_EQ(ctx.boxes.size(), 1u);
    EXPECT_NE(ctx.boxes[0].find("Tag NAME"), std::string::npos) << ctx.boxes[0];
    EXPECT_NE(ctx.boxes[0].find("code page mark 0x65"), std::string::npos) << ctx.boxes[0];
    EXPECT_EQ(ctx.boxes[0].find("Error #"), std::string::npos) << ctx.boxes[0];
    EXPECT_EQ(d4check(t.get()), std::vector<std::string>{});
}

}  // namespace
