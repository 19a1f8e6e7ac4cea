// Equal requests and another program's pack: every request of a card byte for byte the same
// ("I debit_left +5", no id), cardq drain killed at random calls (or its power cut at a sync),
// and between each kill and the restart another program packs the queue (and, in the second
// variant, marks a card no request names deleted and packs the card table). A request whose
// mark was on the file and went with the pack must never be finished on an equal request that
// is still queued: at the end every card holds exactly its top-ups, none lost, none doubled.
// Requests set aside on the way (a kill or cut in the window where nothing can tell) are settled
// as an operator would, from the card.
//
// CQ_CRASH_LONG=1 (kills) and CQ_POWER_LONG=1 (cuts) run many more rounds; CQ_CRASH_SEED and
// CQ_POWER_SEED choose the points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>

#include "crash_harness.h"
#include "power_loss.h"
#include "store/kit.h"
#include "test_support.h"

namespace {

using testing_support::TempDir;

constexpr int kCards = 6;
constexpr int kTopUp = 5;

bool envOn(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string(value) == "1";
}

unsigned envSeed(const char* name) {
    const char* value = std::getenv(name);
    return value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : 1u;
}

// A data folder whose queue holds `requests` top-ups spread over kCards cards, equal per card,
// and the balance each card must end at.
struct Folder {
    TempDir dir;
    std::map<double, long> target;
    std::vector<double> untouched;  // live cards no request names (for the card deletions)

    bool prepare(unsigned seed, int requests) {
        crash::Scenario s;
        if (!s.prepare(dir.path(), seed, 0)) return false;
        std::vector<std::string> faults;
        std::map<std::string, int> seen;
        const auto rows = crash::readRows(table("card"), &faults);
        for (const auto& row : rows) ++seen[row.fields.at("CARD_NO")];
        std::vector<double> cards;
        for (const auto& row : rows) {
            const double number = std::strtod(row.fields.at("CARD_NO").c_str(), nullptr);
            if (row.deleted || number == 0 || seen[row.fields.at("CARD_NO")] != 1) continue;
            if (static_cast<int>(cards.size()) < kCards) {
                cards.push_back(number);
                target[number] = std::strtol(row.fields.at("DEBIT_LEFT").c_str(), nullptr, 10);
            } else {
                untouched.push_back(number);
            }
        }
        if (static_cast<int>(cards.size()) != kCards || !faults.empty()) return false;
        std::mt19937 random(seed);
        for (int i = 0; i < requests; ++i) {
            const double card = cards[random() % cards.size()];
            if (!crash::peer::enqueue(table("cardquil"), 'I', card, kTopUp, "")) return false;
            target[card] += kTopUp;
        }
        return true;
    }

    std::string table(const std::string& name) const { return (dir.path() / name).string(); }

    // Another program's turn: the queue packed; in the second variant one card no request
    // names marked deleted and the card table packed too (its records move down).
    bool otherProgramActs(bool cardsToo) {
        // A pack of ours that the kill cut short is repaired by the next open of the queue (its
        // journal); the other program packs the queue as that open leaves it. (Another
        // program's pack over a pack of ours cut short, before any open of ours, is the pack's
        // own matter, not this harness's.)
        std::vector<std::string> faults;
        crash::readRows(table("cardquil"), &faults);
        if (!crash::peer::packQueue(table("cardquil"))) return false;
        if (!cardsToo || untouched.empty()) return true;
        testing_support::Context context;
        store::OpenTable card(store::d4open(context.code, table("card")));
        if (!card) return false;
        const double gone = untouched.back();
        untouched.pop_back();
        for (int r = store::d4top(card.get()); r == 0; r = store::d4skip(card.get(), 1)) {
            if (store::f4double(store::d4field(card.get(), "CARD_NO")) != gone) continue;
            if (store::d4lock(card.get(), store::d4recNo(card.get())) != 0) return false;
            store::d4delete(card.get());
            if (store::d4unlock(card.get()) != 0) return false;
            break;
        }
        return store::d4pack(card.get()) == 0 && !context.code.inErrorState();
    }

