// Contention: four loops queue requests with `cardq enqueue`, another process locks random
// cards and changes them while it holds their locks for random times, and `cardq serve`
// applies the queue, all at once for a bounded number of requests. Afterwards every request
// has been applied exactly once (top-ups add up, new cards exist once), every table and tag is
// valid, and every process ended when asked (a generous bound catches a hang, nothing is timed).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "crash_harness.h"
#include "platform/os/clock.h"
#include "store/kit.h"
#include "test_support.h"

namespace {

using testing_support::TempDir;

constexpr int kEnqueuers = 4;
constexpr int kRequestsEach = 30;
constexpr int kHangSeconds = 120;  // far beyond any wait of the lock protocol

// Waits for a child at most `seconds`; false (and the child killed) when it did not end.
bool endsWithin(pid_t pid, int seconds, int* status) {
    const std::int64_t until = platform::monotonicMilliseconds() + seconds * 1000LL;
    while (platform::monotonicMilliseconds() < until) {
        const pid_t done = ::waitpid(pid, status, WNOHANG);
        if (done == pid) return true;
        platform::sleepMilliseconds(20);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, status, 0);
    return false;
}

// The other program: locks a random card among `records`, holds the lock up to 6 s, changes
// MISC_1 under it, lets go, until `stop` exists.
[[noreturn]] void lockCardsUntil(const std::string& card, const std::vector<long>& records,
                                 const std::filesystem::path& stop, unsigned seed) {
    std::mt19937 random(seed);
    store::Code4 code;
    store::code4init(code);
    code.errorBoxShown = false;
    code.lockTries = 4;
    int changes = 0;
    while (!std::filesystem::exists(stop)) {
        store::OpenTable t(store::d4open(code, card));
        if (!t) _exit(2);
        const long n = records[random() % records.size()];
        if (store::d4top(t.get()) == 0 && store::d4lock(t.get(), n) == 0 &&
            store::d4skip(t.get(), n - 1) == 0) {
            // Some holds are short, most outlast the lock attempts of a request (about 3 s).
            const int hold = random() % 3 == 0 ? static_cast<int>(random() % 500)
                                               : 3500 + static_cast<int>(random() % 2500);
            platform::sleepMilliseconds(hold);
            store::f4assign(store::d4field(t.get(), "MISC_1"), "L" + std::to_string(++changes));
            store::d4unlock(t.get());
        }
        t.reset();
        platform::sleepMilliseconds(static_cast<int>(random() % 200));
    }
    _exit(code.inErrorState() ? 3 : 0);
}

TEST(Contention, EveryRequestAppliedOnceUnderLocksAndConcurrentQueueing) {
    TempDir dir;
    crash::Scenario s;
    ASSERT_TRUE(s.prepare(dir.path(), 11, 0));  // a data folder, with an empty queue
    std::vector<std::string> faults;
    const std::vector<crash::Row> cards = crash::readRows(s.table("card"), &faults);

    // Live debit cards held once: the top-ups add up whatever order they are applied in.
    std::map<std::string, int> times;
    for (const crash::Row& row : cards) ++times[row.fields.at("CARD_NO")];
    std::vector<std::string> targets;
    std::vector<long> targetRecords;
    std::map<std::string, long> expected;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const crash::Row& row = cards[i];
        if (!row.deleted && row.fields.at("CARD_TYPE") == "1" &&
            times[row.fields.at("CARD_NO")] == 1) {
            targets.push_back(row.fields.at("CARD_NO"));
            targetRecords.push_back(static_cast<long>(i + 1));
            expected[row.fields.at("CARD_NO")] =
                std::strtol(row.fields.at("DEBIT_LEFT").c_str(), nullptr, 10);
        }
    }
    ASSERT_GE(targets.size(), 2u);
    // Few cards, so that the requests keep meeting the other program's locks.
    targets.resize(2);
    targetRecords.resize(targets.size());

    const std::filesystem::path stop = dir.path() / "stop-locker";
    const pid_t locker = ::fork();
    ASSERT_GE(locker, 0);
    if (locker == 0) lockCardsUntil(s.table("card"), targetRecords, stop, 7);

    const std::string serveLog = (dir.path() / "serve.log").string();
    const pid_t serve =
        crash::startProgram(CQ_CARDQ, {"serve", dir.path().string()}, {}, {}, serveLog);
    ASSERT_GT(serve, 0);

