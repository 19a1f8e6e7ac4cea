// Randomized inserts, removes and bulk rebuilds on copies of the fixture tags and on new
// files, checked after every batch against a sorted model and the verifier.
// CQ_CDX_LONG_TESTS=1 runs many more operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include "cdx_test_support.h"
#include "store/cdx/tag_header.h"

namespace {

using namespace store::cdx;
using namespace cdxtest;
namespace fs = std::filesystem;

// The model of one tag, and the checks of the file against it.
class TagModel {
  public:
    TagModel(IndexFile& index, int tag) : index_(index), tag_(tag) {
        std::vector<Entry> entries;
        EXPECT_EQ(index.walk(tag, &entries), Status::Kind::Ok);
        set_.insert(entries.begin(), entries.end());
        for (const Entry& e : entries) {
            if (keys_.empty() || keys_.back() != e.key) keys_.push_back(e.key);
        }
    }

    const TagInfo& info() const { return index_.tags()[tag_]; }
    std::size_t size() const { return set_.size(); }

    void insert(const std::string& key, std::uint32_t recno) {
        bool added = false;
        ASSERT_EQ(index_.insert(tag_, key, recno, &added), Status::Kind::Ok);
        const auto same = set_.lower_bound(Entry{key, 0});
        const bool keyThere = same != set_.end() && same->key == key;
        const bool expectAdded = info().unique ? !keyThere : set_.count(Entry{key, recno}) == 0;
        ASSERT_EQ(added, expectAdded) << "recno " << recno;
        if (expectAdded) set_.insert(Entry{key, recno});
    }

    // Removes the entry at or after a random point of the key space.
    void removeSome(std::mt19937& rng) {
        auto it =
            set_.lower_bound(Entry{keys_[rng() % keys_.size()], static_cast<std::uint32_t>(rng())});
        if (it == set_.end()) it = set_.begin();
        ASSERT_EQ(index_.remove(tag_, it->key, it->recno), Status::Kind::Ok);
        set_.erase(it);
    }

    void rebuild() {
        ASSERT_EQ(index_.rebuild(tag_, std::vector<Entry>(set_.begin(), set_.end())),
                  Status::Kind::Ok);
    }

    // Walk, verifier and a few positioned reads against the model.
    void check(std::mt19937& rng) {
        std::vector<Entry> walked;
        ASSERT_EQ(index_.walk(tag_, &walked), Status::Kind::Ok);
        ASSERT_TRUE(std::equal(walked.begin(), walked.end(), set_.begin(), set_.end()))
            << "walk differs from the model (" << walked.size() << " vs " << set_.size() << ")";
        const auto faults = index_.verify(tag_);
        ASSERT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
        if (set_.empty()) return;
        for (int i = 0; i < 5; ++i) {
            const Entry& probe = walked[rng() % walked.size()];
            Entry e;
            const auto after = set_.upper_bound(probe);
            const Status s = index_.next(tag_, probe, &e);
            if (after == set_.end()) {
                ASSERT_EQ(s, Status::Kind::EndOfTag);
            } else {
                ASSERT_EQ(s, Status::Kind::Ok);
                ASSERT_EQ(e, *after);
            }
            const std::string key = keys_[rng() % keys_.size()];
            SeekResult r;
            ASSERT_EQ(index_.seek(tag_, key, &r), Status::Kind::Ok);
            if (info().descending) {
                auto at = set_.upper_bound(Entry{key, 0xFFFFFFFF});
                if (at == set_.begin()) {
                    ASSERT_EQ(r.outcome, SeekOutcome::End);
                } else {
                    ASSERT_EQ(r.entry, *std::prev(at));
                }
            } else {
                auto at = set_.lower_bound(Entry{key, 0});
                if (at == set_.end()) {
                    ASSERT_EQ(r.outcome, SeekOutcome::End);
                } else {
                    ASSERT_EQ(r.entry, *at);
                }
            }
        }
    }

    // A key from the ones seen, or a new one made by changing one seen key.
    std::string pickKey(std::mt19937& rng) {
        if (keys_.empty() || rng() % 4 == 0) {
            std::string key =
                keys_.empty() ? std::string(info().keyLength, 'M') : keys_[rng() % keys_.size()];
            const std::size_t at = rng() % key.size();
            key[at] = static_cast<char>(rng() % 3 == 0 ? (info().characterKeys ? ' ' : '\0')
                                                       : 'A' + rng() % 26);
            keys_.push_back(key);
            return key;
        }
        return keys_[rng() % keys_.size()];
    }

