#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/os/file.h"
#include "platform/os/file_hooks.h"
#include "store/format/dbf_header.h"
#include "store/create_table.h"
#include "store/kit/data4.h"
#include "store/recovery/table_journal.h"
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

#ifdef _WIN32
TEST_F(Queue, WindowsStyleNamesFindTheFileInAnyCase) {
    // Names keep their Windows meaning: "c:queue" is the queue in drive C's current folder.
    ASSERT_EQ(dir.path().root_name().string().substr(0, 1), "C") << dir.path();
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    OpenTable t(d4open(ctx.code, "c:queue"));
    std::filesystem::current_path(before);
    ASSERT_TRUE(t);
    EXPECT_TRUE(std::filesystem::equivalent(t.get()->path(), path)) << t.get()->path();
    Context other;  // the same table once more, by its full name in another letter case
    OpenTable full(d4open(other.code, dir.path().string() + "\\QUEUE"));
    EXPECT_TRUE(full);
}
#else
TEST_F(Queue, WindowsStyleNamesFindTheFileInAnyCase) {
    // "c:" is dropped, backslashes become slashes, the extension is added, case is ignored.
    const std::string name = "c:" + dir.path().string() + "\\queue";
    OpenTable t(d4open(ctx.code, name));
    ASSERT_TRUE(t);
    EXPECT_EQ(t.get()->path(), path);
}
#endif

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
    const std::size_t header = t.get()->schema().headerLength;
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
    const std::size_t header = t.get()->schema().headerLength;
    EXPECT_EQ(bytes()[header], ' ');  // only in the buffer so far
    ASSERT_EQ(d4skip(t.get()), 0);
    EXPECT_EQ(bytes()[header], '*');
    // The record stays locked until the next new lock or the close.
    EXPECT_TRUE(t.get()->holdsRecord(1));
    d4recall(t.get());  // record 2 was not deleted: nothing changes
    EXPECT_FALSE(t.get()->changed());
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
    const std::size_t at = t.get()->schema().headerLength + 1;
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
    const std::size_t at = t.get()->schema().headerLength + 1;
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
    for (const Case c :
         {Case{"skipped past the last record", false}, Case{"top of an empty table", true}}) {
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
        const std::size_t header = t.get()->schema().headerLength;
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
        const std::size_t h = t.get()->schema().headerLength;
        f.seekp(static_cast<std::streamoff>(h + 1 * 12)).put('*');
        f.seekp(static_cast<std::streamoff>(h + 3 * 12)).put('X');
    }
    OpenTable t(d4open(ctx.code, dir / "queue"));
    ASSERT_EQ(d4pack(t.get()), 0);
    EXPECT_EQ(d4recNo(t.get()), -1);
    EXPECT_EQ(d4recCount(t.get()), 3);
    const std::string b = bytes();
    const std::size_t header = t.get()->schema().headerLength;
    EXPECT_EQ(b.size(), header + 3 * 12 + 1);
    EXPECT_EQ(b.back(), '\x1A');
    std::string order;
    for (int r = d4top(t.get()); r == 0; r = d4skip(t.get()))
        order += f4str(d4field(t.get(), "command"));
    EXPECT_EQ(order, "135");
    EXPECT_TRUE(t.get()->holdsWholeTable());  // until the close
}