    // Four loops queueing top-ups of the target cards and new cards.
    std::mutex mutex;
    std::map<std::string, long> newCards;  // card number -> its value
    std::atomic<int> refused{0};
    std::vector<std::thread> loops;
    for (int e = 0; e < kEnqueuers; ++e) {
        loops.emplace_back([&, e] {
            std::mt19937 random(100 + e);
            for (int i = 0; i < kRequestsEach; ++i) {
                const int value = static_cast<int>(random() % 500) + 1;
                const bool newCard = i % 5 == 4;
                const std::string number = newCard ? std::to_string(80000 + e * 100 + i)
                                                   : targets[random() % targets.size()];
                std::vector<std::string> args = {"enqueue",     dir.path().string(),
                                                 "--card-no",   number,
                                                 "--add-value", std::to_string(value)};
                if (newCard) {
                    args.insert(args.end(), {"--command", "A", "--card-type", "1", "--group", "1"});
                } else {
                    args.insert(args.end(), {"--command", "I", "--desc", "debit_left"});
                }
                // A queue held whole (the pack) can refuse an append: the request is queued again.
                for (int attempt = 0;; ++attempt) {
                    const pid_t pid = crash::startProgram(CQ_CARDQ, args);
                    int status = 0;
                    if (!endsWithin(pid, kHangSeconds, &status)) {
                        ++refused;
                        return;
                    }
                    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
                    if (attempt == 20) {
                        ++refused;
                        return;
                    }
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (newCard) {
                        newCards[number] = value;
                    } else {
                        expected[number] += value;
                    }
                }
                // Spread over several passes of serve, so that they meet the locks.
                platform::sleepMilliseconds(static_cast<int>(random() % 1000));
            }
        });
    }
    for (std::thread& t : loops) t.join();
    EXPECT_EQ(refused.load(), 0) << "an enqueue hung or never got the queue";

    { std::ofstream(stop) << "stop"; }
    int status = 0;
    EXPECT_TRUE(endsWithin(locker, kHangSeconds, &status)) << "the locking process hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the locking process failed";
    ::kill(serve, SIGTERM);
    EXPECT_TRUE(endsWithin(serve, kHangSeconds, &status)) << "cardq serve did not stop on SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int left = 0;
    for (const crash::Row& row : crash::readRows(s.table("cardquil"), &faults))
        left += !row.deleted;
    const std::string log = testing_support::readFile(serveLog);
    int lockErrors = 0;
    for (std::size_t at = 0; (at = log.find("Error Locking File", at)) != std::string::npos; ++at)
        ++lockErrors;
    std::cout << "[contention] " << kEnqueuers * kRequestsEach << " requests queued by "
              << kEnqueuers << " loops; serve met " << lockErrors << " lock refusals and left "
              << left << " for the drain after it\n";

    // What serve left (requests refused for a lock wait for a scan of the whole queue) is
    // applied by a drain, which rescans from the first record.
    const pid_t drain = crash::startProgram(CQ_CARDQ, {"drain", dir.path().string()});
    EXPECT_TRUE(endsWithin(drain, kHangSeconds, &status)) << "cardq drain hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    for (const char* name : {"card", "cardquil", "cardtype"}) {
        for (const std::string& f : crash::tableFaults(s.table(name)))
            ADD_FAILURE() << name << ": " << f;
    }
    for (const crash::Row& row : crash::readRows(s.table("cardquil"), &faults))
        EXPECT_TRUE(row.deleted) << "request for card " << row.fields.at("CARD_NO")
                                 << " still queued";
    std::map<std::string, int> held;
    for (const crash::Row& row : crash::readRows(s.table("card"), &faults)) {
        const std::string& number = row.fields.at("CARD_NO");
        ++held[number];
        const long debit = std::strtol(row.fields.at("DEBIT_LEFT").c_str(), nullptr, 10);
        if (expected.count(number) && !row.deleted) {
            EXPECT_EQ(debit, expected[number]) << "card " << number;
        }
        if (newCards.count(number)) {
            EXPECT_EQ(debit, newCards[number]) << "new card " << number;
        }
    }
    for (const auto& [number, value] : newCards)
        EXPECT_EQ(held[number], 1) << "new card " << number;
    EXPECT_EQ(crash::runCardq({"check", s.table("card"), s.table("cardquil"), s.table("cardtype")}),
              0);
    EXPECT_TRUE(faults.empty()) << faults.front();
}

}  // namespace