  private:
    IndexFile& index_;
    int tag_;
    std::set<Entry> set_;
    std::vector<std::string> keys_;
};

void runRandomBatches(IndexFile& index, int tag, std::uint32_t seed, int batches, int perBatch,
                      std::uint32_t maxRecno) {
    std::mt19937 rng(seed);
    TagModel model(index, tag);
    for (int batch = 0; batch < batches; ++batch) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        // Lean towards removing in some batches so that pages empty and levels shrink.
        const unsigned insertShare = batch % 3 == 2 ? 30 : 65;
        for (int i = 0; i < perBatch; ++i) {
            if (model.size() == 0 || rng() % 100 < insertShare) {
                const std::string key = model.pickKey(rng);
                ASSERT_NO_FATAL_FAILURE(model.insert(key, 1 + rng() % maxRecno));
            } else {
                ASSERT_NO_FATAL_FAILURE(model.removeSome(rng));
            }
        }
        if (batch % 4 == 3) {
            ASSERT_NO_FATAL_FAILURE(model.rebuild());
        }
        ASSERT_NO_FATAL_FAILURE(model.check(rng));
    }
}

struct TagCase {
    const char* set;
    const char* tag;
    int batches;
    int perBatch;
};

void PrintTo(const TagCase& c, std::ostream* os) {
    *os << c.set << "/" << c.tag;
}

class FixtureDifferential : public ::testing::TestWithParam<TagCase> {};

TEST_P(FixtureDifferential, RandomChangesKeepTheTreeEqualToTheModel) {
    if (sharedFixtures().empty()) GTEST_SKIP() << "shared fixtures folder missing";
    const TagCase c = GetParam();
    TempDir dir;
    platform::File file;
    IndexFile index;
    ASSERT_EQ(openFixtureIndex(copyFixture(c.set, "card.cdx", dir), &file, &index),
              Status::Kind::Ok);
    const int tag = index.findTag(c.tag);
    ASSERT_GE(tag, 0);
    const int scale = envFlag("CQ_CDX_LONG_TESTS") ? 10 : 1;
    runRandomBatches(index, tag, 1234u + static_cast<std::uint32_t>(tag), c.batches * scale,
                     c.perBatch, 200000);
    // The other tags of the file are untouched by all this.
    for (std::size_t other = 0; other < index.tags().size(); ++other) {
        const auto faults = index.verify(static_cast<int>(other));
        EXPECT_TRUE(faults.empty()) << faults.front();
    }
    EXPECT_TRUE(index.verifyDirectory().empty());
    const auto size = fs::file_size(dir.path() / (std::string(c.set) + "-card.cdx"));
    EXPECT_EQ(size % kPageSize, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Tags, FixtureDifferential,
    ::testing::Values(TagCase{"small", "NAME", 8, 120},  // one leaf that must split
                      TagCase{"vfp", "UNAME", 8, 150},   // unique
                      TagCase{"vfp", "GROUPD", 8, 150},  // descending
                      TagCase{"large", "NAME", 5, 300},  // 3 levels, records past 65,535
                      TagCase{"large", "TYPE", 5, 300},  // heavy duplicates, numeric
                      TagCase{"large", "CARD_NO", 4, 300},
                      TagCase{"large", "UNAME", 6, 250}),  // unique, 205 keys
    [](const auto& info) { return std::string(info.param.set) + "_" + info.param.tag; });

// A new file whose long keys allow two entries per interior node: trees grow many levels deep
// and shrink back to an empty root leaf.
TEST(NewFileDifferential, DeepTreesGrowAndShrinkToAnEmptyRoot) {
    TempDir dir;
    platform::Error error;
    platform::File file = platform::File::create(dir.path() / "deep.cdx", &error);
    ASSERT_TRUE(file.isOpen());
    const TagDefinition defs[] = {
        {"WIDE", 240, false, false, "PADR(NAME,240)", "", true},
        {"SMALL", 1, false, true, "LEFT(CODE,1)", "", true},
    };
    ASSERT_EQ(IndexFile::create(file, defs), Status::Kind::Ok);
    IndexFile index;
    ASSERT_EQ(IndexFile::open(file, &index), Status::Kind::Ok);
    for (int tag = 0; tag < 2; ++tag) (void)index.setCharacterKeys(tag, true);

    std::mt19937 rng(99);
    std::set<Entry> model;
    auto wideKey = [&](std::uint32_t n) {
        std::string key(240, ' ');
        std::string text = "K";
        text.append(std::to_string(n % 97)).append("-").append(std::to_string(n));
        std::copy(text.begin(), text.end(), key.begin() + (n % 3) * 60);
        return key;
    };
    for (std::uint32_t i = 0; i < 300; ++i) {
        const std::uint32_t recno = 1 + rng() % 5000;  // past the 8 record bits of 3 bytes
        const Entry e{wideKey(rng()), recno};
        bool added = false;
        ASSERT_EQ(index.insert(0, e.key, e.recno, &added), Status::Kind::Ok);
        EXPECT_EQ(added, model.insert(e).second);
    }
    int levels = 0;
    ASSERT_EQ(index.depth(0, &levels), Status::Kind::Ok);
    EXPECT_GE(levels, 6);
    auto faults = index.verify(0);
    ASSERT_TRUE(faults.empty()) << faults.front();
    std::vector<Entry> walked;
    ASSERT_EQ(index.walk(0, &walked), Status::Kind::Ok);
    ASSERT_TRUE(std::equal(walked.begin(), walked.end(), model.begin(), model.end()));

    std::vector<Entry> order(model.begin(), model.end());
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i = 0; i < order.size(); ++i) {
        ASSERT_EQ(index.remove(0, order[i].key, order[i].recno), Status::Kind::Ok) << i;
        if (i % 50 == 0) {
            faults = index.verify(0);
            ASSERT_TRUE(faults.empty()) << i << ": " << faults.front();
        }
    }
    EXPECT_EQ(index.remove(0, order[0].key, order[0].recno), Status::Kind::NotFound);
    Entry e;
    EXPECT_EQ(index.first(0, &e), Status::Kind::EndOfTag);
    ASSERT_EQ(index.depth(0, &levels), Status::Kind::Ok);
    EXPECT_EQ(levels, 1);
    EXPECT_TRUE(index.verify(0).empty());

    // One-byte keys: masses of duplicates, descending order, record numbers up to 2^22.
    runRandomBatches(index, 1, 7, 6, 400, 1u << 22);
    EXPECT_TRUE(index.verify(0).empty());
    EXPECT_TRUE(index.verifyDirectory().empty());
}