// A pack that finds no record marked deleted (as read under its locks) writes nothing: no
// journal, no header, no sync, no tag rebuild; the files keep every byte. Another program's
// deletion mark made after our open is read under the lock, and that pack does remove it.
TEST(Pack, NothingToRemoveWritesNothingAndAMarkMadeJustBeforeIsStillPacked) {
    struct Case {
        const char* name;
        bool indexed;
        int records;
    };
    for (const Case& c :
         {Case{"empty queue", false, 0}, Case{"queue", false, 3}, Case{"indexed table", true, 3}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Context ctx;
        ASSERT_EQ(createTable(ctx.code, dir / "t", {FieldInfo{"CARD_NO", 'N', 0, 10}},
                              c.indexed ? std::vector<TagSpec>{{"card_no", "CARD_NO"}}
                                        : std::vector<TagSpec>{}),
                  0);
        {
            OpenTable t(d4open(ctx.code, dir / "t"));
            for (int n = 1; n <= c.records; ++n) {
                ASSERT_EQ(d4appendBlank(t.get()), 0);
                f4assignInt(d4field(t.get(), "card_no"), 100 + n);
            }
        }
        const auto folder = [&] {
            std::map<std::string, std::string> files;
            for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
                files[entry.path().filename().string()] = testing_support::readFile(entry.path());
            return files;
        };
        const auto before = folder();
        OpenTable t(d4open(ctx.code, dir / "t"));
        ASSERT_TRUE(t);
        const platform::IoCounters calls = platform::ioCounters();
        ASSERT_EQ(d4pack(t.get()), 0);
        EXPECT_EQ(platform::ioCounters().writes, calls.writes);
        EXPECT_EQ(platform::ioCounters().syncs, calls.syncs);
        EXPECT_EQ(platform::ioCounters().truncates, calls.truncates);
        EXPECT_EQ(platform::ioCounters().removes, calls.removes);
        EXPECT_EQ(d4recCount(t.get()), c.records);
        EXPECT_EQ(folder(), before);
        if (c.records == 0) continue;

        // Another program marks record 2 deleted while our table is open, then we pack again.
        ASSERT_EQ(d4unlock(t.get()), 0);
        {
            Context other;
            OpenTable peer(d4open(other.code, dir / "t"));
            ASSERT_EQ(d4lock(peer.get(), 2), 0);
            ASSERT_EQ(d4readRecord(peer.get(), 2), 0);
            d4delete(peer.get());
            ASSERT_EQ(d4unlock(peer.get()), 0);
        }
        ASSERT_EQ(d4pack(t.get()), 0);
        EXPECT_EQ(d4recCount(t.get()), c.records - 1);
        std::string numbers;
        for (int r = d4top(t.get()); r == 0; r = d4skip(t.get()))
            numbers += std::string(f4str(d4field(t.get(), "card_no"))).substr(7);
        EXPECT_EQ(numbers, "101103");
        if (c.indexed) {
            EXPECT_EQ(d4check(t.get()), std::vector<std::string>{});
        }
    }
}

// Fills the queue with `count` records written straight into the file (CARD_NO is the record's
// own number, so any record out of place shows), the ones `deleted` picks marked '*'. Returns
// the header length.
std::size_t fillQueue(const std::filesystem::path& path, std::uint32_t count,
                      const std::function<bool(std::uint32_t)>& deleted) {
    std::string file = testing_support::readFile(path);
    const std::size_t header = readLe16(file.data() + 8);
    file.resize(header);
    for (std::uint32_t i = 0; i < count; ++i) {
        char number[11];
        std::snprintf(number, sizeof number, "%10u", i + 1);
        file += deleted(i) ? '*' : ' ';
        file += 'C';
        file += number;
    }
    file += '\x1A';
    writeLe32(file.data() + 4, count);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
    return header;
}

#ifdef _WIN32
std::uint64_t bytesWrittenByProcess() {
    IO_COUNTERS counters{};
    return ::GetProcessIoCounters(::GetCurrentProcess(), &counters) ? counters.WriteTransferCount
                                                                    : 0;
}

// Whether the system counts the bytes a process writes: Windows does, Wine reports none; there
// the bound on what the pack writes cannot be checked (its result still is).
bool writeCountsMeasured() {
    static const bool measured = [] {
        const std::uint64_t before = bytesWrittenByProcess();
        TempDir scratch;
        std::ofstream(scratch.path() / "probe", std::ios::binary) << std::string(4096, 'x');
        return bytesWrittenByProcess() > before;
    }();
    return measured;
}
#else
std::uint64_t bytesWrittenByProcess() {
    std::ifstream in("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    while (in >> name >> value) {
        if (name == "wchar:") return value;
    }
    return 0;
}

bool writeCountsMeasured() {
    return true;
}
#endif

// The pack leaves exactly the live records, in their order, behind the same header: for every
// pattern of deleted records, tables within and beyond one pass's chunk of 512 records. It writes
// no more than the moved records twice (once to the journal, once in place) and the small parts.
TEST_F(Queue, PackKeepsTheLiveRecordsInOrderForEveryPattern) {
    struct Case {
        const char* name;
        std::uint32_t count;
        std::function<bool(std::uint32_t)> deleted;
    };
    const std::vector<Case> cases = {
        {"none deleted", 700, [](std::uint32_t) { return false; }},
        {"all deleted", 700, [](std::uint32_t) { return true; }},
        {"the first deleted", 1300, [](std::uint32_t i) { return i == 0; }},
        {"the last deleted", 1300, [](std::uint32_t i) { return i == 1299; }},
        {"every second deleted", 1300, [](std::uint32_t i) { return i % 2 == 1; }},
        {"the front half deleted", 1300, [](std::uint32_t i) { return i < 650; }},
        {"the back half deleted", 1300, [](std::uint32_t i) { return i >= 650; }},
        {"runs across chunk borders", 2100,
         [](std::uint32_t i) { return (i >= 500 && i < 530) || i % 7 == 3 || i >= 2000; }},
        {"one record, deleted", 1, [](std::uint32_t) { return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t header = fillQueue(path, c.count, c.deleted);
        const std::string before = bytes();
        std::string expected = before.substr(0, header);
        std::uint32_t kept = 0, first = c.count;
        for (std::uint32_t i = 0; i < c.count; ++i) {
            if (c.deleted(i)) {
                first = std::min(first, i);
            } else {
                expected += before.substr(header + i * 12, 12);
                ++kept;
            }
        }
        expected += '\x1A';
        writeLe32(expected.data() + 4, kept);
        {
            Context fresh;
            OpenTable t(d4open(fresh.code, path.string()));
            ASSERT_TRUE(t);
            const std::uint64_t written0 = bytesWrittenByProcess();
            ASSERT_EQ(d4pack(t.get()), 0);
            const std::uint64_t written = bytesWrittenByProcess() - written0;
            EXPECT_EQ(d4recCount(t.get()), static_cast<long>(kept));
            const std::uint64_t moved = std::uint64_t{kept - std::min(kept, first)} * 12;
            // The journal's entry of each record it drops, 9 bytes: the tail it leaves.
            const std::uint64_t tailEntries = first < c.count ? (c.count - kept) * 9u : 0;
            if (writeCountsMeasured()) {
                EXPECT_LE(written, 2 * moved + tailEntries + 64 + 16)
                    << "journal header, count, end mark";
            }
        }
        std::string after = bytes();
        ASSERT_EQ(after.size(), expected.size());
        after.replace(1, 3, expected.substr(1, 3));  // the date of the last update
        EXPECT_EQ(after, expected);
        EXPECT_FALSE(std::filesystem::exists(journalPathFor(path)));
    }
}

// A pack that wrote its new count but died before marking its journal committed, after which
// another program appended over the cut: the journal no longer matches the tail, so the next
// open keeps the table as it is instead of putting the old records back over the new ones.
TEST_F(Queue, AJournalWhoseTailWasAppendedOverIsNotReplayed) {
    const std::size_t header = fillQueue(path, 1300, [](std::uint32_t i) { return i % 2 == 0; });
    {
        // The one-byte writes fail: the committed mark, the end mark, and the repair's end mark
        // after it has cut the file; no file may be removed. The journal stays behind.
        platform::installFaultHook([](platform::FileOperation op, std::size_t n) {
            platform::FaultDecision d;
            if ((op == platform::FileOperation::Write && n == 1) ||
                op == platform::FileOperation::Remove) {
                d.kind = platform::FaultDecision::Kind::Fail;
                d.error = platform::ErrorKind::Other;
            }
            return d;
        });
        Context faulty;
        OpenTable t(d4open(faulty.code, path.string()));
        ASSERT_TRUE(t);
        EXPECT_NE(d4pack(t.get()), 0);
        t.reset();
        platform::installFaultHook(nullptr);
    }
    ASSERT_TRUE(std::filesystem::exists(journalPathFor(path)));
    std::string file = bytes();
    ASSERT_EQ(readLe32(file.data() + 4), 650u);
    // Another program appends 700 records behind the 650 left: past the old count of 1300.
    file.resize(header + 650 * 12);
    for (std::uint32_t i = 0; i < 700; ++i) {
        char number[11];
        std::snprintf(number, sizeof number, "%10u", 5000 + i);
        file += " N";
        file += number;
    }
    file += '\x1A';
    writeLe32(file.data() + 4, 1350);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file;

    OpenTable t(d4open(ctx.code, dir / "queue"));
    ASSERT_TRUE(t);
    ASSERT_EQ(d4recCount(t.get()), 1350);
    std::vector<long> numbers;
    for (int r = d4top(t.get()); r == 0; r = d4skip(t.get()))
        numbers.push_back(static_cast<long>(f4double(d4field(t.get(), "card_no"))));
    ASSERT_EQ(numbers.size(), 1350u);
    for (std::uint32_t i = 0; i < 650; ++i) EXPECT_EQ(numbers[i], 2 * i + 2) << i;
    for (std::uint32_t i = 0; i < 700; ++i) EXPECT_EQ(numbers[650 + i], 5000 + i) << i;
    EXPECT_FALSE(std::filesystem::exists(journalPathFor(path)));
}

// A pack journal with little memory writes slots ahead of knowing the new count, some of them
// past it: the journal still ends exactly at the new count, passes its checksum, and puts back
// every overwritten slot when the pack did not reach its count.
TEST_F(Queue, APackJournalShortOfMemoryStillRestoresEverySlot) {
    struct Case {
        const char* name;
        std::function<bool(std::uint32_t)> deleted;
    };
    const std::vector<Case> cases = {
        {"every second deleted", [](std::uint32_t i) { return i % 2 == 1; }},
        {"a long kept run, then the rest deleted",
         [](std::uint32_t i) { return i == 3 || i >= 700; }},
        {"deleted runs around chunk borders",
         [](std::uint32_t i) { return (i >= 500 && i < 530) || i % 5 == 0 || i >= 1200; }},
    };
    constexpr std::uint32_t kCount = 1300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t header = fillQueue(path, kCount, c.deleted);
        const std::string before = bytes();
        std::uint32_t first = kCount, kept = 0;
        for (std::uint32_t i = 0; i < kCount; ++i) {
            if (c.deleted(i))
                first = std::min(first, i);
            else
                ++kept;
        }
        Context fresh;
        OpenTable t(d4open(fresh.code, path.string()));
        ASSERT_TRUE(t);
        {
            PackJournal journal(/*holdBytes=*/1000);  // about 80 records
            ASSERT_EQ(journal.start(*t.get(), kCount, first, 1), store::Status::Kind::Ok);
            std::uint32_t keptSoFar = 0;
            for (std::uint32_t at = 0; at < kCount; at += 512) {  // as the pack's first pass
                const std::uint32_t n = std::min<std::uint32_t>(512, kCount - at);
                for (std::uint32_t i = at; i < at + n; ++i) keptSoFar += c.deleted(i) ? 0 : 1;
                if (at + n <= first) continue;
                const std::uint32_t from = std::max(at, first);
                const std::span<const char> records(before.data() + header + from * 12,
                                                    (at + n - from) * 12);
                ASSERT_EQ(journal.add(from, records, keptSoFar + (kCount - at - n), 1), store::Status::Kind::Ok);
            }
            ASSERT_EQ(journal.complete(kept, 1), store::Status::Kind::Ok);
            EXPECT_EQ(std::filesystem::file_size(journalPathFor(path)),
                      48 + (kept - first) * 12u + (kCount - kept) * 9u);
        }
        // The moves were under way: the first slots hold the records moved down into them.
        {
            std::string moved;
            for (std::uint32_t i = first; i < kCount && moved.size() < (kept - first) * 6; ++i)
                if (!c.deleted(i)) moved += before.substr(header + i * 12, 12);
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(header + first * 12));
            f.write(moved.data(), static_cast<std::streamsize>(moved.size()));
        }
        ASSERT_EQ(repairTable(*t.get(), /*cutTrailing=*/true, 1), store::Status::Kind::Ok);
        EXPECT_EQ(bytes(), before);
        EXPECT_FALSE(std::filesystem::exists(journalPathFor(path)));
    }
}

// The handler gets the error as data; the box the shells show is formatted from it, line for
// line as the box always was.
TEST_F(Queue, ErrorsReachTheHandlerAsData) {
    append({"A"});
    OpenTable t(d4open(ctx.code, dir / "queue"));
    std::vector<KitReport> reports;
    std::vector<std::vector<std::string>> details;
    std::string box;
    ctx.code.setErrorHandler([&](const KitReport& report) {
        reports.push_back(report);
        details.emplace_back(report.details.begin(), report.details.end());
        box = formatErrorBox(report);
    });
    ctx.code.fieldNameReport = true;
    EXPECT_EQ(d4field(t.get(), "nosuch"), nullptr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, KitReport::Kind::Error);
    EXPECT_EQ(reports[0].code, e4::fieldName);
    EXPECT_EQ(reports[0].code, ctx.code.errorCode());
    EXPECT_GT(reports[0].location, 90000);
    EXPECT_EQ(reports[0].operation, "d4field");
    ASSERT_FALSE(details[0].empty());
    std::string expected = formatErrorBox(e4::fieldName, reports[0].location, "d4field", {});
    for (const std::string& d : details[0]) expected += d + "\r\n";
    EXPECT_EQ(box, expected);
    EXPECT_EQ(box.substr(0, 33), "Error #:  -210                 \r\n");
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
    t.reset();                        // closing still works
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
    EXPECT_TRUE(t.get()->readOnly());
    ASSERT_EQ(d4top(t.get()), 0);
    // No lock is taken on it, and the lock says so rather than answer 0.
    EXPECT_EQ(d4lock(t.get(), 1), e4::write);
    EXPECT_NE(ctx.boxes.at(0).find("Writing to File"), std::string::npos);
    t.reset();
    // A change made without a lock is refused by the unlock, not dropped in silence.
    Context other;
    OpenTable u(d4open(other.code, dir / "queue"));
    ASSERT_TRUE(u);
    ASSERT_EQ(d4top(u.get()), 0);
    f4assign(d4field(u.get(), "command"), "Z");
    EXPECT_EQ(d4unlock(u.get()), e4::write);
    u.reset();
    EXPECT_EQ(bytes(), before);
}

TEST(ProductionIndex, FlaggedTableWithoutItsIndexFileDoesNotOpen) {
    TempDir dir;
    testing_support::makeTable(dir.path(), "card", {{"CARD_NO", 'N', 10}}, TableVariant::Classic,
                               0x01);
    Context ctx;
    EXPECT_EQ(d4open(ctx.code, dir / "card"), nullptr);
    EXPECT_EQ(ctx.code.errorCode(), r4failedOpen);
    EXPECT_TRUE(ctx.boxes.empty());
}

TEST(VisualFoxPro, AppendKeepsBinaryFieldsZeroAndWritesNoEofMark) {
    TempDir dir;
    const auto path = testing_support::makeTable(
        dir.path(), "v", {{"NAME", 'C', 4}, {"N", 'I', 4}, {"X", 'B', 8, 2}},
        TableVariant::VisualFoxPro);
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

namespace {

class FieldLookup : public ::testing::Test {
  protected:
    void SetUp() override {
        testing_support::makeTable(dir.path(), "cards",
                                   {{"CARD_NO", 'N', 10},
                                    {"CARD_NA", 'C', 4},
                                    {"LAST_NAME", 'C', 20},
                                    {"X", 'L', 1},
                                    {"EXP_DATE", 'D', 8}});
    }
    TempDir dir;
    Context ctx;
};

TEST_F(FieldLookup, NamesMatchInAnyLetterCaseAndUnknownOnesAreReported) {
    OpenTable t(d4open(ctx.code, dir / "cards"));
    ASSERT_TRUE(t);
    struct Case {
        const char* name;
        const char* found;  // nullptr: no such field
    };
    const Case cases[] = {
        {"card_no", "CARD_NO"},
        {"CARD_NO", "CARD_NO"},
        {"Card_Na", "CARD_NA"},
        {"cArD_nA  ", "CARD_NA"},
        {"last_name", "LAST_NAME"},
        {"x", "X"},
        {"Exp_Date", "EXP_DATE"},
        {"card_n", nullptr},    // a prefix of two names
        {"card_nox", nullptr},  // one longer
        {"card_ne", nullptr},   // same length, last letter differs
        {" card_no", nullptr},  // only trailing blanks are ignored
        {"", nullptr},
        {"y", nullptr},
        {"a_name_longer_than_any_buffer", nullptr},
        {"card\xE9no", nullptr},  // a byte outside ASCII is compared as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.boxes.clear();
        ctx.code.clearErrorState();
        Field4* f = d4field(t.get(), c.name);
        if (c.found) {
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->info->name, c.found);
            EXPECT_TRUE(ctx.boxes.empty());
        } else {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(ctx.code.errorCode(), e4::fieldName);
            ASSERT_EQ(ctx.boxes.size(), 1u);
            EXPECT_NE(ctx.boxes[0].find("Unrecognized Field Name"), std::string::npos);
        }
    }
    ctx.code.clearErrorState();
    ctx.code.fieldNameReport = false;
    ctx.boxes.clear();
    EXPECT_EQ(d4field(t.get(), "nothere"), nullptr);
    EXPECT_TRUE(ctx.boxes.empty());
}

// A closed table's object serves the next open of the same file; nothing of the earlier open
// may show through it.
TEST_F(Queue, ReopenedTableStartsAfreshAfterLocksChangesAndPosition) {
    append({"A", "B"});
    Data4* first = d4open(ctx.code, dir / "queue");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(d4top(first), 0);
    ASSERT_EQ(d4lock(first, 2), 0);
    ASSERT_EQ(d4skip(first), 0);
    f4assign(d4field(first, "command"), "Z");  // written at the close
    EXPECT_TRUE(first->holdsAnyLock());
    ASSERT_EQ(d4close(first), 0);

    OpenTable again(d4open(ctx.code, dir / "queue"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again.get(), first);  // the kept object, so the checks below are about reuse
    EXPECT_EQ(d4recNo(again.get()), -1);
    EXPECT_FALSE(again.get()->changed());
    EXPECT_FALSE(again.get()->holdsAnyLock());
    EXPECT_FALSE(again.get()->settled());
    EXPECT_EQ(std::string(f4str(d4field(again.get(), "command"))), " ");  // a blank buffer
    ASSERT_EQ(d4top(again.get()), 0);
    ASSERT_EQ(d4skip(again.get()), 0);
    EXPECT_EQ(std::string(f4str(d4field(again.get(), "command"))), "Z");
}

TEST_F(Queue, AFileReplacedBetweenTwoOpensIsReadAfresh) {
    {
        OpenTable t(d4open(ctx.code, dir / "queue"));
        ASSERT_TRUE(t);
        ASSERT_NE(d4field(t.get(), "command"), nullptr);
    }
    // Another program puts a table of another shape, with three records, in its place.
    std::filesystem::remove(path);
    testing_support::makeTable(dir.path(), "QUEUE",
                               {{"NAME", 'C', 30}, {"QTY", 'N', 5}, {"OK", 'L', 1}});
    {
        Context writer;
        OpenTable w(d4open(writer.code, path.string()));
        ASSERT_TRUE(w);
        for (const char* name : {"first", "second", "third"}) {
            ASSERT_EQ(d4appendBlank(w.get()), 0);
            f4assign(d4field(w.get(), "name"), name);
        }
    }
    ctx.code.fieldNameReport = false;
    OpenTable t(d4open(ctx.code, dir / "queue"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t.get()->schema().fields.size(), 3u);
    EXPECT_EQ(t.get()->fields().size(), 3u);
    EXPECT_EQ(t.get()->record().size(), 37u);
    EXPECT_EQ(d4field(t.get(), "command"), nullptr);
    EXPECT_EQ(d4recCount(t.get()), 3);
    ASSERT_EQ(d4top(t.get()), 0);
    ASSERT_EQ(d4skip(t.get(), 2), 0);
    const std::string name = f4str(d4field(t.get(), "name"));
    EXPECT_EQ(name.substr(0, 5), "third");
    EXPECT_EQ(d4field(t.get(), "ok")->table, t.get());
}

TEST(ProductionIndex, ReopenedTableDropsItsSelectedTag) {
    TempDir dir;
    Context ctx;
    ASSERT_EQ(createTable(ctx.code, dir / "card", {FieldInfo{"CARD_NO", 'N', 0, 10}},
                          {{"card_no", "CARD_NO"}}),
              0);
    Data4* first = d4open(ctx.code, dir / "card");
    ASSERT_NE(first, nullptr);
    for (int n : {30, 10, 20}) {
        ASSERT_EQ(d4appendBlank(first), 0);
        f4assignInt(d4field(first, "card_no"), n);
    }
    ASSERT_EQ(d4tagSelect(first, d4tag(first, "card_no")), 0);
    ASSERT_EQ(d4seekDouble(first, 20), 0);
    ASSERT_EQ(d4close(first), 0);

    OpenTable again(d4open(ctx.code, dir / "card"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again.get()->selectedTag(), -1);
    EXPECT_EQ(d4seekDouble(again.get(), 20), r4noTag);
    ASSERT_EQ(again.get()->tags().size(), 1u);
    EXPECT_EQ(again.get()->tags()[0].table, again.get());
    ASSERT_EQ(d4tagSelect(again.get(), d4tag(again.get(), "CARD_NO")), 0);
    ASSERT_EQ(d4seekDouble(again.get(), 20), 0);
    EXPECT_EQ(d4recNo(again.get()), 3);
    EXPECT_EQ(d4check(again.get()), std::vector<std::string>{});
}

}  // namespace

// A new table's tags: refused, with nothing left behind, when a key cannot be kept exact or the
// expressions do not fit the tag header.
TEST(ProductionIndex, CreateRefusesKeysThatCannotBeKeptExact) {
    const std::vector<FieldInfo> fields = {FieldInfo{"CARD_NO", 'N', 0, 10},
                                           FieldInfo{"NAME", 'C', 0, 20}};
    std::string longKey = "NAME";
    while (longKey.size() < 500) longKey += " + ''";
    const struct {
        TagSpec tag;
        const char* reason;
    } cases[] = {
        {{"name", "TRIM(NAME)"}, "the key's length changes from record to record"},
        {{"name", "NOSUCH(NAME)"}, "unknown function NOSUCH()"},
        {{"name", longKey, "CARD_NO > 0"}, "key and FOR expressions longer than 510 characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag.expression.substr(0, 20));
        TempDir dir;
        Context ctx;
        EXPECT_EQ(createTable(ctx.code, dir / "card", fields, {c.tag}), e4::index);
        ASSERT_EQ(ctx.boxes.size(), 1u);
        EXPECT_NE(ctx.boxes[0].find(c.reason), std::string::npos) << ctx.boxes[0];
        EXPECT_FALSE(std::filesystem::exists(dir / "card.dbf"));
    }
    TempDir dir;
    Context ctx;
    ASSERT_EQ(createTable(ctx.code, dir / "card", fields,
                          {{"name", "PADR(TRIM(NAME), 20) + STR(CARD_NO % 7, 2)"}}),
              0);
}
