// cardq drain, pack and reindex killed with SIGKILL at every call through the file layer in
// turn (a sample of them in CI), at random moments, or made to fail there (EIO, ENOSPC, a write
// cut short); after each: every table and tag valid, every request applied at most once, and
// after the next drain exactly once, as the model says; no queue record lost or duplicated.
//
// CQ_CRASH_LONG=1 runs the long version by hand: every point of every kind, and more random
// kills. Each test prints its figures (kills, distinct points, faults injected). To look into a
// failing point: CQ_CRASH_POINT=n runs that one alone, and CQ_FAULT_TRACE=1 makes the child
// print every call it makes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "crash_harness.h"
#include "platform/os/clock.h"
#include "power_loss.h"
#include "test_support.h"

namespace {

using crash::Fault;
using crash::Scenario;
using testing_support::TempDir;

constexpr int kRequests = 12;

bool longRun() {
    const char* value = std::getenv("CQ_CRASH_LONG");
    return value != nullptr && std::string(value) == "1";
}

// The points to try out of 1..total: all of them in the long run, else about `budget` spread
// evenly with a different offset per seed, so that CI runs meet different points over time.
std::vector<std::uint64_t> pointsToTry(std::uint64_t total, std::uint64_t budget, unsigned seed) {
    std::vector<std::uint64_t> points;
    if (const char* only = std::getenv("CQ_CRASH_POINT")) return {std::strtoull(only, nullptr, 10)};
    if (longRun() || total <= budget) {
        for (std::uint64_t n = 1; n <= total; ++n) points.push_back(n);
        return points;
    }
    const double stride = static_cast<double>(total) / static_cast<double>(budget);
    const double offset = (seed % 1000) / 1000.0 * stride;
    for (std::uint64_t i = 0; i < budget; ++i) {
        const auto n = static_cast<std::uint64_t>(1 + offset + static_cast<double>(i) * stride);
        if (n <= total && (points.empty() || points.back() != n)) points.push_back(n);
    }
    return points;
}

unsigned runSeed() {
    const char* value = std::getenv("CQ_CRASH_SEED");
    return value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : 1u;
}

// How many calls a fault-free run of `args` makes on a fresh scenario.
std::uint64_t callsOfRun(const std::vector<std::string>& args, unsigned seed, int deleteStep,
                         int requests = kRequests) {
    TempDir dir;
    Scenario s;
    if (!s.prepare(dir.path(), seed, requests)) return 0;
    if (deleteStep > 0) s.deleteEveryNth(deleteStep);
    std::vector<std::string> resolved;
    for (const std::string& a : args)
        resolved.push_back(a == "DIR"                ? dir.path().string()
                           : a.rfind("DIR/", 0) == 0 ? s.table(a.substr(4))
                                                     : a);
    const std::string counts = (dir.path() / "counts.txt").string();
    if (crash::runCardq(resolved, {}, counts) != 0) return 0;
    return crash::readCount(counts, "any");
}

struct Tally {
    std::uint64_t runs = 0, kills = 0, faults = 0;
    std::set<std::uint64_t> points;
    std::vector<std::string> failures;
    void fail(const std::string& where, const std::vector<std::string>& found) {
        if (found.empty()) return;
        std::string text = where + ": " + found.front();
        if (found.size() > 1) text += " (+" + std::to_string(found.size() - 1) + " more)";
        failures.push_back(text);
    }
    // One run with a fault planned at call n: killed there, or (other effects) a fault injected.
    void count(int status, const std::string& effect, std::uint64_t n) {
        ++runs;
        if (crash::killedBySignal(status)) {
            ++kills;
            points.insert(n);
        } else if (effect != "kill") {
            ++faults;
        }
    }
    void report(const std::string& what) const {
        std::cout << "[crash] " << what << ": " << runs << " runs, " << kills << " killed, "
                  << faults << " faults injected, at " << points.size() << " distinct points\n";
    }
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < 12; ++i) text += lines[i] + "\n";
    return text;
}

