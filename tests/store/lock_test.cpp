// The lock protocol seen from a second process: every lock at its exact position, locks held
// elsewhere answered with 50 after the tries, and the context releasing and writing as it must.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "platform/os/clock.h"
#include "platform/os/file.h"
#include "store/kit/data4.h"
#include "store/field_access.h"
#include "store/recovery/record_write.h"
#include "test_support.h"

using namespace store;
using testing_support::Context;
using testing_support::TempDir;

namespace {

// Asks a child process which lock, if any, covers [offset, offset + length) of a file.
std::optional<platform::LockProbe> probeFromOtherProcess(const std::filesystem::path& path,
                                                         std::uint64_t offset,
                                                         std::uint64_t length) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        platform::File f = platform::File::open(path, platform::OpenMode::ReadWrite, nullptr);
        const auto probe = f.probeLock(offset, length);
        platform::LockProbe out{};
        const char found = probe ? 1 : 0;
        if (probe) out = *probe;
        ::write(fds[1], &found, 1);
        ::write(fds[1], &out, sizeof out);
        ::_exit(0);
    }
    ::close(fds[1]);
    char found = 0;
    platform::LockProbe out{};
    ::read(fds[0], &found, 1);
    ::read(fds[0], &out, sizeof out);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    if (!found) return std::nullopt;
    return out;
}

// A second process that holds one lock until it is destroyed.
class LockHolder {
  public:
    LockHolder(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
        int ready[2], release[2];
        ::pipe(ready);
        ::pipe(release);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            platform::File f = platform::File::open(path, platform::OpenMode::ReadWrite, nullptr);
            const char ok = f.lock(offset, length) == platform::LockOutcome::Granted ? 1 : 0;
            ::write(ready[1], &ok, 1);
            char c;
            ::read(release[0], &c, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        releaseFd_ = release[1];
        char ok = 0;
        ::read(ready[0], &ok, 1);
        ::close(ready[0]);
        held_ = ok == 1;
    }
    ~LockHolder() {
        ::close(releaseFd_);
        ::waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }

  private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
    bool held_ = false;
};

class Locks : public ::testing::Test {
  protected:
    void SetUp() override {
        classic = testing_support::makeTable(dir.path(), "queue", {{"C", 'C', 3}});
        vfp = testing_support::makeTable(dir.path(), "vfp", {{"C", 'C', 3}},
                                         TableVariant::VisualFoxPro);
        for (const auto& p : {classic, vfp}) {
            Context writer;
            OpenTable t(d4open(writer.code, p.string()));
            for (int i = 0; i < 3; ++i) ASSERT_EQ(d4appendBlank(t.get()), 0);
        }
    }
    TempDir dir;
    std::filesystem::path classic, vfp;
};

TEST_F(Locks, EveryLockAtItsExactPosition) {
    Context ctx;
    OpenTable q(d4open(ctx.code, classic.string()));
    OpenTable v(d4open(ctx.code, vfp.string()));
    ASSERT_TRUE(q && v);

    ASSERT_EQ(d4lock(q.get(), 3), 0);
    const std::uint64_t classicRecord3 = 0x40000000ull + q.get()->schema().headerLength + 2 * 4;
    auto probe = probeFromOtherProcess(classic, 0x40000000ull, 0x3FFFFFFFull);
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->exclusive);
    EXPECT_EQ(probe->offset, classicRecord3);
    EXPECT_EQ(probe->length, 1u);

    ASSERT_EQ(d4lock(v.get(), 3), 0);  // releases the queue's lock first
    EXPECT_FALSE(probeFromOtherProcess(classic, 0, 0));
    probe = probeFromOtherProcess(vfp, 0x40000000ull, 0x3FFFFFFFull);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->offset, 0x7FFFFFFEull - 3);
    EXPECT_EQ(probe->length, 1u);

    ASSERT_EQ(d4pack(q.get()), 0);
    probe = probeFromOtherProcess(classic, 0x40000000ull, 0x3FFFFFFFull);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->offset, 0x40000000ull);
    EXPECT_EQ(probe->length, 0x3FFFFFFFull);
    q.reset();
    EXPECT_FALSE(probeFromOtherProcess(classic, 0, 0));
}