// More tags than one directory leaf holds: the directory itself grows a level.
TEST(NewFileLayout, ManyTagsAndRefusedDefinitions) {
    TempDir dir;
    platform::Error error;
    platform::File file = platform::File::create(dir.path() / "tags.cdx", &error);
    ASSERT_TRUE(file.isOpen());
    std::vector<TagDefinition> defs;
    for (int i = 0; i < 60; ++i) {
        // Ten letters that share little with their neighbours, so that they compress badly.
        std::string name = {static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)};
        for (int k = 2; k < 10; ++k)
            name += static_cast<char>('A' + (i * 31 + k * 17 + i * k) % 26);
        defs.push_back({name, 8, i % 2 == 0, i % 3 == 0, "FIELD" + std::to_string(i),
                        i % 5 == 0 ? "!DELETED()" : "", false});
    }
    ASSERT_EQ(IndexFile::create(file, defs), Status::Kind::Ok);
    IndexFile index;
    ASSERT_EQ(IndexFile::open(file, &index), Status::Kind::Ok);
    ASSERT_EQ(index.tags().size(), defs.size());
    EXPECT_TRUE(index.verifyDirectory().empty());
    char rootAttribute[2];
    ASSERT_EQ(file.readAt(kHeaderSize, rootAttribute), 2);
    EXPECT_EQ(rootAttribute[0], 1) << "the directory root should be an interior node";
    for (std::size_t i = 0; i < defs.size(); ++i) {
        const int tag = index.findTag(defs[i].name);
        ASSERT_EQ(tag, static_cast<int>(i));  // creation order
        const TagInfo& info = index.tags()[i];
        EXPECT_EQ(info.unique, defs[i].unique);
        EXPECT_EQ(info.descending, defs[i].descending);
        EXPECT_EQ(info.keyExpression, defs[i].keyExpression);
        EXPECT_EQ(info.forExpression, defs[i].forExpression);
        EXPECT_EQ((info.options & 0x08) != 0, !defs[i].forExpression.empty());
        EXPECT_TRUE(index.verify(tag).empty());
    }

    const TagDefinition good{"NAME", 35, false, false, "UPPER(NAME)", "", true};
    auto refused = [&](TagDefinition bad, const char* what) {
        platform::File other =
            platform::File::create(dir.path() / (std::string(what) + ".cdx"), &error);
        const TagDefinition pair[] = {good, bad};
        EXPECT_EQ(IndexFile::create(other, pair), Status::Kind::InvalidArgument) << what;
        EXPECT_EQ(other.size(), 0) << what;
    };
    TagDefinition bad = good;
    refused(bad, "same-name");
    bad.name = "ELEVENCHARS";
    refused(bad, "long-name");
    bad = good;
    bad.name = "WIDE";
    bad.keyLength = 241;
    refused(bad, "key-241");
    bad.keyLength = 0;
    refused(bad, "key-0");
    bad.keyLength = 8;
    bad.keyExpression = "";
    refused(bad, "no-expression");
}

}  // namespace

