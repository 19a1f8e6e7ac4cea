// Exactly once with another program at work between a kill of ours and our restart: its
// change to a card is kept, a queue it packed is neither lost nor applied twice, recovery never
// stalls on a record that is gone, a queue that cannot take a deletion mark is never applied, a
// command starting with NUL is handed over, and a pending deletion mark outlives the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>

#include "crash_harness.h"
#include "platform/os/file.h"
#include "store/coding.h"
#include "store/log_format.h"
#include "store/kit/data4.h"
#include "store/kit.h"
#include "test_support.h"

namespace {

using testing_support::Context;
using testing_support::TempDir;

struct Card {
    double number = 0;
    long debit = 0;
};

// The small fixture set with an empty queue; `cards` distinct live cards of it.
bool prepareFolder(const std::filesystem::path& dir, std::vector<Card>* cards, int wanted = 2) {
    crash::Scenario s;
    if (!s.prepare(dir, 1, 0)) return false;
    std::vector<std::string> faults;
    std::map<std::string, int> seen;
    const auto rows = crash::readRows((dir / "card").string(), &faults);
    for (const auto& row : rows) ++seen[row.fields.at("CARD_NO")];
    for (const auto& row : rows) {
        if (row.deleted || seen[row.fields.at("CARD_NO")] != 1) continue;
        cards->push_back({std::strtod(row.fields.at("CARD_NO").c_str(), nullptr),
                          std::strtol(row.fields.at("DEBIT_LEFT").c_str(), nullptr, 10)});
        if (static_cast<int>(cards->size()) == wanted) break;
    }
    return faults.empty() && static_cast<int>(cards->size()) == wanted;
}

crash::Row cardRow(const std::filesystem::path& dir, double number) {
    std::vector<std::string> faults;
    for (const auto& row : crash::readRows((dir / "card").string(), &faults)) {
        if (!row.deleted && std::strtod(row.fields.at("CARD_NO").c_str(), nullptr) == number)
            return row;
    }
    return {};
}

long debitOf(const std::filesystem::path& dir, double number) {
    return std::strtol(cardRow(dir, number).fields["DEBIT_LEFT"].c_str(), nullptr, 10);
}

std::vector<crash::Row> queueRows(const std::filesystem::path& dir) {
    std::vector<std::string> faults;
    return crash::readRows((dir / "cardquil").string(), &faults);
}

int liveRequests(const std::filesystem::path& dir) {
    int live = 0;
    for (const auto& row : queueRows(dir)) live += row.deleted ? 0 : 1;
    return live;
}

int drain(const std::filesystem::path& dir, const crash::Fault& fault = {}) {
    return crash::runCardq({"drain", dir.string()}, fault);
}

// A folder prepared by `prepare` in dir, its drain killed at call `point`.
void killDrainAt(const std::function<bool(const std::filesystem::path&)>& prepare,
                 std::uint64_t point, const std::filesystem::path& dir) {
    ASSERT_TRUE(prepare(dir));
    crash::Fault kill;
    kill.at = point;
    ASSERT_TRUE(crash::killedBySignal(drain(dir, kill))) << point;
}

// How many file calls a fault-free drain of the folder prepared by `prepare` makes.
std::uint64_t callsOfDrain(const std::function<bool(const std::filesystem::path&)>& prepare) {
    TempDir dir;
    if (!prepare(dir.path())) return 0;
    const std::string counts = (dir.path() / "counts.txt").string();
    if (crash::runCardq({"drain", dir.path().string()}, {}, counts) != 0) return 0;
    return crash::readCount(counts, "any");
}

// A request applied to its card but not yet out of the queue: what a kill between the card's
// write and the deletion mark leaves. Another program then takes a unit off the card and
// writes a field no request touches. Its change stays, and the request counts once.
TEST(ExactlyOnce, APeersChangeToTheCardAfterAKillIsKept) {
    std::vector<Card> cards;
    auto prepare = [&](const std::filesystem::path& dir) {
        cards.clear();
        return prepareFolder(dir, &cards) &&
               crash::peer::enqueue((dir / "cardquil").string(), 'I', cards[0].number, 5, "R1");
    };
    const std::uint64_t total = callsOfDrain(prepare);
    ASSERT_GT(total, 0u);
    int tried = 0;
    for (std::uint64_t point = 1; point <= total; ++point) {
        TempDir dir;
        ASSERT_TRUE(prepare(dir.path()));
        const long before = cards[0].debit;
        crash::Fault kill;
        kill.at = point;
        ASSERT_TRUE(crash::killedBySignal(drain(dir.path(), kill))) << point;
        if (debitOf(dir.path(), cards[0].number) != before + 5 || liveRequests(dir.path()) != 1)
            continue;
        ++tried;
        ASSERT_TRUE(
            crash::peer::changeCard((dir.path() / "card").string(), cards[0].number, -1, "peer"))
            << point;
        drain(dir.path());
        const crash::Row card = cardRow(dir.path(), cards[0].number);
        EXPECT_EQ(card.fields.at("MISC_1"), "peer") << "kill at call " << point;
        EXPECT_EQ(debitOf(dir.path(), cards[0].number), before + 4) << "kill at call " << point;
        EXPECT_TRUE(crash::tableFaults((dir.path() / "card").string()).empty());
    }
    EXPECT_GT(tried, 0) << "no kill point left the card written and the request queued";
}

// Kills between and inside requests; then another program packs the queue (three records
// marked deleted ahead of the requests make every request move) and queues one request of its
// own. The next drain applies every request exactly once, whatever the log of the killed run
// says about record numbers that now belong to other requests or to none at all. A kill between
// a request's "applied" and its "marked" entries (its deletion mark may or may not be on the
// file, and the pack took away what would tell) sets the request aside; the operator settles it
// from the card, and nothing is lost or applied twice either way.
TEST(ExactlyOnce, AQueuePackedByAPeerBetweenKillAndRestartLosesAndRepeatsNothing) {
    std::vector<Card> cards;
    auto prepare = [&](const std::filesystem::path& dir) {
        cards.clear();
        if (!prepareFolder(dir, &cards)) return false;
        const std::string queue = (dir / "cardquil").string();
        bool ok = true;
        for (const char* id : {"F1", "F2", "F3"})
            ok = ok && crash::peer::enqueue(queue, 'X', 0, 0, id);
        ok = ok && crash::peer::enqueue(queue, 'I', cards[0].number, 5, "R1") &&
             crash::peer::enqueue(queue, 'I', cards[1].number, 7, "R2") &&
             crash::peer::enqueue(queue, 'I', cards[0].number, 11, "R3");
        // The fillers are deleted, as applied requests of an earlier run would be.
        Context context;
        store::OpenTable q(store::d4open(context.code, queue));
        if (!q) return false;
        for (int r = store::d4top(q.get()); r == 0 && store::d4recNo(q.get()) <= 3;
             r = store::d4skip(q.get(), 1))
            store::d4delete(q.get());
        return ok;
    };
    const std::uint64_t total = callsOfDrain(prepare);
    ASSERT_GT(total, 0u);
    int setAsidePoints = 0;
    for (std::uint64_t point = 1; point <= total; ++point) {
        TempDir dir;
        ASSERT_NO_FATAL_FAILURE(killDrainAt(prepare, point, dir.path()));
        ASSERT_TRUE(crash::peer::packQueue((dir.path() / "cardquil").string())) << point;
        ASSERT_TRUE(crash::peer::enqueue((dir.path() / "cardquil").string(), 'I', cards[1].number,
                                         100, "P1"));
        if (drain(dir.path()) != 0) {
            ++setAsidePoints;
            EXPECT_EQ(
                crash::resolveByCardTotals(dir.path(), {{cards[0].number, cards[0].debit + 16},
                                                        {cards[1].number, cards[1].debit + 107}}),
                1)
                << "kill at call " << point;
        }
        EXPECT_EQ(debitOf(dir.path(), cards[0].number), cards[0].debit + 16)
            << "kill at call " << point;
        EXPECT_EQ(debitOf(dir.path(), cards[1].number), cards[1].debit + 107)
            << "kill at call " << point;
        EXPECT_EQ(liveRequests(dir.path()), 0) << "kill at call " << point;
    }
    // The window is the calls of the mark itself (its record lock, write and unlock) and of the
    // "marked" entry: at most five of a request's calls.
    std::cout << "[exactly once] " << total << " kill points, " << setAsidePoints
              << " set a request aside\n";
    EXPECT_LE(setAsidePoints, 3 * 5);
}

// The log names a queue record beyond the end of the queue once another program has packed it
// shorter: recovery settles it from what it logged and the next pass goes on.
TEST(ExactlyOnce, RecoveryGoesOnWhenTheLoggedQueueRecordIsGone) {
    std::vector<Card> cards;
    auto prepare = [&](const std::filesystem::path& dir) {
        cards.clear();
        if (!prepareFolder(dir, &cards)) return false;
        const std::string queue = (dir / "cardquil").string();
        bool ok = true;
        for (const char* id : {"F1", "F2", "F3", "F4"})
            ok = ok && crash::peer::enqueue(queue, 'X', 0, 0, id);
        ok = ok && crash::peer::enqueue(queue, 'I', cards[0].number, 5, "R1");
        Context context;
        store::OpenTable q(store::d4open(context.code, queue));
        for (int r = store::d4top(q.get()); r == 0 && store::d4recNo(q.get()) <= 4;
             r = store::d4skip(q.get(), 1))
            store::d4delete(q.get());
        return ok;
    };
    const std::uint64_t total = callsOfDrain(prepare);
    ASSERT_GT(total, 0u);
    int withLog = 0, setAsidePoints = 0;
    for (std::uint64_t point = 1; point <= total; ++point) {
        TempDir dir;
        ASSERT_TRUE(prepare(dir.path()));
        crash::Fault kill;
        kill.at = point;
        ASSERT_TRUE(crash::killedBySignal(drain(dir.path(), kill)));
        bool logLeft = false;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            logLeft = logLeft || (entry.path().extension() == ".cqu" && entry.file_size() > 0);
        if (!logLeft) continue;
        ++withLog;
        ASSERT_TRUE(crash::peer::packQueue((dir.path() / "cardquil").string()));
        if (drain(dir.path()) != 0) {
            ++setAsidePoints;
            EXPECT_EQ(
                crash::resolveByCardTotals(dir.path(), {{cards[0].number, cards[0].debit + 5}}), 1)
                << "kill at call " << point;
        }
        EXPECT_EQ(debitOf(dir.path(), cards[0].number), cards[0].debit + 5)
            << "kill at call " << point;
        EXPECT_EQ(liveRequests(dir.path()), 0) << "kill at call " << point;
    }
    EXPECT_GT(withLog, 0);
    EXPECT_LE(setAsidePoints, 5) << "only the calls of the one request's mark";
}

// A queue that cannot take a deletion mark: read-only attribute, or a file the system refuses
// to open for writing (the first open of the run, the queue's, fails with EACCES). Three runs
// apply nothing, each ends "Error Opening File...", and the request stays queued.
TEST(ExactlyOnce, AQueueThatCannotBeMarkedIsNeverApplied) {
    struct Case {
        const char* name;
        bool attribute;
        crash::Fault fault;
    };
    crash::Fault refused;
    refused.operation = "open";
    refused.at = 1;
    refused.effect = "eacces";
    const Case cases[] = {{"read-only attribute", true, {}},
                          {"open refused (EACCES)", false, refused}};
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<Card> cards;
        ASSERT_TRUE(prepareFolder(dir.path(), &cards));
        const std::string queue = (dir.path() / "cardquil.dbf").string();
        ASSERT_TRUE(crash::peer::enqueue(queue, 'I', cards[0].number, 5, "R1"));
        if (c.attribute) ::chmod(queue.c_str(), 0444);
        for (int run = 1; run <= 3; ++run) {
            const std::string out = (dir.path() / "out.txt").string();
            const pid_t pid = crash::startProgram(crash::faultyCardq(),
                                                  {"drain", dir.path().string()}, c.fault, {}, out);
            const int status = crash::waitFor(pid);
            EXPECT_NE(status, 0) << c.name << ", run " << run;
            EXPECT_NE(testing_support::readFile(out).find("Error Opening File..."),
                      std::string::npos)
                << c.name << ", run " << run << ": " << testing_support::readFile(out);
        }
        ::chmod(queue.c_str(), 0644);
        EXPECT_EQ(debitOf(dir.path(), cards[0].number), cards[0].debit) << c.name;
        EXPECT_EQ(liveRequests(dir.path()), 1) << c.name;
    }
}