TEST_F(Locks, LockHeldElsewhereAnswers50AfterTheTries) {
    LockHolder holder(vfp, 0x7FFFFFFEull - 2, 1);
    ASSERT_TRUE(holder.held());
    Context ctx(4, 1);
    OpenTable v(d4open(ctx.code, vfp.string()));
    const auto before = platform::ioCounters().locks;
    EXPECT_EQ(d4lock(v.get(), 2), r4locked);
    EXPECT_EQ(platform::ioCounters().locks - before, 4u);
    EXPECT_EQ(d4lock(v.get(), 1), 0);
    EXPECT_TRUE(ctx.boxes.empty());
}

TEST_F(Locks, AppendAndPackWaitForTheirLocksAndChangeNothing) {
    const std::string before = testing_support::readFile(classic);
    Context ctx(2, 1);
    OpenTable q(d4open(ctx.code, classic.string()));
    {
        LockHolder holder(classic, 0x7FFFFFFEull, 1);
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(d4appendBlank(q.get()), r4locked);
    }
    {
        const std::uint64_t record2 = 0x40000000ull + q.get()->schema().headerLength + 4;
        LockHolder holder(classic, record2, 1);
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(d4pack(q.get()), r4locked);
    }
    EXPECT_EQ(testing_support::readFile(classic), before);
    EXPECT_EQ(d4recCount(q.get()), 3);
}

TEST_F(Locks, TwoHandlesInOneProcessConflictAndCloseIndependently) {
    Context first, second;
    OpenTable a(d4open(first.code, vfp.string()));
    OpenTable b(d4open(second.code, vfp.string()));
    ASSERT_EQ(d4lock(a.get(), 1), 0);
    EXPECT_EQ(d4lock(b.get(), 1), r4locked);
    b.reset();  // closing the other handle keeps the first one's lock
    EXPECT_TRUE(probeFromOtherProcess(vfp, 0x7FFFFFFEull - 1, 1));
}

TEST_F(Locks, NewLockWritesAndReleasesTheOtherTablesLocks) {
    Context ctx;
    OpenTable q(d4open(ctx.code, classic.string()));
    OpenTable v(d4open(ctx.code, vfp.string()));
    ASSERT_EQ(d4top(q.get()), 0);
    ASSERT_EQ(d4lock(q.get(), 1), 0);
    f4assign(d4field(q.get(), "c"), "NEW");
    // A table that holds no lock keeps its change unwritten across another table's new lock.
    ASSERT_EQ(d4top(v.get()), 0);
    f4assign(d4field(v.get(), "c"), "VVV");
    ASSERT_EQ(d4lock(v.get(), 2), 0);
    const std::size_t qAt = q.get()->schema().headerLength + 1;
    EXPECT_EQ(testing_support::readFile(classic).substr(qAt, 3), "NEW");
    EXPECT_FALSE(q.get()->holdsAnyLock());
    EXPECT_FALSE(probeFromOtherProcess(classic, 0, 0));
    const std::size_t vAt = v.get()->schema().headerLength + 1;
    EXPECT_EQ(testing_support::readFile(vfp).substr(vAt, 3), "   ");
    EXPECT_TRUE(v.get()->changed());
}

TEST_F(Locks, WriteOfAChangedRecordHeldElsewhereAnswers50AndStays) {
    Context ctx(2, 1);
    OpenTable v(d4open(ctx.code, vfp.string()));
    ASSERT_EQ(d4top(v.get()), 0);
    f4assign(d4field(v.get(), "c"), "XYZ");
    LockHolder holder(vfp, 0x7FFFFFFEull - 1, 1);
    EXPECT_EQ(d4skip(v.get()), r4locked);
    EXPECT_EQ(d4recNo(v.get()), 1);
    EXPECT_TRUE(v.get()->changed());
}

