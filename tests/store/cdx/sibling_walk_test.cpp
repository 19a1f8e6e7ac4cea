// The walk along a level's sibling chain that seek, next, previous and step take when the leaf
// they descended to holds no answer: an empty leaf in the chain (which this engine never leaves,
// but a file it did not write may hold) is passed over, and a chain of empty leaves that comes
// back on itself ends in Corrupt, never in an endless walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "cdx_test_support.h"
#include "store/cdx/node_codec.h"

namespace {

using namespace store::cdx;
using namespace cdxtest;

constexpr std::uint32_t kEntries = 1000;  // about ten full leaves of 8-byte keys under one root

// One numeric tag holding the even numbers 2..2000 as records 1..1000, in memory; the store stays
// reachable so that a test can rewrite a leaf as another program would.
class SiblingWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        auto owned = std::make_unique<MemoryPageStore>();
        store_ = owned.get();
        const TagDefinition def{"NUMBER", 8, false, false, "NUMBER", "", false};
        ASSERT_EQ(IndexFile::create(*store_, std::span(&def, 1)), Status::Kind::Ok);
        ASSERT_EQ(IndexFile::open(std::move(owned), &index_), Status::Kind::Ok);
        (void)index_.setCharacterKeys(0, false);
        std::vector<Entry> entries;
        for (std::uint32_t n = 1; n <= kEntries; ++n) entries.push_back(Entry{key(n), n});
        ASSERT_EQ(index_.rebuild(0, entries), Status::Kind::Ok);

        Page page;
        const std::uint32_t root =
            store::readLe32(store_->bytes().data() + index_.tags()[0].headerOffset);
        ASSERT_EQ(store_->read(root, page), Status::Kind::Ok);
        InteriorNode node;
        ASSERT_EQ(decodeInterior(page, format(), 0, &node, nullptr), Status::Kind::Ok);
        ASSERT_GE(node.entries.size(), 4u);
        for (const ChildRef& child : node.entries) leaves_.push_back(child.child);
    }

    static std::string key(std::uint32_t recno) { return numericKey(2.0 * recno); }
    static KeyFormat format() { return KeyFormat{8, '\0'}; }

    LeafNode leaf(std::size_t i) {
        Page page;
        LeafNode node;
        EXPECT_EQ(store_->read(leaves_[i], page), Status::Kind::Ok);
        EXPECT_EQ(decodeLeaf(page, format(), 0, &node, nullptr), Status::Kind::Ok);
        return node;
    }
    // Rewrites leaf i without entries, its sibling links as given.
    void emptyLeaf(std::size_t i, std::uint32_t left, std::uint32_t right) {
        LeafNode node = leaf(i);
        node.entries.clear();
        node.left = left;
        node.right = right;
        Page page;
        ASSERT_EQ(encodeLeaf(node, format(), &page), Status::Kind::Ok);
        ASSERT_EQ(store_->write(leaves_[i], page), Status::Kind::Ok);
    }

    MemoryPageStore* store_ = nullptr;
    IndexFile index_;
    std::vector<std::uint32_t> leaves_;
};

TEST_F(SiblingWalk, EmptyLeavesArePassedOverInBothDirections) {
    const Entry before = leaf(0).entries.back();
    const Entry after = leaf(3).entries.front();
    const std::size_t emptied = leaf(1).entries.size() + leaf(2).entries.size();
    emptyLeaf(1, leaves_[0], leaves_[2]);
    emptyLeaf(2, leaves_[1], leaves_[3]);

    Entry e;
    ASSERT_EQ(index_.next(0, before, &e), Status::Kind::Ok);
    EXPECT_EQ(e, after);
    ASSERT_EQ(index_.previous(0, after, &e), Status::Kind::Ok);
    EXPECT_EQ(e, before);

    // A key that stood in an emptied leaf is sought on the next leaf that holds one.
    const auto gone = static_cast<std::uint32_t>(leaf(0).entries.size() + 3);
    SeekResult found;
    ASSERT_EQ(index_.seek(0, key(gone), &found), Status::Kind::Ok);
    EXPECT_EQ(found.outcome, SeekOutcome::After);
    EXPECT_EQ(found.entry, after);

    // A step from a kept leaf crosses the empty ones and keeps the leaf it lands on.
    for (const bool forward : {true, false}) {
        LeafCursor cursor;
        const Entry& from = forward ? before : after;
        ASSERT_EQ(index_.step(0, from, forward, &cursor, &e), Status::Kind::Ok);
        EXPECT_EQ(e, forward ? after : before);
        EXPECT_EQ(cursor.offset, leaves_[forward ? 3 : 0]);
        const Entry landed = e;
        ASSERT_EQ(index_.step(0, landed, !forward, &cursor, &e), Status::Kind::Ok);
        EXPECT_EQ(e, from);
        EXPECT_EQ(cursor.offset, leaves_[forward ? 0 : 3]);
    }

    // The walk from the left holds every entry but those of the emptied leaves, in order.
    std::vector<Entry> all;
    ASSERT_EQ(index_.walk(0, &all), Status::Kind::Ok);
    EXPECT_EQ(all.size(), kEntries - emptied);
    const auto at = std::find(all.begin(), all.end(), before);
    ASSERT_NE(at, all.end());
    ASSERT_NE(at + 1, all.end());
    EXPECT_EQ(*(at + 1), after);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST_F(SiblingWalk, AChainOfEmptyLeavesThatLoopsIsCorrupt) {
    const Entry before = leaf(0).entries.back();
    // Leaf 1 leads to leaf 2 and leaf 2 back to leaf 1, both empty.
    emptyLeaf(1, leaves_[0], leaves_[2]);
    emptyLeaf(2, leaves_[1], leaves_[1]);
    Entry e;
    EXPECT_EQ(index_.next(0, before, &e), Status::Kind::Corrupt);
    LeafCursor cursor;
    EXPECT_EQ(index_.step(0, before, true, &cursor, &e), Status::Kind::Corrupt);
    // An empty leaf that leads to itself.
    emptyLeaf(1, leaves_[0], leaves_[1]);
    EXPECT_EQ(index_.next(0, before, &e), Status::Kind::Corrupt);
}

}  // namespace