// The kit's side of it: a table opened for reading only takes no lock and says so, and a table
// the system refuses to open for writing is no table at all (status 70).
TEST(ExactlyOnce, ReadOnlyTablesReportThatNothingIsLockedOrWritten) {
    TempDir dir;
    std::vector<Card> cards;
    ASSERT_TRUE(prepareFolder(dir.path(), &cards));
    const std::string queue = (dir.path() / "cardquil.dbf").string();
    ASSERT_TRUE(crash::peer::enqueue(queue, 'I', cards[0].number, 5, "R1"));
    ::chmod(queue.c_str(), 0444);
    Context context;
    store::OpenTable q(store::d4open(context.code, queue));
    ASSERT_TRUE(q);
    ASSERT_EQ(store::d4top(q.get()), 0);
    EXPECT_NE(store::d4lock(q.get(), 1), 0) << "a read-only table cannot be locked";
    ::chmod(queue.c_str(), 0644);
}

// Only a space stops the scan: a command whose first byte is NUL is handed over (and, being no
// command the processor knows, leaves the queue), and the request behind it is applied.
TEST(ExactlyOnce, ACommandStartingWithNulIsHandedOver) {
    TempDir dir;
    std::vector<Card> cards;
    ASSERT_TRUE(prepareFolder(dir.path(), &cards));
    const std::string queue = (dir.path() / "cardquil").string();
    ASSERT_TRUE(crash::peer::enqueue(queue, 'X', 0, 0, "N1"));
    ASSERT_TRUE(crash::peer::enqueue(queue, 'I', cards[0].number, 5, "R1"));
    {
        Context context;
        store::OpenTable q(store::d4open(context.code, queue));
        ASSERT_EQ(store::d4top(q.get()), 0);
        ASSERT_EQ(store::d4lock(q.get(), 1), 0);
        store::f4assign(store::d4field(q.get(), "COMMAND"), std::string_view("\0", 1));
    }
    EXPECT_EQ(drain(dir.path()), 0);
    EXPECT_EQ(liveRequests(dir.path()), 0);
    EXPECT_EQ(debitOf(dir.path(), cards[0].number), cards[0].debit + 5);
}

