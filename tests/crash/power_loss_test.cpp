// Power cut at every sync point of a drain, a pack, a reindex and an enqueue (cardq_faulty
// killed at its n-th sync, and once more after its last one), several seeded outcomes each: the
// folder is rewritten as the disk could hold it (power_loss.h), a fresh process opens it, and
// the crash harness's checks follow: every request applied at most once and, after the next
// drain, exactly once against the model; no queue record lost, duplicated or torn; every tag
// valid (cardq check). Linux only, like the kill harness.
//
// CI runs a spread of the points with 2 outcomes each, and for a drain always the cuts between
// two units of its pass and the one before the queue's sync. By hand, every point with 6
// outcomes:
//   CQ_POWER_LONG=1 build/bin/power_loss_tests
// CQ_POWER_SEED=n changes the scenario and the outcomes; a failure names its point and seed,
// and CQ_POWER_POINT=n CQ_POWER_OUTCOME=seed runs that one alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <set>

#include "crash_harness.h"
#include "power_loss.h"
#include "test_support.h"

namespace {

using crash::Fault;
using crash::Scenario;
using testing_support::TempDir;

constexpr int kRequests = 12;

bool longRun() {
    const char* value = std::getenv("CQ_POWER_LONG");
    return value != nullptr && std::string(value) == "1";
}

unsigned envNumber(const char* name, unsigned otherwise) {
    const char* value = std::getenv(name);
    return value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : otherwise;
}

struct Operation {
    std::string name;
    std::vector<std::string> args;  // "DIR" and "DIR/table" stand for the scenario's folder
    int requests = kRequests;
    int deleteStep = 0;  // every n-th queue record marked deleted first (the pack)
};

std::vector<std::string> resolve(const Operation& op, const Scenario& s) {
    std::vector<std::string> out;
    for (const std::string& a : op.args)
        out.push_back(a == "DIR"                ? s.dir().string()
                      : a.rfind("DIR/", 0) == 0 ? s.table(a.substr(4))
                                                : a);
    return out;
}

bool prepare(const Operation& op, Scenario& s, const std::filesystem::path& dir, unsigned seed) {
    if (!s.prepare(dir, seed, op.requests)) return false;
    if (op.deleteStep > 0) s.deleteEveryNth(op.deleteStep);
    return true;
}

// The syncs a run without faults makes, and (targets) what each of them forced to the disk.
std::uint64_t syncsOfRun(const Operation& op, unsigned seed, std::vector<std::string>* targets) {
    TempDir dir, traceDir;
    Scenario s;
    if (!prepare(op, s, dir.path(), seed)) return 0;
    const std::string counts = (dir.path() / "counts.txt").string();
    Fault none;
    none.at = 0;
    none.powerTrace = (traceDir.path() / "trace").string();
    if (crash::runCardq(resolve(op, s), none, counts) != 0) return 0;
    *targets = crash::power::syncTargets(none.powerTrace);
    return crash::readCount(counts, "sync");
}

std::vector<std::string> enqueueFaults(const std::vector<crash::Row>& before, Scenario& s) {
    std::vector<std::string> found;
    const std::vector<crash::Row> after = crash::readRows(s.table("cardquil"), &found);
    for (const std::string& f : crash::tableFaults(s.table("cardquil"))) found.push_back(f);
    if (after.size() < before.size() || after.size() > before.size() + 1)
        found.push_back("the queue went from " + std::to_string(before.size()) + " to " +
                        std::to_string(after.size()) + " records");
    for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i)
        if (after[i].fields != before[i].fields)
            found.push_back("queue record " + std::to_string(i + 1) + " changed");
    if (after.size() == before.size() + 1) {
        const auto& added = after.back().fields;
        if (added.at("COMMAND") != "I" || added.at("CARD_NO") != "1004" ||
            added.at("ADD_VALUE") != "3")
            found.push_back("the appended request is not whole");
    }
    return found;
}

struct Tally {
    std::uint64_t runs = 0, pending = 0, dropped = 0, torn = 0, namesUndone = 0, keptAside = 0;
    std::vector<std::string> failures;
    void fail(const std::string& where, const std::vector<std::string>& found) {
        if (!found.empty()) failures.push_back(where + ": " + found.front());
    }
};