// After an interrupted drain: the checks, then a drain without faults and the final checks.
void finishDrain(Scenario& s, const std::string& where, bool checkFirst, bool runCheckTool,
                 Tally& tally) {
    if (checkFirst) tally.fail(where + " after the interruption", s.checkInterrupted());
    const int status = crash::runCardq({"drain", s.dir().string()});
    if (status != 0)
        tally.fail(where, {"the next drain ended with status " + std::to_string(status)});
    const std::vector<std::string> complete = s.checkComplete();
    if (std::getenv("CQ_CRASH_POINT"))
        for (const std::string& f : complete) std::cout << "  " << f << "\n";
    tally.fail(where + " after the next drain", complete);
    if (runCheckTool &&
        crash::runCardq({"check", s.table("card"), s.table("cardquil"), s.table("cardtype")}) != 0)
        tally.fail(where, {"cardq check failed after the next drain"});
}

TEST(CrashHarness, DrainKilledAtInjectionPoints) {
    const unsigned seed = runSeed();
    const std::uint64_t total = callsOfRun({"drain", "DIR"}, seed, 0);
    ASSERT_GT(total, 0u) << "a fault-free drain failed";
    Tally tally;
    for (const std::uint64_t n : pointsToTry(total, 140, seed)) {
        TempDir dir;
        Scenario s;
        ASSERT_TRUE(s.prepare(dir.path(), seed, kRequests));
        const int status = crash::runCardq({"drain", dir.path().string()}, Fault{"any", n, "kill"});
        ++tally.runs;
        if (crash::killedBySignal(status)) {
            ++tally.kills;
            tally.points.insert(n);
        }
        const std::string where = "drain killed at call " + std::to_string(n);
        // Every other run leaves the repair to the next drain alone.
        finishDrain(s, where, n % 2 == 0, n % 7 == 0, tally);
    }
    tally.report("drain killed at injection points of " + std::to_string(total));
    EXPECT_TRUE(tally.failures.empty()) << joined(tally.failures);
    EXPECT_GT(tally.kills, 0u);
}

// Killed where a pass holds several committed units in its log: at the first intent of a unit
// after the one before it, and after the last commit before the queue with the marks is forced
// to the disk. Every other kill is followed by another program that packs the queue (the units
// then find their requests by content) and changes cards. The next drain settles every unit:
// each request applied exactly once, in order.
TEST(CrashHarness, DrainKilledBetweenTheUnitsOfOnePass) {
    const unsigned seed = runSeed();
    std::vector<std::string> targets;
    {
        TempDir dir, traceDir;
        Scenario s;
        ASSERT_TRUE(s.prepare(dir.path(), seed, kRequests));
        Fault none;
        none.powerTrace = (traceDir.path() / "trace").string();
        ASSERT_EQ(crash::runCardq({"drain", dir.path().string()}, none), 0);
        targets = crash::power::syncTargets(none.powerTrace);
    }
    const std::set<std::uint64_t> points = crash::power::unitBoundaries(targets);
    ASSERT_GE(points.size(), 2u) << "no point between units";
    Tally tally;
    int turn = 0;
    for (const std::uint64_t n : points) {
        TempDir dir;
        Scenario s;
        ASSERT_TRUE(s.prepare(dir.path(), seed, kRequests));
        const int status =
            crash::runCardq({"drain", dir.path().string()}, Fault{"sync", n, "kill"});
        tally.count(status, "kill", n);
        const std::string where = "drain killed at sync " + std::to_string(n) + " (" +
                                  targets[static_cast<std::size_t>(n - 1)] + ")";
        if (turn++ % 2 == 0) {
            finishDrain(s, where, true, n % 3 == 0, tally);
            continue;
        }
        tally.fail(where + ", the other program", s.otherProgramActs());
        if (crash::runCardq({"drain", dir.path().string()}) != 0 && s.resolveSetAside() <= 0)
            tally.fail(where, {"the drain failed with no request set aside"});
        finishDrain(s, where, false, n % 3 == 0, tally);
    }
    tally.report("drain killed between the units of its pass at " + std::to_string(points.size()) +
                 " syncs");
    EXPECT_TRUE(tally.failures.empty()) << joined(tally.failures);
    EXPECT_EQ(tally.kills, points.size());
}