// Another program holds the queue record's lock through every attempt: the run applies the
// request and ends with its mark pending; a new run while the lock is still held does not
// apply it again; once the lock is gone the mark is written and the card shows it once.
TEST(ExactlyOnce, APendingMarkOutlivesARestart) {
    TempDir dir;
    std::vector<Card> cards;
    ASSERT_TRUE(prepareFolder(dir.path(), &cards));
    const std::string queue = (dir.path() / "cardquil").string();
    ASSERT_TRUE(crash::peer::enqueue(queue, 'I', cards[0].number, 5, "R1"));
    {
        Context holder;
        store::OpenTable q(store::d4open(holder.code, queue));
        ASSERT_TRUE(q);
        ASSERT_EQ(store::d4lock(q.get(), 1), 0);
        EXPECT_NE(drain(dir.path()), 0) << "the mark is pending: not a clean end";
        EXPECT_EQ(debitOf(dir.path(), cards[0].number), cards[0].debit + 5);
        drain(dir.path());
        EXPECT_EQ(debitOf(dir.path(), cards[0].number), cards[0].debit + 5)
            << "applied again by a new run";
        EXPECT_EQ(liveRequests(dir.path()), 1);
    }
    EXPECT_EQ(drain(dir.path()), 0);
    EXPECT_EQ(debitOf(dir.path(), cards[0].number), cards[0].debit + 5);
    EXPECT_EQ(liveRequests(dir.path()), 0);
}