// One power cut: the run killed at its n-th sync (n past the last: after the run ended), the
// loss applied with `outcome`, then the checks of the operation.
void cutAndCheck(const Operation& op, unsigned seed, std::uint64_t n, unsigned outcome,
                 bool otherProgram, Tally& tally) {
    TempDir dir, traceDir;
    Scenario s;
    ASSERT_TRUE(prepare(op, s, dir.path(), seed));
    std::vector<std::string> found;
    const std::vector<crash::Row> queueBefore = crash::readRows(s.table("cardquil"), &found);
    const crash::power::Snapshot before = crash::power::take(dir.path());
    Fault fault{"sync", n, "kill"};
    fault.powerTrace = (traceDir.path() / "trace").string();
    crash::runCardq(resolve(op, s), fault);
    const crash::power::Outcome cut =
        crash::power::cutPower(dir.path(), before, fault.powerTrace, outcome);
    ++tally.runs;
    tally.pending += static_cast<std::uint64_t>(cut.pending);
    tally.dropped += static_cast<std::uint64_t>(cut.dropped);
    tally.torn += static_cast<std::uint64_t>(cut.torn);
    tally.namesUndone += static_cast<std::uint64_t>(cut.namesUndone);
    const std::string where = op.name + " cut at sync " + std::to_string(n) + ", outcome " +
                              std::to_string(outcome) + " (CQ_POWER_SEED=" + std::to_string(seed) +
                              ")";
    if (!cut.error.empty()) tally.fail(where, {cut.error});
    // CQ_POWER_KEEP=DIR keeps a copy of the folder as the cut left it, for a look with cardq.
    if (const char* keep = std::getenv("CQ_POWER_KEEP"); keep && *keep) {
        std::filesystem::remove_all(keep);
        std::filesystem::copy(dir.path(), keep, std::filesystem::copy_options::recursive);
    }

    if (op.name == "drain") {
        if (!otherProgram) {
            tally.fail(where + " after the cut", s.checkInterrupted());
        } else {
            tally.fail(where + ", the other program", s.otherProgramActs());
            if (const char* keep = std::getenv("CQ_POWER_KEEP"); keep && *keep) {
                const std::string after = std::string(keep) + "-after-other";
                std::filesystem::remove_all(after);
                std::filesystem::copy(dir.path(), after, std::filesystem::copy_options::recursive);
            }
        }
        // Only a card another program changed while its request was in flight sets a request
        // aside; the operator settles it and the drain after that finishes the queue.
        if (const int status = crash::runCardq({"drain", s.dir().string()}); status != 0) {
            if (!otherProgram || s.resolveSetAside() <= 0)
                tally.fail(where, {"the next drain ended with status " + std::to_string(status)});
            crash::runCardq({"drain", s.dir().string()});
        }
        tally.fail(where + " after the next drain", s.checkComplete());
        if (crash::runCardq({"check", s.table("card"), s.table("cardquil"), s.table("cardtype")}) !=
            0)
            tally.fail(where, {"cardq check failed after the next drain"});
    } else if (op.name == "pack" && otherProgram) {
        // Another program packs the queue before our next open.
        if (!crash::peer::packQueue(s.table("cardquil")))
            tally.fail(where, {"the other program's pack failed"});
        bool aside = false;
        tally.fail(where + ", then another program's pack", s.settlePackAfterAnotherPack(&aside));
        tally.keptAside += aside ? 1 : 0;
    } else if (op.name == "pack" || op.name == "reindex") {
        const bool pack = op.name == "pack";
        tally.fail(where, pack ? s.checkPacked(false) : s.checkReindexed());
        if (crash::runCardq(resolve(op, s)) != 0)
            tally.fail(where, {op.name + " failed on the files the cut left"});
        tally.fail(where + ", run again", pack ? s.checkPacked(true) : s.checkReindexed());
        if (crash::runCardq({"check", s.table(pack ? "cardquil" : "card")}) != 0)
            tally.fail(where, {"cardq check failed"});
    } else {
        tally.fail(where, enqueueFaults(queueBefore, s));
        if (crash::runCardq({"check", s.table("cardquil")}) != 0)
            tally.fail(where, {"cardq check failed"});
    }
}