// Another program acts between the kill and the restart, as a separate process with the lock
// protocol: it sets a field no request sets on every card, takes units off the balance of every
// card no request names, packs the queue and queues a request of its own. After the next drain
// every request is applied exactly once (balances add up), none of its changes is lost, the
// queue holds nothing live, every tag is valid. Every point in the long run, a spread in CI.
TEST(CrashHarness, AnotherProgramActsBetweenKillAndRestart) {
    const unsigned seed = runSeed();
    const std::uint64_t total = callsOfRun({"drain", "DIR"}, seed, 0);
    ASSERT_GT(total, 0u) << "a fault-free drain failed";
    Tally tally;
    int peerActions = 0, setAside = 0;
    for (const std::uint64_t n : pointsToTry(total, 60, seed + 7)) {
        TempDir dir;
        Scenario s;
        ASSERT_TRUE(s.prepare(dir.path(), seed, kRequests));
        const int status = crash::runCardq({"drain", dir.path().string()}, Fault{"any", n, "kill"});
        tally.count(status, "kill", n);
        const std::string where = "drain killed at call " + std::to_string(n);
        tally.fail(where + ", the other program", s.otherProgramActs());
        peerActions += 4;
        // A request whose card the other program changed while it was in flight is set aside:
        // the operator settles it, and the drain after that finishes the queue.
        if (crash::runCardq({"drain", dir.path().string()}) != 0) {
            const int settled = s.resolveSetAside();
            if (settled <= 0) tally.fail(where, {"the drain failed with no request set aside"});
            setAside += std::max(settled, 0);
        }
        finishDrain(s, where, false, n % 5 == 0, tally);
    }
    tally.report("drain killed at injection points of " + std::to_string(total) +
                 ", then another program (" + std::to_string(peerActions) + " actions, " +
                 std::to_string(setAside) + " requests set aside and resolved)");
    EXPECT_TRUE(tally.failures.empty()) << joined(tally.failures);
    EXPECT_GT(tally.kills, 0u);
}

TEST(CrashHarness, DrainKilledAtRandomMoments) {
    const unsigned seed = runSeed();
    std::mt19937 random(seed);
    // How long a whole drain takes here, to spread the kills over it.
    std::int64_t span = 0;
    {
        TempDir dir;
        Scenario s;
        ASSERT_TRUE(s.prepare(dir.path(), seed, kRequests));
        const std::int64_t start = platform::monotonicMilliseconds();
        ASSERT_EQ(crash::runCardq({"drain", dir.path().string()}), 0);
        span = std::max<std::int64_t>(2, platform::monotonicMilliseconds() - start) * 1000;
    }
    Tally tally;
    const int trials = longRun() ? 400 : 40;
    for (int trial = 0; trial < trials; ++trial) {
        TempDir dir;
        Scenario s;
        ASSERT_TRUE(s.prepare(dir.path(), seed + static_cast<unsigned>(trial), kRequests));
        // Up to three kills in a row on the same folder, each run starting from what the last left.
        const int kills = 1 + trial % 3;
        for (int k = 0; k < kills; ++k) {
            const pid_t pid = crash::startCardq({"drain", dir.path().string()});
            ASSERT_GT(pid, 0);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % span));
            ::kill(pid, SIGKILL);
            const int status = crash::waitFor(pid);
            ++tally.runs;
            if (crash::killedBySignal(status)) ++tally.kills;
            if (k + 1 == kills && trial % 2 == 0)
                tally.fail("random kill, trial " + std::to_string(trial), s.checkInterrupted());
        }
        finishDrain(s, "random kill, trial " + std::to_string(trial), false, trial % 5 == 0, tally);
    }
    tally.report("drain killed at random moments");
    EXPECT_TRUE(tally.failures.empty()) << joined(tally.failures);
}