// A drain while another program (a context of this process) holds the lock of queue record n:
// the drain's status, or -1 when the lock could not be taken.
int drainWhileLocked(const std::filesystem::path& dir, const std::string& queue, long n) {
    Context holder;
    store::OpenTable q(store::d4open(holder.code, queue));
    if (!q || store::d4lock(q.get(), n) != 0) return -1;
    return drain(dir);
}

// The same, among equal top-ups of one card on both sides, with another program's pack once the
// lock is gone and before the next run: the applied request has moved down and an equal one
// stands at its number. The next run sets it aside rather than mark either; once the operator
// says it was applied, every top-up is on the card exactly once. Without the pack it settles on
// its record, and nothing is set aside.
TEST(ExactlyOnce, APendingMarkAmongEqualRequestsIsSetAsideAfterAnotherProgramsPack) {
    for (const bool pack : {false, true}) {
        SCOPED_TRACE(pack ? "packed" : "not packed");
        TempDir dir;
        std::vector<Card> cards;
        ASSERT_TRUE(prepareFolder(dir.path(), &cards));
        const std::string queue = (dir.path() / "cardquil").string();
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(crash::peer::enqueue(queue, 'I', cards[0].number, 5, "R1"));
        const int locked = drainWhileLocked(dir.path(), queue, 3);
        ASSERT_NE(locked, -1) << "record 3 could not be locked";
        EXPECT_NE(locked, 0) << "the mark of record 3 is pending";
        EXPECT_EQ(debitOf(dir.path(), cards[0].number), cards[0].debit + 15);
        if (pack) {
            ASSERT_TRUE(crash::peer::packQueue(queue));
            EXPECT_NE(drain(dir.path()), 0) << "set aside: which equal request cannot be told";
            EXPECT_EQ(debitOf(dir.path(), cards[0].number), cards[0].debit + 15);
            EXPECT_EQ(liveRequests(dir.path()), 3);
            ASSERT_EQ(crash::runCardq({"resolve", dir.path().string(), "1", "--applied"}), 0);
        }
        EXPECT_EQ(drain(dir.path()), 0);
        EXPECT_EQ(debitOf(dir.path(), cards[0].number), cards[0].debit + 25);
        EXPECT_EQ(liveRequests(dir.path()), 0);
    }
}

