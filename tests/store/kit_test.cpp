#include <gtest/gtest.h>

#include <fstream>

#include "store/dbf_header.h"
#include "test_support.h"

using namespace store;
using testing_support::Context;
using testing_support::TempDir;

namespace {

class Queue : public ::testing::Test {
protected:
    void SetUp() override {
        path = testing_support::makeTable(dir.path(), "QUEUE",
                                          {{"COMMAND", 'C', 1}, {"CARD_NO", 'N', 10}});
    }
    // Appends records through a separate context, as another program would.
    void append(std::initializer_list<const char*> commands) {
        Context other;
        OpenTable t(d4open(other.code, path.string()));
        ASSERT_TRUE(t);
        for (const char* c : commands) {
            ASSERT_EQ(d4appendBlank(t.get()), 0);
            f4assign(d4field(t.get(), "command"), c);
        }
    }
    std::string bytes() const { return testing_support::readFile(path); }
    TempDir dir;
    std::filesystem::path path;
    Context ctx;
};

TEST_F(Queue, WindowsStyleNamesFindTheFileInAnyCase) {
    // "c:" is dropped, backslashes become slashes, the extension is added, case is ignored.
    const std::string name = "c:" + dir.path().string() + "\\queue";
    OpenTable t(d4open(ctx.code, name));
    ASSERT_TRUE(t);
    EXPECT_EQ(t.get()->path, path);
}

TEST_F(Queue, MissingTableYieldsNoneQuietlyAndStatus70) {
    EXPECT_EQ(d4open(ctx.code, dir / "nothere"), nullptr);
    EXPECT_EQ(ctx.code.errorCode(), r4failedOpen);
    EXPECT_TRUE(ctx.boxes.empty());
    OpenTable t(d4open(ctx.code, dir / "queue"));
    EXPECT_TRUE(t);
    EXPECT_EQ(ctx.code.errorCode(), 0);  // the next open starts afresh

    ctx.code.openErrorReport = true;
    EXPECT_EQ(d4open(ctx.code, dir / "nothere"), nullptr);
    EXPECT_EQ(ctx.code.errorCode(), e4::open);
    EXPECT_EQ(ctx.boxes.size(), 1u);
}

TEST_F(Queue, TopSkipAndTheEndOfTheTable) {
    OpenTable t(d4open(ctx.code, dir / "queue"));
    ASSERT_TRUE(t);
    EXPECT_EQ(d4recNo(t.get()), -1);
    EXPECT_STREQ(f4str(d4field(t.get(), "command")), " ");  // blank before positioning
    EXPECT_EQ(d4top(t.get()), r4eof);
    append({"A", "C", "D"});
    EXPECT_EQ(d4recCount(t.get()), 3);  // counted from the disk at every call
    std::string seen;
    int r = d4top(t.get());
    for (; r == 0; r = d4skip(t.get())) seen += f4str(d4field(t.get(), "command"));
    EXPECT_EQ(r, r4eof);
    EXPECT_EQ(seen, "ACD");
    EXPECT_EQ(d4recNo(t.get()), 4);
}

TEST_F(Queue, AppendWritesRecordEofMarkAndCount) {
    OpenTable t(d4open(ctx.code, dir / "queue"));
    ASSERT_EQ(d4appendBlank(t.get()), 0);
    f4assign(d4field(t.get(), "command"), "A");
    f4assignInt(d4field(t.get(), "card_no"), 1004);
    ASSERT_EQ(d4appendBlank(t.get()), 0);  // writes the first record
    const std::string b = bytes();
    const std::size_t header = t.get()->schema.headerLength;
    EXPECT_EQ(readLe32(b.data() + 4), 2u);
    EXPECT_EQ(b.substr(header, 12), " A      1004");
    EXPECT_EQ(b.size(), header + 2 * 12 + 1);
    EXPECT_EQ(b.back(), '\x1A');
}

TEST_F(Queue, DeleteMarkReachesTheDiskOnTheMove) {
    append({"A", "B"});
    OpenTable t(d4open(ctx.code, dir / "queue"));
    ASSERT_EQ(d4top(t.get()), 0);
    d4delete(t.get());
    EXPECT_EQ(d4deleted(t.get()), 1);
    const std::size_t header = t.get()->schema.headerLength;
    EXPECT_EQ(bytes()[header], ' ');  // only in the buffer so far
    ASSERT_EQ(d4skip(t.get()), 0);
    EXPECT_EQ(bytes()[header], '*');
    // The record stays locked until the next new lock or the close.
    EXPECT_TRUE(t.get()->holdsRecord(1));
    d4recall(t.get());  // record 2 was not deleted: nothing changes
    EXPECT_FALSE(t.get()->changed);
}

TEST_F(Queue, BlankingRecallsAndBlanksEveryField) {
    append({"A"});
    OpenTable t(d4open(ctx.code, dir / "queue"));
    ASSERT_EQ(d4top(t.get()), 0);
    d4delete(t.get());
    d4blank(t.get());
    EXPECT_EQ(d4deleted(t.get()), 0);
    EXPECT_STREQ(f4str(d4field(t.get(), "command")), " ");
}

TEST_F(Queue, UnlockWritesOnlyWhenALockIsHeld) {
    append({"A"});
    OpenTable t(d4open(ctx.code, dir / "queue"));
    const std::size_t at = t.get()->schema.headerLength + 1;
    ASSERT_EQ(d4top(t.get()), 0);
    f4assign(d4field(t.get(), "command"), "X");
    d4unlock(t.get());  // no lock held: stays unwritten
    EXPECT_EQ(bytes()[at], 'A');
    ASSERT_EQ(d4lock(t.get(), 1), 0);
    d4unlock(t.get());
    EXPECT_EQ(bytes()[at], 'X');
    EXPECT_FALSE(t.get()->holdsAnyLock());
}

TEST_F(Queue, CloseWritesThePendingChange) {
    append({"A"});
    OpenTable t(d4open(ctx.code, dir / "queue"));
    const std::size_t at = t.get()->schema.headerLength + 1;
    ASSERT_EQ(d4top(t.get()), 0);
    f4assign(d4field(t.get(), "command"), "Z");
    t.reset();
    EXPECT_EQ(bytes()[at], 'Z');
}

// Past the last record the buffer belongs to no record: a change to it is dropped, never written
// over the end-of-file mark or over a record another program appends meanwhile.
TEST_F(Queue, ChangesPastTheLastRecordAreNeverWritten) {
    struct Case {
        const char* name;
        bool startEmpty;
    };
    for (const Case c : {Case{"skipped past the last record", false},
                         Case{"top of an empty table", true}}) {
        SCOPED_TRACE(c.name);
        TempDir here;
        path = testing_support::makeTable(here.path(), "QUEUE",
                                          {{"COMMAND", 'C', 1}, {"CARD_NO", 'N', 10}});
        if (!c.startEmpty) append({"A"});
        OpenTable t(d4open(ctx.code, here / "queue"));
        ASSERT_TRUE(t);
        if (c.startEmpty) {
            ASSERT_EQ(d4top(t.get()), r4eof);
        } else {
            ASSERT_EQ(d4top(t.get()), 0);
            ASSERT_EQ(d4skip(t.get()), r4eof);
        }
        f4assign(d4field(t.get(), "command"), "X");
        append({"B"});  // another program's append takes the slot past the old end
        EXPECT_EQ(d4unlock(t.get()), 0);
        const std::size_t header = t.get()->schema.headerLength;
        EXPECT_EQ(d4top(t.get()), 0);  // moving writes pending changes
        t.reset();                     // and so does the close
        const std::string b = bytes();
        const std::uint32_t count = c.startEmpty ? 1 : 2;
        EXPECT_EQ(readLe32(b.data() + 4), count);
        EXPECT_EQ(b.size(), header + count * 12 + 1);
        EXPECT_EQ(b.find('X'), std::string::npos);
        EXPECT_EQ(b.substr(header + (count - 1) * 12, 2), " B");
        EXPECT_EQ(b.back(), '\x1A');
    }
}

TEST_F(Queue, PackRemovesDeletedRecordsAndEndsWithTheMark) {
    append({"1", "2", "3", "4", "5"});
    {
        // Another program marks two records deleted, one with a character other than '*'.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        Context probe;
        OpenTable t(d4open(probe.code, path.string()));
        const std::size_t h = t.get()->schema.headerLength;
        f.seekp(static_cast<std::streamoff>(h + 1 * 12)).put('*');
        f.seekp(static_cast<std::streamoff>(h + 3 * 12)).put('X');
    }
    OpenTable t(d4open(ctx.code, dir / "queue"));
    ASSERT_EQ(d4pack(t.get()), 0);
    EXPECT_EQ(d4recNo(t.get()), -1);
    EXPECT_EQ(d4recCount(t.get()), 3);
    const std::string b = bytes();
    const std::size_t header = t.get()->schema.headerLength;
    EXPECT_EQ(b.size(), header + 3 * 12 + 1);
    EXPECT_EQ(b.back(), '\x1A');
    std::string order;
    for (int r = d4top(t.get()); r == 0; r = d4skip(t.get())) order += f4str(d4field(t.get(), "command"));
    EXPECT_EQ(order, "135");
    EXPECT_TRUE(t.get()->wholeTableLocked);  // until the close
}

TEST_F(Queue, ErrorStateAnswers) {
    append({"A"});
    OpenTable t(d4open(ctx.code, dir / "queue"));
    ASSERT_EQ(d4top(t.get()), 0);
    ctx.code.fieldNameReport = true;
    d4field(t.get(), "nosuch");  // a kit error: the context enters its error state
    ASSERT_TRUE(ctx.code.inErrorState());
    EXPECT_EQ(d4open(ctx.code, dir / "queue"), nullptr);
    EXPECT_EQ(d4lock(t.get(), 1), e4::unacknowledged);
    EXPECT_EQ(d4top(t.get()), -1);
    EXPECT_EQ(d4seekDouble(t.get(), 1.0), -1);
    EXPECT_EQ(d4skip(t.get()), e4::fieldName);
    f4assign(d4field(t.get(), "command"), "Q");
    EXPECT_STREQ(f4str(d4field(t.get(), "command")), "A");
    EXPECT_EQ(ctx.boxes.size(), 1u);  // only the first error shows a box
    t.reset();                           // closing still works
    EXPECT_TRUE(ctx.code.tables().empty());
}

TEST_F(Queue, SkipWithoutACurrentRecordIsReported) {
    OpenTable t(d4open(ctx.code, dir / "queue"));
    EXPECT_EQ(d4skip(t.get()), e4::info);
    EXPECT_EQ(ctx.code.errorCode(), e4::info);
}

TEST_F(Queue, VersionMismatchAndDuplicateInstance) {
    Context other;
    EXPECT_EQ(code4init(other.code, 6200), e4::version);
    other.boxes.clear();

    OpenTable first(d4open(ctx.code, dir / "queue"));
    ASSERT_TRUE(first);
    EXPECT_EQ(d4open(ctx.code, path.string()), nullptr);
    EXPECT_EQ(ctx.code.errorCode(), e4::instance);
}

TEST_F(Queue, ReadOnlyTableOpensForReadingAndRefusesWrites) {
    append({"A"});
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    const std::string before = bytes();
    OpenTable t(d4open(ctx.code, dir / "queue"));
    ASSERT_TRUE(t);
    EXPECT_TRUE(t.get()->readOnly);
    ASSERT_EQ(d4top(t.get()), 0);
    EXPECT_EQ(d4lock(t.get(), 1), 0);  // no lock is taken on it
    f4assign(d4field(t.get(), "command"), "Z");
    EXPECT_EQ(d4skip(t.get()), e4::write);
    EXPECT_NE(ctx.boxes.at(0).find("Writing to File"), std::string::npos);
    t.reset();
    EXPECT_EQ(bytes(), before);
}

TEST(ProductionIndex, FlaggedTableWithoutItsIndexFileDoesNotOpen) {
    TempDir dir;
    testing_support::makeTable(dir.path(), "card", {{"CARD_NO", 'N', 10}}, TableVariant::Classic, 0x01);
    Context ctx;
    EXPECT_EQ(d4open(ctx.code, dir / "card"), nullptr);
    EXPECT_EQ(ctx.code.errorCode(), r4failedOpen);
    EXPECT_TRUE(ctx.boxes.empty());
}

TEST(VisualFoxPro, AppendKeepsBinaryFieldsZeroAndWritesNoEofMark) {
    TempDir dir;
    const auto path = testing_support::makeTable(
        dir.path(), "v", {{"NAME", 'C', 4}, {"N", 'I', 4}, {"X", 'B', 8, 2}}, TableVariant::VisualFoxPro);
    Context ctx;
    OpenTable t(d4open(ctx.code, dir / "v"));
    ASSERT_TRUE(t);
    ASSERT_EQ(d4appendBlank(t.get()), 0);
    f4assignInt(d4field(t.get(), "n"), -42);
    f4assignDouble(d4field(t.get(), "x"), 12.5);
    EXPECT_EQ(f4int(d4field(t.get(), "n")), -42);
    EXPECT_EQ(f4double(d4field(t.get(), "x")), 12.5);
    t.reset();
    const std::string b = testing_support::readFile(path);
    const std::size_t header = readLe16(b.data() + 8);
    ASSERT_EQ(b.size(), header + 17u);
    EXPECT_EQ(static_cast<std::int32_t>(readLe32(b.data() + header + 5)), -42);
}

}  // namespace
