// The requests of a pass commit in groups: the card writes of a group reach the card table only
// at the group's end, reads inside the group see them (two requests for one card apply in queue
// order, the second on the first one's result), and a kill before the group's end leaves every
// request of the group queued and the card table as it was, so that the next pass applies each
// once. The kill is real: the pass runs in a child process whose command processor ends it with
// _exit inside the group.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "crash_harness.h"
#include "platform/os/file.h"
#include "processing/command_processor.h"
#include "processing/cycle_host.h"
#include "processing/poll_cycle.h"
#include "store/kit.h"
#include "store/table/record_file.h"
#include "test_support.h"

namespace {

using testing_support::TempDir;

class SilentHost : public processing::SystemClockHost {
  public:
    void showStatus(int) override {}
    void setTimerEnabled(bool) override {}
};

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The debit left of every live type-1 card, by card number; the first two such numbers.
std::map<double, long> debits(const std::filesystem::path& dir, std::vector<double>* firstTwo) {
    std::vector<std::string> faults;
    std::map<double, long> out;
    std::map<double, int> seen;
    for (const crash::Row& row : crash::readRows((dir / "card").string(), &faults)) {
        if (row.deleted || row.fields.at("CARD_TYPE") != "1") continue;
        const double number = std::strtod(row.fields.at("CARD_NO").c_str(), nullptr);
        if (number <= 0 || ++seen[number] > 1) continue;
        out[number] = std::atol(row.fields.at("DEBIT_LEFT").c_str());
        if (firstTwo && firstTwo->size() < 2) firstTwo->push_back(number);
    }
    return out;
}

int liveRequests(const std::filesystem::path& dir) {
    std::vector<std::string> faults;
    int live = 0;
    for (const crash::Row& row : crash::readRows((dir / "cardquil").string(), &faults))
        live += row.deleted ? 0 : 1;
    return live;
}

// One pass with the command processor; `during(n)` runs before the n-th request is handed over.
int passWith(const std::filesystem::path& dir, const std::function<void(int)>& during,
             processing::PassReport* report = nullptr) {
    store::Code4 code;
    store::code4init(code);
    code.errorBoxShown = false;
    SilentHost host;
    processing::PollState state;
    state.packDone = true;
    int handed = 0;
    const processing::CommandProcessor processor =
        [&](store::Data4* card, store::Data4* type, store::Data4* queue, processing::CycleHost& h) {
            during(++handed);
            return processing::processCommand(card, type, queue, h);
        };
    return processing::runPollPass(code, dir.string() + "/", state, host, processor, report);
}

// A pass in a child process, killed (_exit) as it hands over its n-th request, after `still`
// checked what the group left on the files so far. Its exit status: 9 when `still` held there,
// 1 when it did not, 2 when the pass never reached the n-th request.
int passKilledAt(const std::filesystem::path& dir, int n, const std::function<bool()>& still) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        passWith(dir, [&](int handed) {
            if (handed == n) ::_exit(still() ? 9 : 1);
        });
        ::_exit(2);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Whether another process, asking once, finds the table's append lock held by someone else.
bool appendLockHeldElsewhere(const std::filesystem::path& table) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        platform::Error error;
        platform::File file = platform::File::open(table, platform::OpenMode::ReadWrite, &error);
        ::_exit(file.isOpen() && file.lock(store::lockpos::kAppend, 1) ==
                                     platform::LockOutcome::HeldElsewhere
                    ? 0
                    : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Requests appended to the queue as another program does (crash::peer::enqueue), in order.
struct Queued {
    char command;
    double card;
    int value;
    const char* id;
};
::testing::AssertionResult enqueued(const std::string& queue, std::initializer_list<Queued> all) {
    for (const Queued& q : all) {
        if (!crash::peer::enqueue(queue, q.command, q.card, q.value, q.id))
            return ::testing::AssertionFailure() << "request " << q.id << " not queued";
    }
    return ::testing::AssertionSuccess();
}

// A scenario's folder with the first two live debit cards and their balances.
struct TwoCards {
    TempDir dir;
    crash::Scenario scenario;
    std::map<double, long> before;
    double a = 0, b = 0;
    std::string queue;

    ::testing::AssertionResult prepare() {
        if (!scenario.prepare(dir.path(), 5, 0)) return ::testing::AssertionFailure() << "prepare";
        std::vector<double> cards;
        before = debits(dir.path(), &cards);
        if (cards.size() != 2) return ::testing::AssertionFailure() << "two debit cards";
        a = cards[0];
        b = cards[1];
        queue = (dir.path() / "cardquil").string();
        return ::testing::AssertionSuccess();
    }
};

TEST(GroupCommit, CardWritesReachTheFileAtTheGroupsEndAndAKillBeforeLeavesEveryRequestQueued) {
    TwoCards c;
    ASSERT_TRUE(c.prepare());
    auto& [dir, scenario, before, a, b, queue] = c;
    // Card a twice: the second top-up applies on the first one's held result.
    ASSERT_TRUE(enqueued(
        queue, {{'I', a, 5, "G1"}, {'I', b, 7, "G2"}, {'I', a, 11, "G3"}, {'I', b, 13, "G4"}}));
    const std::string cardsAtStart = fileBytes(dir.path() / "card.dbf");

    // A pass killed as it hands over the fourth request: three are held back in its group.
    ASSERT_EQ(passKilledAt(dir.path(), 4,
                           [&] { return fileBytes(dir.path() / "card.dbf") == cardsAtStart; }),
              9)
        << "1: a held write reached the card table; 2: no kill";
    EXPECT_EQ(fileBytes(dir.path() / "card.dbf"), cardsAtStart);
    EXPECT_EQ(liveRequests(dir.path()), 4) << "a request of the killed group left the queue";

    // The next pass settles the killed group (nothing to put back) and applies every request
    // once; its group is written at its end, with the card table as the requests left it.
    passWith(dir.path(), [](int) {});
    const std::map<double, long> after = debits(dir.path(), nullptr);
    EXPECT_EQ(after.at(a), before.at(a) + 16);
    EXPECT_EQ(after.at(b), before.at(b) + 20);
    EXPECT_EQ(liveRequests(dir.path()), 0);
    EXPECT_TRUE(crash::tableFaults((dir.path() / "card").string()).empty());
    EXPECT_TRUE(crash::tableFaults(queue).empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "cardquil.cqu")) << "the log stays behind";
}

// A kill inside a group, before its flush, then another program changes a card the group had
// written (held back): the log shows that no flush began, so the card never took our write,
// whatever it holds now. The request is not set aside: the next pass applies it once, on the
// other program's value.
TEST(GroupCommit, AfterAKillBeforeTheFlushAnotherProgramsChangeToAHeldCardIsKept) {
    TwoCards c;
    ASSERT_TRUE(c.prepare());
    auto& [dir, scenario, before, a, b, queue] = c;
    ASSERT_TRUE(enqueued(queue, {{'I', a, 5, "H1"}, {'I', b, 7, "H2"}, {'I', b, 11, "H3"}}));
    // Two requests held back, no flush yet.
    ASSERT_EQ(passKilledAt(dir.path(), 3, [] { return true; }), 9);
    // The other program takes 100 off card a, in the field our first request writes.
    ASSERT_TRUE(crash::peer::changeCard((dir.path() / "card").string(), a, -100, ""));

    processing::PassReport report;
    passWith(
        dir.path(), [](int) {}, &report);
    EXPECT_EQ(report.setAside, 0u) << "a request set aside although the log shows no flush";
    const std::map<double, long> after = debits(dir.path(), nullptr);
    EXPECT_EQ(after.at(a), before.at(a) - 100 + 5);
    EXPECT_EQ(after.at(b), before.at(b) + 18);
    EXPECT_EQ(liveRequests(dir.path()), 0);
    EXPECT_TRUE(crash::tableFaults((dir.path() / "card").string()).empty());
}

// Writes that change tag entries, and a new card, inside one group: the index pages they change
// and the new card's record are held with the other records, so a kill before the group's end
// leaves the index file and the card table as they were, and a request for the new card later
// in the group finds it through the held pages instead of adding it a second time. Until then
// the group keeps the card table's append lock: no other program appends in the new card's
// slot. The next pass applies every request once.
TEST(GroupCommit, IndexChangesAndANewCardStayOffTheIndexFileUntilTheGroupsEnd) {
    TwoCards c;
    ASSERT_TRUE(c.prepare());
    auto& [dir, scenario, before, a, b, queue] = c;
    constexpr double kNewCard = 9901;
    ASSERT_EQ(before.count(kNewCard), 0u);
    ASSERT_TRUE(enqueued(queue, {{'A', a, 3, "K1"},          // its name key changes
                                 {'A', kNewCard, 40, "K2"},  // appended
                                 {'I', kNewCard, 2, "K3"},   // found in held pages
                                 {'I', a, 7, "K4"}}));
    const std::string indexAtStart = fileBytes(dir.path() / "card.cdx");
    const std::string tableAtStart = fileBytes(dir.path() / "card.dbf");

    ASSERT_EQ(passKilledAt(dir.path(), 4,
                           [&] {
                               return fileBytes(dir.path() / "card.cdx") == indexAtStart &&
                                      fileBytes(dir.path() / "card.dbf") == tableAtStart &&
                                      appendLockHeldElsewhere(dir.path() / "card.dbf");
                           }),
              9)
        << "1: a held index page or record (the new card's among them) reached the file, or the "
           "append lock was not kept; 2: no kill";
    EXPECT_EQ(fileBytes(dir.path() / "card.cdx"), indexAtStart);
    EXPECT_EQ(fileBytes(dir.path() / "card.dbf"), tableAtStart);
    EXPECT_EQ(liveRequests(dir.path()), 4);
    std::vector<std::string> faults;

    passWith(dir.path(), [](int) {});
    const std::map<double, long> after = debits(dir.path(), nullptr);
    EXPECT_EQ(after.at(a), before.at(a) + 10);
    EXPECT_EQ(after.at(kNewCard), 42);
    int newCards = 0;
    for (const crash::Row& row : crash::readRows((dir.path() / "card").string(), &faults))
        newCards +=
            !row.deleted && std::strtod(row.fields.at("CARD_NO").c_str(), nullptr) == kNewCard;
    EXPECT_EQ(newCards, 1) << "the new card added twice";
    EXPECT_EQ(liveRequests(dir.path()), 0);
    EXPECT_TRUE(crash::tableFaults((dir.path() / "card").string()).empty());
    EXPECT_TRUE(faults.empty());
}

// A request refused inside a group after it changed something leaves nothing behind, and the
// group goes on with the next request: an "A" for a deleted card (the card is recalled and
// blanked, and written so when the processor locks it: a write that changes tag entries) or for
// a new card (appended: its record held, its entries in the held pages), whose type's rule then
// refuses the value. The held write or append is dropped and the entries it changed in the held
// pages changed back. The card table and its index then match, and hold what they held.
TEST(GroupCommit, ARefusedRequestTakesBackWhatItChangedInsideTheGroup) {
    for (const bool newCard : {false, true}) {
        SCOPED_TRACE(newCard ? "a new card" : "a deleted card");
        TwoCards c;
        ASSERT_TRUE(c.prepare());
        const TempDir& dir = c.dir;
        const std::vector<double> cards = {c.a, c.b};
        const std::map<double, long>& before = c.before;
        std::vector<std::string> faults;
        const std::vector<crash::Row> rowsAtStart =
            crash::readRows((dir.path() / "card").string(), &faults);
        const auto deleted = std::find_if(rowsAtStart.begin(), rowsAtStart.end(),
                                          [](const crash::Row& row) { return row.deleted; });
        ASSERT_NE(deleted, rowsAtStart.end()) << "the scenario has deleted cards";
        const double refusedCard =
            newCard ? 9902 : std::strtod(deleted->fields.at("CARD_NO").c_str(), nullptr);

        const std::string& queue = c.queue;
        ASSERT_TRUE(crash::peer::enqueue(queue, 'I', cards[0], 5, "F1"));
        {
            // Type 4 takes no value: the processor refuses the request after the card's lock.
            store::Code4 code;
            store::code4init(code);
            store::OpenTable q(store::d4open(code, queue));
            ASSERT_TRUE(q);
            ASSERT_EQ(store::d4appendBlank(q.get()), 0);
            store::f4assign(store::d4field(q.get(), "COMMAND"), "A");
            store::f4assignDouble(store::d4field(q.get(), "CARD_NO"), refusedCard);
            store::f4assignInt(store::d4field(q.get(), "CARD_TYPE"), 4);
            store::f4assignInt(store::d4field(q.get(), "ADD_VALUE"), 30);
            store::f4assign(store::d4field(q.get(), "MISC_4"), "F2");
            ASSERT_EQ(store::d4unlock(q.get()), 0);
        }
        ASSERT_TRUE(crash::peer::enqueue(queue, 'I', cards[1], 7, "F3"));
        const std::string tableAtStart = fileBytes(dir.path() / "card.dbf");

        passWith(dir.path(), [](int) {});
        const std::map<double, long> after = debits(dir.path(), nullptr);
        EXPECT_EQ(after.at(cards[0]), before.at(cards[0]) + 5);
        EXPECT_EQ(after.at(cards[1]), before.at(cards[1]) + 7);
        const std::vector<crash::Row> rows =
            crash::readRows((dir.path() / "card").string(), &faults);
        ASSERT_EQ(rows.size(), rowsAtStart.size()) << "the refused request's card stayed";
        const crash::Row& stillDeleted =
            rows[static_cast<std::size_t>(deleted - rowsAtStart.begin())];
        EXPECT_TRUE(stillDeleted.deleted && stillDeleted.fields == deleted->fields)
            << "the refused request changed the deleted card";
        EXPECT_EQ(fileBytes(dir.path() / "card.dbf").size(), tableAtStart.size());
        EXPECT_EQ(liveRequests(dir.path()), 1) << "only the refused request stays queued";
        EXPECT_EQ(crash::tableFaults((dir.path() / "card").string()), std::vector<std::string>{});
        EXPECT_TRUE(faults.empty());
    }
}

}  // namespace
