// The precondition asserts of the index layer are compiled into the test builds that run
// without NDEBUG (the sanitizer build): a call that breaks a documented precondition aborts
// there instead of going on. IndexFile checks its arguments and answers InvalidArgument; the
// tree below it asserts what IndexFile guarantees.
#include <gtest/gtest.h>

#include "store/cdx/index_file.h"
#include "store/cdx/tree.h"

namespace {

using namespace store::cdx;

class Preconditions : public ::testing::Test {
  protected:
    void SetUp() override {
#ifdef NDEBUG
        GTEST_SKIP() << "built with NDEBUG: the asserts are compiled out (the sanitizer build "
                        "has them)";
#endif
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const TagDefinition def{"NAME", 10, false, false, "NAME", "", true};
        ASSERT_EQ(IndexFile::create(store_, std::span(&def, 1)), Status::Kind::Ok);
    }
    // The tree of the one tag, whose header follows the file header and the directory's leaf.
    Tree tree() {
        return Tree(store_, counters_, TreeRef{kHeaderSize + kPageSize, KeyFormat{10, ' '}});
    }

    MemoryPageStore store_;
    CdxCounters counters_;
};

TEST_F(Preconditions, AKeyOfAnotherLengthAborts) {
    bool added = false;
    ASSERT_EQ(tree().insert("SMITH     ", 1, &added), Status::Kind::Ok);
    EXPECT_TRUE(added);
    EXPECT_DEATH(tree().insert("SMITH", 2, &added), "a key of the key length");
    EXPECT_DEATH(tree().remove("SMITH      ", 1), "a key of the key length");
    SeekResult found;
    EXPECT_DEATH(tree().seek("SMITH      x", false, &found), "no longer than the key");
}

TEST_F(Preconditions, ARebuildOfUnsortedEntriesAborts) {
    const std::vector<Entry> unsorted = {{"JONES     ", 2}, {"ADAMS     ", 1}};
    EXPECT_DEATH(tree().rebuild(unsorted), "entries as rebuild");
    // The same through the index file is refused with a status.
    IndexFile index;
    ASSERT_EQ(IndexFile::open(std::make_unique<MemoryPageStore>(store_.bytes()), &index),
              Status::Kind::Ok);
    (void)index.setCharacterKeys(0, true);
    EXPECT_EQ(index.rebuild(0, unsorted), Status::Kind::InvalidArgument);
}

}  // namespace