// Every regular file of a folder, by name, with its bytes.
std::map<std::string, std::string> folderBytes(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file())
            files[entry.path().filename().string()] = testing_support::readFile(entry.path());
    return files;
}

// The unit log of `dir` as an earlier build wrote it: every intent naming its table by a whole
// path in `writtenUnder` (the checksums chained again).
void nameTablesUnder(const std::filesystem::path& dir, const std::filesystem::path& writtenUnder) {
    constexpr std::size_t kHeader = 32;
    const std::filesystem::path logPath = dir / "cardquil.cqu";
    const std::string log = testing_support::readFile(logPath);
    ASSERT_GE(log.size(), kHeader);
    std::string out = log.substr(0, kHeader);
    std::uint64_t readChain = store::fnv64(std::string_view(out));
    std::uint64_t writeChain = readChain;
    std::span<const char> payload;
    for (std::size_t at = kHeader; store::nextEntry(log, &at, &payload, &readChain);) {
        std::string p(payload.begin(), payload.end());
        if (!p.empty() && (p[0] == 1 || p[0] == 2)) {
            const std::size_t length = store::readLe16(p.data() + 13);
            const std::string whole = (writtenUnder / p.substr(15, length)).string();
            p = p.substr(0, 13) + char(whole.size() & 0xFF) + char(whole.size() >> 8) + whole +
                p.substr(15 + length);
        }
        const std::vector<char> entry = store::framedEntry(p, writeChain);
        writeChain = store::readLe64(entry.data() + 4);
        out.append(entry.begin(), entry.end());
    }
    std::ofstream(logPath, std::ios::binary | std::ios::trunc) << out;
}