// The kit's own defaults: four attempts a second apart.
TEST_F(Locks, DefaultTriesAndDelayWaitAboutThreeSeconds) {
    Context ctx;
    ctx.code.lockDelay = 100;
    ASSERT_EQ(ctx.code.lockTries, 4);
    OpenTable v(d4open(ctx.code, vfp.string()));
    LockHolder holder(vfp, 0x7FFFFFFEull - 1, 1);
    const auto start = platform::monotonicMilliseconds();
    EXPECT_EQ(d4lock(v.get(), 1), r4locked);
    EXPECT_GE(platform::monotonicMilliseconds() - start, 3000);
}

TEST_F(Locks, LockCurrentRecordGivesUpAfterTenSecondsAndSettersStoreNothing) {
    Context ctx(4, 1);
    OpenTable v(d4open(ctx.code, vfp.string()));
    ASSERT_EQ(d4top(v.get()), 0);
    EXPECT_TRUE(lockCurrentRecord(v.get()));  // already held: at once
    d4unlock(v.get());
    LockHolder holder(vfp, 0x7FFFFFFEull - 1, 1);
    const auto start = platform::wallSeconds();
    setFieldStr(v.get(), "c", "NO");
    EXPECT_GE(platform::wallSeconds() - start, kLockRetrySeconds);
    EXPECT_STREQ(f4str(d4field(v.get(), "c")), "   ");
    EXPECT_FALSE(v.get()->changed());
}

// A record reaches the file only under its lock, which every kit operation takes first; the
// record write path asserts it in the builds with asserts (the sanitizer build).
TEST_F(Locks, ARecordWriteWithoutTheRecordsLockAborts) {
#ifdef NDEBUG
    GTEST_SKIP()
        << "built with NDEBUG: the asserts are compiled out (the sanitizer build has them)";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Context ctx;
    OpenTable v(d4open(ctx.code, vfp.string()));
    ASSERT_EQ(d4top(v.get()), 0);
    ASSERT_EQ(d4skip(v.get()), 0);
    d4unlock(v.get());
    ASSERT_FALSE(v.get()->holdsRecord(2));
    EXPECT_DEATH(writeRecordBytes(*v.get(), 2, 0), "the caller holds the record's lock");
}

// Between two lock attempts the kit waits through the context's hook when one is set (the
// window repaints there): once between each two of the attempts, for the lock delay, for a
// record lock and for the index lock alike.
TEST(LockWait, TheHookWaitsBetweenAttempts) {
    TempDir dir;
    if (!testing_support::copyFixtureSet("small", dir.path())) GTEST_SKIP() << "no shared fixtures";
    Context ctx(3, 2);
    std::vector<int> waits;
    ctx.code.setLockWaitHook([&](int milliseconds) { waits.push_back(milliseconds); });
    OpenTable card(d4open(ctx.code, dir / "card"));
    ASSERT_TRUE(card);
    {
        LockHolder holder(dir.path() / "card.dbf", 0x7FFFFFFEull - 1, 1);
        EXPECT_EQ(d4lock(card.get(), 1), r4locked);
    }
    EXPECT_EQ(waits, (std::vector<int>{20, 20}));
    waits.clear();
    ASSERT_EQ(d4top(card.get()), 0);
    f4assign(d4field(card.get(), "last_name"), "Waited");  // a key: the write needs the index
    LockHolder holder(dir.path() / "card.cdx", 0x7FFFFFFEull, 1);
    EXPECT_EQ(d4skip(card.get()), r4locked);
    EXPECT_GE(waits.size(), 2u);
}