    // Whatever is left is drained (set-aside requests settled from the card first), then every
    // card must hold exactly its top-ups and the queue no live request.
    std::vector<std::string> finish(int* setAside) {
        std::vector<std::string> found;
        if (crash::runCardq({"drain", dir.path().string()}) != 0) {
            const int settled = crash::resolveByCardTotals(dir.path(), target);
            if (settled <= 0) found.push_back("a drain failed and nothing was set aside");
            *setAside += std::max(settled, 0);
        }
        for (const std::string& table : {"card", "cardquil"})
            for (const std::string& f : crash::tableFaults(this->table(table))) found.push_back(f);
        std::map<double, long> now;
        for (const auto& row : crash::readRows(table("card"), &found)) {
            const double number = std::strtod(row.fields.at("CARD_NO").c_str(), nullptr);
            if (!row.deleted && target.count(number))
                now[number] = std::strtol(row.fields.at("DEBIT_LEFT").c_str(), nullptr, 10);
        }
        for (const auto& [card, balance] : target) {
            if (now[card] != balance)
                found.push_back("card " + std::to_string(static_cast<long>(card)) + " holds " +
                                std::to_string(now[card]) + ", its top-ups make " +
                                std::to_string(balance));
        }
        for (const auto& row : crash::readRows(table("cardquil"), &found))
            if (!row.deleted) found.push_back("a request is still queued");
        return found;
    }
};

// How many file calls (or syncs) a fault-free drain of a fresh folder makes.
std::uint64_t callsOfDrain(unsigned seed, int requests, const std::string& kind) {
    Folder f;
    if (!f.prepare(seed, requests)) return 0;
    const std::string counts = (f.dir.path() / "counts.txt").string();
    if (crash::runCardq({"drain", f.dir.path().string()}, {}, counts) != 0) return 0;
    return crash::readCount(counts, kind);
}

struct Figures {
    int rounds = 0, interruptions = 0, setAside = 0;
    std::vector<std::string> failures;
    // The figures printed, and no failure expected.
    void check(const std::string& what) const {
        std::cout << "[equal requests] " << what << ": " << rounds << " rounds, " << interruptions
                  << " interruptions each followed by another program's pack, " << setAside
                  << " requests set aside, " << failures.size() << " failures\n";
        std::string text;
        for (std::size_t i = 0; i < failures.size() && i < 10; ++i) text += failures[i] + "\n";
        EXPECT_TRUE(failures.empty()) << text;
    }
};

// What the rounds of one test share: the seed and the long mode from the environment, the
// number of points (file calls or syncs) a fault-free drain has, and the figures.
struct Rounds {
    Rounds(const char* seedName, const char* longName, int ciRounds, int longRounds,
           const char* kind, int requests)
        : seed(envSeed(seedName)),
          count(envOn(longName) ? longRounds : ciRounds),
          requests(requests),
          points(callsOfDrain(seed, requests, kind)),
          random(seed) {}
    unsigned seed;
    int count, requests;
    std::uint64_t points;
    std::mt19937_64 random;
    Figures figures;

    // A point from 1 to the number a drain has.
    std::uint64_t point() { return 1 + random() % points; }
    // The rest drained and the balances checked.
    void finish(Folder& f, const std::string& where) {
        ++figures.rounds;
        const std::vector<std::string> found = f.finish(&figures.setAside);
        if (!found.empty()) figures.failures.push_back(where + ": " + found.front());
    }
};

// Rounds of: up to four drains killed at a random call, each followed by the other program's
// turn; then the rest drained and the balances checked.
void killRounds(bool cardsToo) {
    Rounds rounds("CQ_CRASH_SEED", "CQ_CRASH_LONG", 16, 200, "any", 40);
    ASSERT_GT(rounds.points, 0u);
    for (int round = 0; round < rounds.count; ++round) {
        Folder f;
        ASSERT_TRUE(f.prepare(rounds.seed + static_cast<unsigned>(round), rounds.requests));
        std::string where = "round " + std::to_string(round) + ", kills at";
        for (int kill = 0; kill < 4; ++kill) {
            crash::Fault fault;
            fault.at = rounds.point();
            const int status = crash::runCardq({"drain", f.dir.path().string()}, fault);
            if (!crash::killedBySignal(status)) break;
            where += " " + std::to_string(fault.at);
            ++rounds.figures.interruptions;
            ASSERT_TRUE(f.otherProgramActs(cardsToo)) << where;
        }
        rounds.finish(f, where);
    }
    rounds.figures.check(cardsToo ? "kills, queue and cards packed" : "kills, queue packed");
}

// Rounds of: a drain whose power is cut at a random sync (what the disk keeps chosen by the
// seed), the other program's turn, then the rest drained and the balances checked.
void cutRounds(bool cardsToo) {
    Rounds rounds("CQ_POWER_SEED", "CQ_POWER_LONG", 24, 300, "sync", 24);
    ASSERT_GT(rounds.points, 0u);
    for (int round = 0; round < rounds.count; ++round) {
        Folder f;
        TempDir traceDir;
        ASSERT_TRUE(f.prepare(rounds.seed + static_cast<unsigned>(round), rounds.requests));
        const crash::power::Snapshot before = crash::power::take(f.dir.path());
        crash::Fault fault{"sync", rounds.point(), "kill"};
        fault.powerTrace = (traceDir.path() / "trace").string();
        crash::runCardq({"drain", f.dir.path().string()}, fault);
        const crash::power::Outcome cut =
            crash::power::cutPower(f.dir.path(), before, fault.powerTrace,
                                   rounds.seed * 1000 + static_cast<unsigned>(round));
        const std::string where =
            "round " + std::to_string(round) + ", cut at sync " + std::to_string(fault.at);
        ASSERT_TRUE(cut.error.empty()) << where << ": " << cut.error;
        ++rounds.figures.interruptions;
        ASSERT_TRUE(f.otherProgramActs(cardsToo)) << where;
        rounds.finish(f, where);
    }
    rounds.figures.check(cardsToo ? "power cuts, queue and cards packed"
                                  : "power cuts, queue packed");
}

TEST(EqualRequests, KilledDrainsWithTheQueuePackedBetweenLoseAndRepeatNothing) {
    killRounds(false);
}

TEST(EqualRequests, KilledDrainsWithQueueAndCardsPackedBetweenLoseAndRepeatNothing) {
    killRounds(true);
}

TEST(EqualRequests, PowerCutsWithTheQueuePackedAfterLoseAndRepeatNothing) {
    cutRounds(false);
}

TEST(EqualRequests, PowerCutsWithQueueAndCardsPackedAfterLoseAndRepeatNothing) {
    cutRounds(true);
}

}  // namespace