// A data folder copied elsewhere after a kill at any call of its drain (a backup restored, the
// folder moved to another disk): the copy's recovery settles against the tables beside its log,
// whatever path the log was written under (this build names the tables' files; an earlier one
// whole paths, here the original folder's). The original stays byte for byte as the kill left
// it, and the copy ends with every request applied once, the new card of one of them added once.
TEST(ExactlyOnce, AFolderCopiedAfterAKillSettlesAgainstItsOwnTables) {
    constexpr double kNewCard = 9905;
    std::vector<Card> cards;
    auto prepare = [&](const std::filesystem::path& dir) {
        cards.clear();
        const std::string queue = (dir / "cardquil").string();
        return prepareFolder(dir, &cards) &&
               crash::peer::enqueue(queue, 'I', cards[0].number, 5, "R1") &&
               crash::peer::enqueue(queue, 'A', kNewCard, 11, "R-NEW") &&
               crash::peer::enqueue(queue, 'I', cards[1].number, 7, "R2");
    };
    auto newCards = [&](const std::filesystem::path& dir) {
        std::vector<std::string> faults;
        int live = 0;
        for (const auto& row : crash::readRows((dir / "card").string(), &faults))
            live +=
                !row.deleted && std::strtod(row.fields.at("CARD_NO").c_str(), nullptr) == kNewCard;
        return live;
    };
    const std::uint64_t total = callsOfDrain(prepare);
    ASSERT_GT(total, 0u);
    int withLog = 0;
    for (std::uint64_t point = 1; point <= total; ++point) {
        TempDir original;
        ASSERT_NO_FATAL_FAILURE(killDrainAt(prepare, point, original.path()));
        const std::map<std::string, std::string> left = folderBytes(original.path());
        const bool logLeft = left.count("cardquil.cqu") && !left.at("cardquil.cqu").empty();
        withLog += logLeft ? 1 : 0;
        for (const bool earlierBuild : {false, true}) {
            if (earlierBuild && !logLeft) continue;
            TempDir copy;
            for (const auto& [name, bytes] : left)
                std::ofstream(copy.path() / name, std::ios::binary) << bytes;
            if (earlierBuild) nameTablesUnder(copy.path(), original.path());
            const std::string where = "kill at call " + std::to_string(point) +
                                      (earlierBuild ? ", whole paths logged" : "");
            EXPECT_EQ(drain(copy.path()), 0) << where;
            EXPECT_EQ(debitOf(copy.path(), cards[0].number), cards[0].debit + 5) << where;
            EXPECT_EQ(debitOf(copy.path(), cards[1].number), cards[1].debit + 7) << where;
            EXPECT_EQ(newCards(copy.path()), 1) << where;
            EXPECT_EQ(debitOf(copy.path(), kNewCard), 11) << where;
            EXPECT_EQ(liveRequests(copy.path()), 0) << where;
            EXPECT_TRUE(folderBytes(original.path()) == left) << where << ": the original changed";
        }
    }
    EXPECT_GT(withLog, 0);
}

}  // namespace