// An append first writes the changed current record. When another program keeps that record
// locked, the append answers 50 as a move does, and the change stays in the buffer, unwritten.
TEST_F(Locks, AppendWhoseChangedRecordIsHeldElsewhereAnswers50AndKeepsTheChange) {
    Context ctx(2, 1);
    OpenTable v(d4open(ctx.code, vfp.string()));
    ASSERT_EQ(d4top(v.get()), 0);
    f4assign(d4field(v.get(), "c"), "XYZ");
    const std::string before = testing_support::readFile(vfp);
    LockHolder holder(vfp, 0x7FFFFFFEull - 1, 1);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(d4appendBlank(v.get()), r4locked);
    EXPECT_EQ(d4recNo(v.get()), 1);
    EXPECT_TRUE(v.get()->changed());
    EXPECT_STREQ(f4str(d4field(v.get(), "c")), "XYZ");
    EXPECT_EQ(testing_support::readFile(vfp), before);
    EXPECT_EQ(d4recCount(v.get()), 3);
    EXPECT_TRUE(ctx.boxes.empty());
}

// An append that fails after it has blanked the buffer for the new record (the index lock kept
// by another program, a key this engine refuses to write) leaves the current record number,
// its bytes and its changed flag as they were; a later change of that record and an unlock
// then write only that change.
TEST(AppendBlankFailure, LeavesTheCurrentRecordAsItWas) {
    struct Case {
        const char* name;
        bool holdIndexLock;
        bool collatedNameTag;
        int expected;
    };
    for (const Case c : {Case{"index lock held elsewhere", true, false, r4locked},
                         Case{"key of a collated tag refused", false, true, r4refused}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!testing_support::copyFixtureSet("small", dir.path()))
            GTEST_SKIP() << "no shared fixtures";
        if (c.collatedNameTag) {
            std::string cdx = testing_support::readFile(dir.path() / "card.cdx");
            const std::size_t pool = cdx.find("Upper( LAST_NAME + FIRST_NAME )");
            ASSERT_NE(pool, std::string::npos);
            cdx.replace(pool - 512 + 494, 7, "GENERAL");
            std::ofstream(dir.path() / "card.cdx", std::ios::binary | std::ios::trunc) << cdx;
        }
        Context ctx(2, 1);
        OpenTable card(d4open(ctx.code, dir / "card"));
        ASSERT_TRUE(card);
        const long count = d4recCount(card.get());
        ASSERT_EQ(d4top(card.get()), 0);
        ASSERT_EQ(d4skip(card.get()), 0);
        // A change to a field no tag keys on: the append writes it before it starts.
        f4assign(d4field(card.get(), "cit_y"), "Kept");
        const std::vector<char> written = [&] {
            const std::span<const char> r = card.get()->record();
            return std::vector<char>(r.begin(), r.end());
        }();
        std::optional<LockHolder> holder;
        if (c.holdIndexLock) {
            holder.emplace(dir.path() / "card.cdx", 0x7FFFFFFEull, 1);
            ASSERT_TRUE(holder->held());
        }
        EXPECT_EQ(d4appendBlank(card.get()), c.expected);
        holder.reset();
        EXPECT_EQ(d4recNo(card.get()), 2);
        EXPECT_TRUE(std::ranges::equal(card.get()->record(), written));
        EXPECT_FALSE(card.get()->changed());
        EXPECT_EQ(d4recCount(card.get()), count);
        EXPECT_FALSE(ctx.code.inErrorState());

        ASSERT_EQ(d4lock(card.get(), d4recNo(card.get())), 0);
        f4assign(d4field(card.get(), "misc_1"), "After");
        ASSERT_EQ(d4unlock(card.get()), 0);
        card.reset();
        OpenTable again(d4open(ctx.code, dir / "card"));
        ASSERT_EQ(d4top(again.get()), 0);
        ASSERT_EQ(d4skip(again.get()), 0);
        std::vector<char> expected = written;
        const Field4* misc = d4field(again.get(), "misc_1");
        std::copy_n("After     ", 10, expected.begin() + misc->info->offset);
        EXPECT_TRUE(std::ranges::equal(again.get()->record(), expected));
        if (!c.collatedNameTag) {
            EXPECT_EQ(d4check(again.get()), std::vector<std::string>{});
        }
    }
}

}  // namespace