void cutAtEverySync(const Operation& op, std::uint64_t ciPoints, bool otherProgram = false) {
    const unsigned seed = envNumber("CQ_POWER_SEED", 1);
    std::vector<std::string> targets;
    const std::uint64_t total = syncsOfRun(op, seed, &targets);
    ASSERT_GT(total, 0u) << "a fault-free " << op.name << " made no sync";
    ASSERT_EQ(targets.size(), total) << "the record names every sync";
    const std::set<std::uint64_t> boundaries =
        op.name == "drain" ? crash::power::unitBoundaries(targets) : std::set<std::uint64_t>{};
    if (op.name == "drain") ASSERT_GE(boundaries.size(), 2u) << "no cut between units";
    // Points 1..total kill the run at that sync; total + 1 cuts the power after it ended.
    std::vector<std::uint64_t> points;
    if (const char* only = std::getenv("CQ_POWER_POINT")) {
        points.push_back(std::strtoull(only, nullptr, 10));
    } else if (longRun() || total + 1 <= ciPoints) {
        for (std::uint64_t n = 1; n <= total + 1; ++n) points.push_back(n);
    } else {
        // Spread evenly, from an offset that changes with the seed; the cut after the end always.
        std::set<std::uint64_t> spread;
        for (std::uint64_t i = 0; i + 1 < ciPoints; ++i)
            spread.insert((i * total / (ciPoints - 1) + seed) % total + 1);
        spread.insert(boundaries.begin(), boundaries.end());
        points.assign(spread.begin(), spread.end());
        points.push_back(total + 1);
    }
    const unsigned outcomes = longRun() ? 6 : 2;
    Tally tally;
    for (const std::uint64_t n : points) {
        if (const char* only = std::getenv("CQ_POWER_OUTCOME")) {
            cutAndCheck(op, seed, n, static_cast<unsigned>(std::strtoul(only, nullptr, 10)),
                        otherProgram, tally);
            continue;
        }
        for (unsigned k = 0; k < outcomes; ++k)
            cutAndCheck(op, seed, n, seed * 1000 + static_cast<unsigned>(n) * 10 + k, otherProgram,
                        tally);
    }
    std::cout << "[power] " << op.name << (otherProgram ? " then another program" : "") << ": "
              << total << " sync points (+1 after the end, " << boundaries.size()
              << " between units or before the queue's), " << points.size() << " cut, "
              << tally.runs << " runs; " << tally.pending << " unsynced changes, " << tally.dropped
              << " dropped, " << tally.torn << " torn, " << tally.namesUndone
              << " creations or removals undone; " << tally.keptAside
              << " pack journals kept aside; " << tally.failures.size() << " failures\n";
    std::string text;
    for (std::size_t i = 0; i < tally.failures.size() && i < 12; ++i)
        text += tally.failures[i] + "\n";
    EXPECT_TRUE(tally.failures.empty()) << text;
}

TEST(PowerLoss, DrainCutAtEverySync) {
    cutAtEverySync({"drain", {"drain", "DIR"}}, 14);
}

TEST(PowerLoss, DrainCutThenAnotherProgramActs) {
    cutAtEverySync({"drain", {"drain", "DIR"}}, 6, true);
}

TEST(PowerLoss, PackCutAtEverySync) {
    // Enough records for the pack to keep slots in its journal.
    cutAtEverySync({"pack", {"pack", "DIR/cardquil"}, 60, 3}, 8);
}

// The power cut at every sync of a pack, and another program's pack before our next open.
TEST(PowerLoss, PackCutThenAnotherProgramPacks) {
    cutAtEverySync({"pack", {"pack", "DIR/cardquil"}, 60, 3}, 8, true);
}

TEST(PowerLoss, ReindexCutAtEverySync) {
    cutAtEverySync({"reindex", {"reindex", "DIR/card"}}, 8);
}

TEST(PowerLoss, EnqueueCutAtEverySync) {
    cutAtEverySync({"enqueue",
                    {"enqueue", "DIR", "--command", "I", "--card-no", "1004", "--add-value", "3",
                     "--desc", "debit_left"},
                    3},
                   8);
}

}  // namespace
