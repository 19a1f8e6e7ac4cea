// A card record lock of ours, the card index's lock and the card table's append lock are let go
// before we wait for another program's lock: otherwise two programs that lock cards in opposite
// orders deadlock. Another program (foreign_writer --crossed) holds card B's record lock and
// asks for card A's, the index's and the append lock; our pass has a request that adds a new
// card (its group holds the record it appends, under the append lock), one for A that changes
// A's name (a keyed field: its group holds the index lock with the pages it changed) and then
// one for B. When our lock attempt on B is refused for the second time (we have waited between
// the two attempts, and are still waiting), the other program asks for the three locks once: it
// must get them, and write its change to A under them. Then it lets go, and a second pass
// applies B. Afterwards each request is applied once and the other program's change to A is
// kept.
//
// This program sees our own lock calls through the benchmarks' lock trace (lock_trace.h: open,
// fcntl and close replaced, every byte-range lock of the file layer on Linux goes through
// fcntl), which hands each refused record lock of a card table to the test before it returns:
// nothing is timed, the exchange with the other program happens inside our wait.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "crash_harness.h"
#include "lock_trace.h"
#include "processing/command_processor.h"
#include "processing/cycle_host.h"
#include "processing/poll_cycle.h"
#include "store/kit/data4.h"
#include "store/kit.h"
#include "test_support.h"