TEST(CrashHarness, DrainFailingAtInjectionPoints) {
    const unsigned seed = runSeed();
    const std::uint64_t total = callsOfRun({"drain", "DIR"}, seed, 0);
    ASSERT_GT(total, 0u);
    Tally tally;
    for (const char* effect : {"eio", "enospc", "short"}) {
        for (const std::uint64_t n : pointsToTry(total, 40, seed + 17)) {
            TempDir dir;
            Scenario s;
            ASSERT_TRUE(s.prepare(dir.path(), seed, kRequests));
            crash::runCardq({"drain", dir.path().string()}, Fault{"any", n, effect});
            ++tally.runs;
            ++tally.faults;
            tally.points.insert(n);
            finishDrain(s, std::string("drain with ") + effect + " at call " + std::to_string(n),
                        true, false, tally);
        }
    }
    tally.report("drain failing at injection points of " + std::to_string(total));
    EXPECT_TRUE(tally.failures.empty()) << joined(tally.failures);
}

// A folder whose tables may be changed but where no file of ours may be made: the drain works
// as it would without journals (unprotected), and applies everything once.
TEST(CrashHarness, DrainInAFolderThatRefusesFilesOfOurs) {
    TempDir dir;
    Scenario s;
    ASSERT_TRUE(s.prepare(dir.path(), runSeed(), kRequests));
    EXPECT_EQ(crash::runCardq({"drain", dir.path().string()}, Fault{"create", 1, "eacces", true}),
              0);
    const std::vector<std::string> faults = s.checkComplete();
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

// A table tool (pack or reindex) killed or failing at every call it makes.
void toolAtEveryPoint(const std::string& tool, const std::string& table, int deleteStep,
                      int requests) {
    const unsigned seed = runSeed();
    const std::uint64_t total = callsOfRun({tool, "DIR/" + table}, seed, deleteStep, requests);
    ASSERT_GT(total, 0u) << "a fault-free " << tool << " failed";
    Tally tally;
    for (const char* effect : {"kill", "eio", "short"}) {
        for (std::uint64_t n = 1; n <= total; ++n) {
            TempDir dir;
            Scenario s;
            ASSERT_TRUE(s.prepare(dir.path(), seed, requests));
            if (deleteStep > 0) s.deleteEveryNth(deleteStep);
            const int status = crash::runCardq({tool, s.table(table)}, Fault{"any", n, effect});
            tally.count(status, effect, n);
            const std::string where = tool + " with " + effect + " at call " + std::to_string(n);
            tally.fail(where, tool == "pack" ? s.checkPacked(false) : s.checkReindexed());
            // Run again without a fault: it completes and the checks still hold.
            if (crash::runCardq({tool, s.table(table)}) != 0)
                tally.fail(where, {tool + " failed on the repaired files"});
            tally.fail(where + ", run again",
                       tool == "pack" ? s.checkPacked(true) : s.checkReindexed());
            if (n % 5 == 0 && crash::runCardq({"check", s.table(table)}) != 0)
                tally.fail(where, {"cardq check failed"});
        }
    }
    tally.report(tool + " killed or failing at every one of " + std::to_string(total) + " points");
    EXPECT_TRUE(tally.failures.empty()) << joined(tally.failures);
    EXPECT_GT(tally.kills, 0u);
}

TEST(CrashHarness, PackKilledOrFailingAtEveryPoint) {
    // Over a thousand queue records: the pack moves them, and keeps them in its journal, in
    // several chunks.
    toolAtEveryPoint("pack", "cardquil", 3, 1100);
}

// A pack of the queue killed at every call it makes, and each time another program packs the
// queue before our next open: the records the compaction had moved may then stand twice, and
// the journal's slots no longer hold what it read or wrote. Our next pack settles the journal
// where the records show what happened, and otherwise keeps it aside: nothing is applied from
// the queue until the operator has looked (the harness plays the operator). No request lost or
// left twice either way; the figures count the journals kept aside.
TEST(CrashHarness, PackKilledThenAnotherProgramPacksBeforeTheNextOpen) {
    const unsigned seed = runSeed();
    const std::uint64_t total = callsOfRun({"pack", "DIR/cardquil"}, seed, 3, 1100);
    ASSERT_GT(total, 0u) << "a fault-free pack failed";
    Tally tally;
    int journalsLeft = 0, keptAside = 0;
    for (const std::uint64_t n : pointsToTry(total, total, seed)) {
        TempDir dir;
        Scenario s;
        ASSERT_TRUE(s.prepare(dir.path(), seed, 1100));
        s.deleteEveryNth(3);
        const int status = crash::runCardq({"pack", s.table("cardquil")}, Fault{"any", n, "kill"});
        tally.count(status, "kill", n);
        journalsLeft += std::filesystem::exists(dir.path() / "cardquil.cqj") ? 1 : 0;
        ASSERT_TRUE(crash::peer::packQueue(s.table("cardquil")));
        bool aside = false;
        tally.fail("pack killed at call " + std::to_string(n) + ", then another program's pack",
                   s.settlePackAfterAnotherPack(&aside));
        keptAside += aside ? 1 : 0;
    }
    tally.report("pack killed at every one of " + std::to_string(total) +
                 " points, then another program's pack (journals left " +
                 std::to_string(journalsLeft) + ", kept aside " + std::to_string(keptAside) + ")");
    EXPECT_TRUE(tally.failures.empty()) << joined(tally.failures);
    EXPECT_GT(tally.kills, 0u);
    EXPECT_GT(keptAside, 0) << "no kill fell inside the compaction";
}

TEST(CrashHarness, ReindexKilledOrFailingAtEveryPoint) {
    toolAtEveryPoint("reindex", "card", 0, kRequests);
}

// An enqueue killed or failing at every call it makes: the queue keeps the requests it held
// and gains at most the new one, whole; never a record half filled, at which every later scan
// would stop.
TEST(CrashHarness, EnqueueKilledOrFailingAtEveryPoint) {
    const unsigned seed = runSeed();
    const std::vector<std::string> request = {"--command",   "I", "--card-no", "1004",
                                              "--add-value", "3", "--desc",    "debit_left"};
    std::vector<std::string> args = {"enqueue", "DIR"};
    args.insert(args.end(), request.begin(), request.end());
    const std::uint64_t total = callsOfRun(args, seed, 0, 3);
    ASSERT_GT(total, 0u) << "a fault-free enqueue failed";
    Tally tally;
    for (const char* effect : {"kill", "eio", "short"}) {
        for (std::uint64_t n = 1; n <= total; ++n) {
            TempDir dir;
            Scenario s;
            ASSERT_TRUE(s.prepare(dir.path(), seed, 3));
            std::vector<std::string> found;
            const std::vector<crash::Row> before = crash::readRows(s.table("cardquil"), &found);
            args[1] = dir.path().string();
            const int status = crash::runCardq(args, Fault{"any", n, effect});
            tally.count(status, effect, n);
            const std::vector<crash::Row> after = crash::readRows(s.table("cardquil"), &found);
            for (const std::string& f : crash::tableFaults(s.table("cardquil"))) found.push_back(f);
            if (after.size() < before.size() || after.size() > before.size() + 1)
                found.push_back("the queue went from " + std::to_string(before.size()) + " to " +
                                std::to_string(after.size()) + " records");
            for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
                if (after[i].fields != before[i].fields)
                    found.push_back("queue record " + std::to_string(i + 1) + " changed");
            }
            if (after.size() == before.size() + 1) {
                const auto& added = after.back().fields;
                if (added.at("COMMAND") != "I" || added.at("CARD_NO") != "1004" ||
                    added.at("ADD_VALUE") != "3" || added.at("DESC") != "debit_left")
                    found.push_back("the appended request is not whole: command \"" +
                                    added.at("COMMAND") + "\", card \"" + added.at("CARD_NO") +
                                    "\"");
            }
            tally.fail("enqueue with " + std::string(effect) + " at call " + std::to_string(n),
                       found);
        }
    }
    tally.report("enqueue killed or failing at every one of " + std::to_string(total) + " points");
    EXPECT_TRUE(tally.failures.empty()) << joined(tally.failures);
    EXPECT_GT(tally.kills, 0u);
}

}  // namespace