// Rebuilding every tag at once takes again the pages of trees no tag reaches any more, never
// those of the current trees: on a file grown by two rebuilds that took new pages at the end,
// the first round's pages hold the new trees, the file does not grow, and it opens with every
// tag and the directory exact; a second rebuild ends at the same place. A free-page list kept by
// another program, or a directory of more than one page, keeps the pages at the end instead (end
// 0), with the same exact tags.
TEST(RebuildAll, ReclaimsTheOldTreesOrKeepsThemWhenItMust) {
    struct Case {
        const char* name;
        int tags;
        std::uint32_t entries;
        bool freeList;
        bool reclaims;
    };
    const Case cases[] = {
        {"two tags", 2, 3000, false, true},
        {"a free-page list", 2, 3000, true, false},
        {"a directory of two levels", 60, 150, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::filesystem::path path = dir.path() / "all.cdx";
        platform::Error error;
        platform::File file = platform::File::create(path, &error);
        ASSERT_TRUE(file.isOpen());
        std::vector<TagDefinition> defs;
        for (int i = 0; i < c.tags; ++i) {
            std::string name = {static_cast<char>('A' + i / 26), static_cast<char>('A' + i % 26)};
            for (int k = 2; k < 10; ++k)
                name += static_cast<char>('A' + (i * 31 + k * 17 + i * k) % 26);
            defs.push_back({name, 8, false, false, "FIELD" + std::to_string(i), "", true});
        }
        ASSERT_EQ(IndexFile::create(file, defs), Status::Kind::Ok);
        std::vector<std::vector<Entry>> entries(defs.size());
        for (std::size_t k = 0; k < defs.size(); ++k) {
            for (std::uint32_t i = 0; i < c.entries; ++i) {
                char key[9];
                std::snprintf(key, sizeof key, "%08u",
                              (i * 7919u + static_cast<std::uint32_t>(k)) % 100000u);
                entries[k].push_back(Entry{key, i + 1});
            }
            std::sort(entries[k].begin(), entries[k].end());
        }
        auto open = [&](IndexFile* index) {
            ASSERT_EQ(IndexFile::open(file, index), Status::Kind::Ok);
            for (std::size_t k = 0; k < defs.size(); ++k)
                (void)index->setCharacterKeys(static_cast<int>(k), true);
        };
        IndexFile index;
        open(&index);
        const std::int64_t created = file.size();
        std::int64_t oneRound = 0;  // the file after one rebuild of every tag: headers and trees
        for (int round = 0; round < 2; ++round) {  // trees left behind at the end
            for (std::size_t k = 0; k < defs.size(); ++k)
                ASSERT_EQ(index.rebuild(static_cast<int>(k), entries[k]), Status::Kind::Ok);
            if (round == 0) oneRound = file.size();
        }
        const std::int64_t trees = oneRound - created;
        if (c.freeList) {
            char head[4];
            store::writeLe32(head, static_cast<std::uint32_t>(file.size()) - kPageSize);
            ASSERT_TRUE(file.writeAt(kFreeListField, head));
        }
        const std::int64_t grown = file.size();
        // The current trees (the second round's, at the end) are what a reader without a lock
        // may be walking: they must come through the rebuild untouched.
        std::vector<char> live(static_cast<std::size_t>(grown - oneRound));
        ASSERT_EQ(file.readAt(static_cast<std::uint64_t>(oneRound), live),
                  static_cast<std::int64_t>(live.size()));
        std::uint64_t end = 0;
        ASSERT_EQ(index.rebuildAll(entries, &end), Status::Kind::Ok);
        if (c.reclaims) {
            // The first round's trees, which no tag reaches any more, hold the new ones.
            EXPECT_EQ(end, static_cast<std::uint64_t>(grown)) << "the file grew";
            std::vector<char> after(live.size());
            ASSERT_EQ(file.readAt(static_cast<std::uint64_t>(oneRound), after),
                      static_cast<std::int64_t>(after.size()));
            EXPECT_TRUE(after == live) << "pages of the current trees were overwritten";
            ASSERT_TRUE(file.truncate(end));
        } else {
            EXPECT_EQ(end, 0u);
            EXPECT_EQ(file.size(), grown + trees);
        }
        IndexFile reopened;
        open(&reopened);
        EXPECT_TRUE(reopened.verifyDirectory().empty());
        for (std::size_t k = 0; k < defs.size(); ++k) {
            const auto faults = reopened.verify(static_cast<int>(k));
            EXPECT_TRUE(faults.empty()) << faults.front();
            std::vector<Entry> walked;
            ASSERT_EQ(reopened.walk(static_cast<int>(k), &walked), Status::Kind::Ok);
            EXPECT_EQ(walked, entries[k]);
        }
        if (c.reclaims) {
            std::uint64_t again = 0;
            ASSERT_EQ(reopened.rebuildAll(entries, &again), Status::Kind::Ok);
            EXPECT_EQ(again, end);
        }
    }
}