namespace {

using testing_support::TempDir;

constexpr int kAnswerSeconds = 60;  // only bounds a hang; an answer takes milliseconds

// The other program, with a pipe to its standard input and one from its standard output.
class OtherProgram {
  public:
    explicit OtherProgram(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~OtherProgram() {
        if (toChild_ >= 0) ::close(toChild_);
        if (fromChild_ >= 0) ::close(fromChild_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    // Sends one line and, when asked to, returns the line it answers ("" when none came).
    std::string say(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(toChild_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return {};
        return readLine();
    }
    std::string readLine() {
        std::string line;
        char c = 0;
        while (true) {
            pollfd ready{fromChild_, POLLIN, 0};
            if (::poll(&ready, 1, kAnswerSeconds * 1000) != 1) return {};
            if (::read(fromChild_, &c, 1) != 1 || c == '\n') return line;
            line.push_back(c);
        }
    }
    // Closes its input (it lets its locks go and ends): its exit status, or -1.
    int finish() {
        ::close(toChild_);
        toChild_ = -1;
        int status = 0;
        const pid_t pid = pid_;
        pid_ = -1;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

class QuietHost : public processing::SystemClockHost {
  public:
    void showStatus(int) override {}
    void setTimerEnabled(bool) override {}
};

struct Card {
    long record = 0;  // its record number
    double number = 0;
    long debitLeft = 0;
};

// Two live debit cards (type 1) whose numbers are held once.
bool twoDebitCards(const std::filesystem::path& dir, Card* a, Card* b) {
    std::vector<std::string> faults;
    const std::vector<crash::Row> rows = crash::readRows((dir / "card").string(), &faults);
    std::vector<Card> found;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const crash::Row& row = rows[i];
        const double number = std::strtod(row.fields.at("CARD_NO").c_str(), nullptr);
        int times = 0;
        for (const crash::Row& other : rows)
            times += std::strtod(other.fields.at("CARD_NO").c_str(), nullptr) == number;
        if (!row.deleted && number > 0 && times == 1 && row.fields.at("CARD_TYPE") == "1")
            found.push_back(
                {static_cast<long>(i + 1), number, std::atol(row.fields.at("DEBIT_LEFT").c_str())});
    }
    if (found.size() < 2 || !faults.empty()) return false;
    *a = found[0];
    *b = found[1];
    return true;
}

const crash::Row* cardRow(const std::vector<crash::Row>& rows, const Card& card) {
    return static_cast<std::size_t>(card.record) <= rows.size()
               ? &rows[static_cast<std::size_t>(card.record - 1)]
               : nullptr;
}

// What the refused record and append locks of the card table are handed to (one test at a time).
std::function<void(std::uint64_t offset)> refusedRecordLock;

int runPass(store::Code4& code, const std::filesystem::path& dir, processing::PassReport* report) {
    QuietHost host;
    processing::PollState state;
    state.packDone = true;
    return processing::runPollPass(code, dir.string() + "/", state, host,
                                   processing::processCommand, report);
}

TEST(LockRelease, CardLockIsReleasedBeforeWaitingForAnotherProgramsLock) {
    TempDir dir;
    crash::Scenario scenario;
    ASSERT_TRUE(scenario.prepare(dir.path(), 3, 0));
    Card a, b;
    ASSERT_TRUE(twoDebitCards(dir.path(), &a, &b));
    {
        // The request for A gives it the name "Peer" (crash::peer::enqueue): a keyed field.
        std::vector<std::string> faults;
        const std::vector<crash::Row> rows =
            crash::readRows((dir.path() / "card").string(), &faults);
        ASSERT_TRUE(cardRow(rows, a));
        ASSERT_NE(cardRow(rows, a)->fields.at("LAST_NAME"), "Peer");
    }
    const std::string queue = (dir.path() / "cardquil").string();
    constexpr double kNewCard = 9903;
    ASSERT_TRUE(crash::peer::enqueue(queue, 'A', kNewCard, 9, "R-NEW"));
    ASSERT_TRUE(crash::peer::enqueue(queue, 'A', a.number, 5, "R-A"));
    ASSERT_TRUE(crash::peer::enqueue(queue, 'A', b.number, 7, "R-B"));

    std::uint64_t lockOfB = 0;
    {
        store::Code4 code;
        store::code4init(code);
        store::OpenTable card(store::d4open(code, (dir.path() / "card").string()));
        ASSERT_TRUE(card);
        lockOfB =
            store::lockpos::record(card.get()->schema(), static_cast<std::uint32_t>(b.record));
    }

    OtherProgram other({CQ_FOREIGN_WRITER, dir.path().string(), "--crossed",
                        std::to_string(b.record), std::to_string(a.record)});
    ASSERT_EQ(other.readLine(), "held");

    // Inside our second refused attempt on B: we have waited once and go on waiting.
    int refusalsOfB = 0;
    std::string answerWhileWaiting;
    refusedRecordLock = [&](std::uint64_t offset) {
        if (offset == lockOfB && ++refusalsOfB == 2) answerWhileWaiting = other.say("try");
    };
    bench::onRefusedCardLock([](int, std::uint64_t offset) { refusedRecordLock(offset); });

    store::Code4 code;
    store::code4init(code);
    code.errorBoxShown = false;
    code.lockTries = 4;
    code.lockDelay = 5;  // 50 ms between attempts: the waits stay short
    processing::PassReport report;
    const int first = runPass(code, dir.path(), &report);
    bench::onRefusedCardLock(nullptr);

    ASSERT_GE(refusalsOfB, 2) << "the pass never waited for card B's lock";
    EXPECT_EQ(answerWhileWaiting, "granted")
        << "the other program could not lock card A, the index and the append byte while we "
           "waited for card B's lock: a lock of ours was held across the wait (the two "
           "programs deadlock)";
    EXPECT_EQ(first, processing::StatusLockError);
    EXPECT_EQ(report.applied, 2);

    EXPECT_EQ(other.finish(), 0);
    EXPECT_EQ(runPass(code, dir.path(), &report), processing::StatusProcessing);
    EXPECT_EQ(report.applied, 1);
    EXPECT_FALSE(code.inErrorState());

    std::vector<std::string> faults;
    const std::vector<crash::Row> rows = crash::readRows((dir.path() / "card").string(), &faults);
    EXPECT_TRUE(faults.empty()) << faults.front();
    const crash::Row* rowA = cardRow(rows, a);
    const crash::Row* rowB = cardRow(rows, b);
    ASSERT_TRUE(rowA && rowB);
    EXPECT_EQ(std::atol(rowA->fields.at("DEBIT_LEFT").c_str()), a.debitLeft + 5);
    EXPECT_EQ(std::atol(rowB->fields.at("DEBIT_LEFT").c_str()), b.debitLeft + 7);
    int newCards = 0;
    for (const crash::Row& row : rows) {
        if (!row.deleted && std::strtod(row.fields.at("CARD_NO").c_str(), nullptr) == kNewCard) {
            ++newCards;
            EXPECT_EQ(std::atol(row.fields.at("DEBIT_LEFT").c_str()), 9);
        }
    }
    EXPECT_EQ(newCards, 1);
    if (answerWhileWaiting == "granted") {
        EXPECT_EQ(rowA->fields.at("MISC_1"), "crossed")
            << "the other program's change to A is lost";
    }
    for (const crash::Row& request : crash::readRows(queue, &faults))
        EXPECT_TRUE(request.deleted) << request.fields.at("MISC_4") << " is still queued";
    for (const char* table : {"card", "cardquil"})
        EXPECT_EQ(crash::tableFaults((dir.path() / table).string()), std::vector<std::string>{})
            << table;
}

// An append waits for the append byte holding nothing else, the index lock least of all: the
// other programs' appends take the append byte first and the index after it. Another program
// (foreign_writer --appending) holds the append byte; our pass has a request that changes A's
// name (its group holds the index lock) and then one that adds a new card. Our append is
// refused the byte, and while we wait for it (its second refusal), the other program asks for
// the index lock and waits for it: it must get it, finish and let the byte go, so that our
// append goes on within our attempts. Held across the wait, the index lock would keep both
// programs waiting until our attempts ran out.
TEST(LockRelease, AnAppendWaitsForTheAppendByteWithoutTheIndexLock) {
    TempDir dir;
    crash::Scenario scenario;
    ASSERT_TRUE(scenario.prepare(dir.path(), 3, 0));
    Card a, b;
    ASSERT_TRUE(twoDebitCards(dir.path(), &a, &b));
    const std::string queue = (dir.path() / "cardquil").string();
    constexpr double kNewCard = 9904;
    ASSERT_TRUE(crash::peer::enqueue(queue, 'A', a.number, 5, "R-A"));
    ASSERT_TRUE(crash::peer::enqueue(queue, 'A', kNewCard, 9, "R-NEW"));

    OtherProgram other({CQ_FOREIGN_WRITER, dir.path().string(), "--appending"});
    ASSERT_EQ(other.readLine(), "held");
    int refusals = 0;
    std::string answer;
    refusedRecordLock = [&](std::uint64_t offset) {
        if (offset == bench::kAppendLockOffset && ++refusals == 2) answer = other.say("index");
    };
    bench::onRefusedCardLock([](int, std::uint64_t offset) { refusedRecordLock(offset); });
    store::Code4 code;
    store::code4init(code);
    code.errorBoxShown = false;
    code.lockTries = 4;
    code.lockDelay = 5;  // 50 ms between attempts: the other program needs a millisecond
    processing::PassReport report;
    const int status = runPass(code, dir.path(), &report);
    bench::onRefusedCardLock(nullptr);

    ASSERT_GE(refusals, 2) << "the append never waited for the append byte";
    EXPECT_EQ(answer, "waiting");
    EXPECT_EQ(other.readLine(), "done");
    EXPECT_EQ(other.finish(), 0);
    EXPECT_EQ(status, processing::StatusProcessing);
    EXPECT_EQ(report.applied, 2)
        << "the append ran out of attempts: the other program could not get the index lock "
           "while we waited for the append byte";
    std::vector<std::string> faults;
    int newCards = 0;
    for (const crash::Row& row : crash::readRows((dir.path() / "card").string(), &faults))
        newCards +=
            !row.deleted && std::strtod(row.fields.at("CARD_NO").c_str(), nullptr) == kNewCard;
    EXPECT_EQ(newCards, 1);
    EXPECT_TRUE(faults.empty());
    EXPECT_EQ(crash::tableFaults((dir.path() / "card").string()), std::vector<std::string>{});
}

}  // namespace
