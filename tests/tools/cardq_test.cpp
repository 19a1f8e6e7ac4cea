// cardq end to end, as an operator runs it: a data folder set up, requests queued, the queue
// drained; the files afterwards read by python3-dbfread and every index checked; bad input
// refused with a one-line error and nothing written.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <filesystem>
#include <fstream>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cardq/commands.h"
#include "platform/os/clock.h"
#include "processing/queue_ledger.h"
#include "store/index/table_index.h"
#include "store/kit/data4.h"
#include "test_support.h"

using testing_support::TempDir;

namespace {

struct CommandRun {
    int status = -1;
    std::string output;  // standard output and standard error together
};

#ifdef _WIN32
// The command interpreter reads the program's name in the system's own spelling, and the pipe
// in text mode turns the program's line ends back into "\n".
const std::string kProgram = std::filesystem::path(CQ_CARDQ).make_preferred().string();
const char* const kNull = "NUL";
CommandRun runCommand(const std::string& command) {
    CommandRun run;
    if (FILE* pipe = ::_popen(command.c_str(), "r")) {
        std::array<char, 4096> buf;
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
            run.output.append(buf.data(), n);
        run.status = ::_pclose(pipe);
    }
    return run;
}
#else
const std::string kProgram = CQ_CARDQ;
const char* const kNull = "/dev/null";
CommandRun runCommand(const std::string& command) {
    CommandRun run;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buf;
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
            run.output.append(buf.data(), n);
        const int raw = ::pclose(pipe);
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    return run;
}
#endif

// Standard output and standard error together.
CommandRun runCardq(const std::string& arguments) {
    return runCommand(kProgram + " " + arguments + " 2>&1");
}
// Standard error alone; `prefix` runs the tool under another command (another user's rights).
CommandRun cardqStderr(const std::string& arguments, const std::string& prefix = "") {
    return runCommand(prefix + kProgram + " " + arguments + " 2>&1 >" + kNull);
}

// Standard output alone.
CommandRun cardqStdout(const std::string& arguments) {
    return runCommand(kProgram + " " + arguments + " 2>" + kNull);
}

class Cardq : public ::testing::Test {
  protected:
    void SetUp() override {
        data = dir / "kmdata";
        const CommandRun init = runCardq("init " + data + " --cards 6");
        ASSERT_EQ(init.status, 0) << init.output;
    }
    TempDir dir;
    std::string data;
};

TEST_F(Cardq, InitEnqueueDrainEndToEnd) {
    EXPECT_NE(runCardq("init " + data).status, 0);  // never overwrites
    struct Step {
        std::string arguments;
        std::string recno;
    };
    const Step steps[] = {
        {"--command A --card-no 1001 --card-type 1 --add-value 7 --desc Topped", "1\n"},
        {"--command I --card-no 1003 --card-type 3 --add-value 4 --desc debit_left", "2\n"},
        {"--command D --card-no 1002", "3\n"},
        {"--command A --card-no 2000 --card-type 3 --start 20990101", "4\n"},
        {"--command A --card-no 3000 --card-type 2 --set LAST_NAME=Ng --set first_name=Li", "5\n"},
    };
    for (const Step& s : steps) {
        const CommandRun r = runCardq("enqueue " + data + " " + s.arguments);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, s.recno);
    }
    const CommandRun listed = runCardq("queue " + data);
    EXPECT_NE(listed.output.find("delete card 1002"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("no   add or change card 2000"), std::string::npos)
        << listed.output;

    const CommandRun drained = runCardq("drain " + data);
    EXPECT_EQ(drained.status, 0) << drained.output;

    // What is left: only the request that is not due yet.
    const CommandRun after = runCardq("queue " + data + " --json");
    EXPECT_NE(after.output.find("\"card_no\": 2000"), std::string::npos) << after.output;
    EXPECT_EQ(after.output.find("\"card_no\": 1001"), std::string::npos) << after.output;

    const CommandRun check =
        runCardq("check " + data + "/card " + data + "/cardtype " + data + "/cardquil");
    EXPECT_EQ(check.status, 0) << check.output;

    // An independent reader sees the cards as applied.
    if (!testing_support::pythonHas("dbfread")) GTEST_SKIP() << "python3-dbfread is not usable";
    const auto read = testing_support::runPython(R"PY(
import dbfread
cards = {}
for r in dbfread.DBF(')PY" + data + R"PY(/card.dbf').records:
    cards[int(r['CARD_NO'])] = r
print(int(cards[1001]['DEBIT_LEFT']), cards[3000]['LAST_NAME'], cards[3000]['FIRST_NAME'], 1002 in cards)
deleted = [int(r['CARD_NO']) for r in dbfread.DBF(')PY" +
                                                 data + R"PY(/card.dbf').deleted]
print(deleted)
)PY");
    ASSERT_TRUE(read.ok) << read.output;
    EXPECT_EQ(read.output, "17 Ng Li False\n[1002]\n");
}

TEST_F(Cardq, BadInputIsRefusedAndNothingIsWritten) {
    const std::string queue = testing_support::readFile(data + "/cardquil.dbf");
    const char* bad[] = {
        "--command A --card-no 12345678901",         // wider than the field
        "--command A --card-no 12x",                 // not a number
        "--command A --card-no 5 --start 20010230",  // no such date
        "--command A --card-no 5 --group 1.5",       // decimals in an integer field
        "--command AB --card-no 5",                  // one letter only
        "--command A --card-no 5 --set NOSUCH=1",    // no such field
        "--command A --card-no 5 --set LAST_NAME",   // not FIELD=VALUE
        "--command A --card-no 5 --desc 0123456789012345678901234567890",  // 31 characters
    };
    for (const char* arguments : bad) {
        const CommandRun r = runCardq("enqueue " + data + " " + arguments);
        EXPECT_NE(r.status, 0) << arguments;
        EXPECT_EQ(r.output.find("cardq: "), 0u) << arguments << ": " << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    }
    EXPECT_EQ(testing_support::readFile(data + "/cardquil.dbf"), queue);
    for (const char* arguments : {"records ", "frobnicate"})
        EXPECT_NE(runCardq(arguments).status, 0);
    // A table that is missing or not a table: one line, saying what and where.
    const std::string notATable = data + "/notes.txt";
    std::ofstream(notATable) << "not a table\n";
    for (const std::string& arguments :
         {std::string("info /nonexistent/table"), std::string("check /nonexistent/t"),
          std::string("pack /nonexistent/t"), std::string("queue /nonexistent"),
          std::string("records ") + notATable}) {
        const CommandRun r = runCardq(arguments);
        EXPECT_NE(r.status, 0) << arguments;
        EXPECT_EQ(r.output.find("cardq: "), 0u) << arguments << ": " << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    }
}

TEST_F(Cardq, EveryCommandHasItsOwnHelp) {
    const CommandRun help = runCardq("--help");
    ASSERT_FALSE(cardq::commands().empty());
    for (const cardq::Command& command : cardq::commands()) {
        EXPECT_NE(help.output.find(command.name), std::string::npos) << command.name;
        EXPECT_NE(help.output.find(command.help), std::string::npos) << command.name;
        EXPECT_EQ(runCardq(std::string(command.name) + " --help").status, 0) << command.name;
    }
}

TEST_F(Cardq, SeekReindexAndPack) {
    CommandRun r = runCardq("seek " + data + "/card card_no 1004");
    EXPECT_EQ(r.output, "\"1004\" in tag card_no: found, record 4\n");
    r = runCardq("seek " + data + "/card card_no 1003.5");
    EXPECT_EQ(r.output,
              "\"1003.5\" in tag card_no: not found; the next greater key is record 4's\n");
    r = runCardq("seek " + data + "/card card_no 1500");
    EXPECT_EQ(r.output,
              "\"1500\" in tag card_no: not found; no key is greater (the seek ends past the last "
              "entry)\n");
    EXPECT_EQ(runCardq("reindex " + data + "/card").status, 0);
    ASSERT_EQ(runCardq("enqueue " + data + " --command D --card-no 1001").status, 0);
    ASSERT_EQ(runCardq("drain " + data).status, 0);
    r = runCardq("pack " + data + "/cardquil");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(runCardq("check " + data + "/card").status, 0);
}

// Requests applied to a copy of the set another engine kept up to date record by record: cards
// whose expiry it stored as "00000000" get a date or a new name, cards are deleted and added.
// Every entry the changes take out is found where that engine put it (nothing to repair), and
// afterwards every tag holds exactly its records' keys and walks in its stored order.
TEST(CardqOnChurnedTables, RequestsLeaveEveryTagExact) {
    TempDir dir;
    const std::string data = dir / "kmdata";
    std::filesystem::create_directories(data);
    if (!testing_support::copyFixtureSet("churned", data))
        GTEST_SKIP() << "the shared fixtures are not here (" << testing_support::sharedDir() << ")";
    struct Card {
        std::string number, type, group;
    };
    std::vector<Card> undated;  // cards whose expiry holds "00000000"
    {
        testing_support::Context ctx;
        store::OpenTable t(store::d4open(ctx.code, data + "/card"));
        ASSERT_TRUE(t);
        for (int r = store::d4top(t.get()); r == 0 && undated.size() < 7;
             r = store::d4skip(t.get())) {
            if (std::string(store::f4str(store::d4field(t.get(), "exp_iry"))) != "00000000")
                continue;
            auto number = [&](const char* field) {
                return std::to_string(store::f4int(store::d4field(t.get(), field)));
            };
            undated.push_back({number("card_no"), number("card_type"), number("group_no")});
        }
        ASSERT_EQ(undated.size(), 7u);
    }
    std::vector<std::string> requests;
    for (std::size_t i = 0; i < undated.size(); ++i) {
        const Card& c = undated[i];
        const std::string card =
            " --card-no " + c.number + " --card-type " + c.type + " --group " + c.group;
        if (i < 3)
            requests.push_back("--command C" + card + " --expiry 20301231");
        else if (i < 5)
            requests.push_back("--command C" + card + " --set LAST_NAME=Quillon");
        else if (i < 6)
            requests.push_back("--command D --card-no " + c.number);
        else
            requests.push_back("--command C --card-no " + c.number + " --card-type " + c.type +
                               " --group " + std::to_string(std::stoi(c.group) + 1));
    }
    requests.push_back("--command A --card-no 990001 --card-type 3 --group 5 --set LAST_NAME=Ng");
    requests.push_back("--command A --card-no 990002 --card-type 1 --group 2 --expiry 20291130");
    for (const std::string& arguments : requests) {
        const CommandRun r = runCardq("enqueue " + data + " " + arguments);
        ASSERT_EQ(r.status, 0) << arguments << ": " << r.output;
    }
    const CommandRun drained = runCardq("drain " + data);
    // The set's own queue holds requests its card types refuse; every request added here applies.
    for (const Card& c : undated)
        EXPECT_NE(drained.output.find("card " + c.number + ": applied"), std::string::npos)
            << c.number << "\n"
            << drained.output;
    for (const char* number : {"990001", "990002"})
        EXPECT_NE(drained.output.find(std::string("card ") + number + ": applied"),
                  std::string::npos)
            << drained.output;
    EXPECT_EQ(drained.output.find("Error"), std::string::npos) << drained.output;
    EXPECT_EQ(drained.output.find("index repaired"), std::string::npos) << drained.output;
    const CommandRun check = runCardq("check " + data + "/card " + data + "/cardquil");
    EXPECT_EQ(check.status, 0) << check.output;

    testing_support::Context ctx;
    store::OpenTable t(store::d4open(ctx.code, data + "/card"));
    ASSERT_TRUE(t);
    EXPECT_EQ(store::d4check(t.get()), std::vector<std::string>{});
    for (store::Tag4& tag : t.get()->tags()) {
        SCOPED_TRACE(t.get()->index()->tagName(tag.number));
        std::vector<std::uint32_t> stored, walked;
        ASSERT_EQ(t.get()->index()->walk(tag.number, &stored), store::Status::Kind::Ok);
        store::d4tagSelect(t.get(), &tag);
        for (int r = store::d4top(t.get()); r == 0; r = store::d4skip(t.get()))
            walked.push_back(static_cast<std::uint32_t>(store::d4recNo(t.get())));
        EXPECT_EQ(walked, stored);
    }
    // The requests took effect: the dated cards and the new ones are found by their keys.
    store::d4tagSelect(t.get(), store::d4tag(t.get(), "card_no"));
    ASSERT_EQ(store::d4seekDouble(t.get(), std::stod(undated[0].number)), 0);
    EXPECT_EQ(std::string(store::f4str(store::d4field(t.get(), "exp_iry"))), "20301231");
    ASSERT_EQ(store::d4seekDouble(t.get(), 990002), 0);
    EXPECT_EQ(std::string(store::f4str(store::d4field(t.get(), "exp_iry"))), "20291130");
    const CommandRun queue = runCardq("queue " + data + " --json");
    EXPECT_EQ(queue.output.find("\"card_no\": 990001"), std::string::npos) << queue.output;
}

#ifndef _WIN32  // a background process and its signals
// A process started in the background, its output going to a file.
class Background {
  public:
    Background(const std::string& command, const std::string& output) {
        const std::string shell = "exec " + command + " > '" + output + "' 2>&1";
        const char* argv[] = {"/bin/sh", "-c", shell.c_str(), nullptr};
        if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) !=
            0)
            pid_ = -1;
    }
    ~Background() { stop(); }
    bool started() const { return pid_ > 0; }
    // The exit status once it has ended; -1 when it did not end normally.
    int wait() {
        if (pid_ <= 0) return status_;
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        pid_ = -1;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return status_;
    }
    int stop() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        return wait();
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// The concurrency harness: `cardq serve` applies requests to a copy of the churned set while
// another program (foreign_writer, with that set's engine's page policies) appends cards,
// changes keyed fields under record locks and seeks through the index, and while more requests
// are queued. At the end every tag holds exactly its records' keys and walks in its stored
// order, every increment is in each card's units exactly once, and every new card exists once.
TEST(SharedWriterHarness, ServeAndAnotherWriterLeaveEveryTagExact) {
    TempDir dir;
    const std::string data = dir / "kmdata";
    std::filesystem::create_directories(data);
    if (!testing_support::copyFixtureSet("churned", data))
        GTEST_SKIP() << "the shared fixtures are not here (" << testing_support::sharedDir() << ")";
    struct Target {
        std::string number;
        long units = 0;     // DEBIT_LEFT before
        long expected = 0;  // after every increment
    };
    std::vector<Target> targets;  // live cards the increments go to
    std::vector<std::string> others;
    {
        testing_support::Context ctx;
        store::OpenTable t(store::d4open(ctx.code, data + "/card"));
        ASSERT_TRUE(t);
        for (int r = store::d4top(t.get()); r == 0 && others.size() < 8;
             r = store::d4skip(t.get())) {
            if (store::d4deleted(t.get()) || store::d4recNo(t.get()) % 97 != 0) continue;
            const std::string number =
                std::to_string(store::f4int(store::d4field(t.get(), "card_no")));
            if (targets.size() < 6) {
                const long units = store::f4int(store::d4field(t.get(), "debit_left"));
                targets.push_back({number, units, units});
            } else {
                others.push_back(number);
            }
        }
        ASSERT_EQ(targets.size(), 6u);
        ASSERT_EQ(others.size(), 8u);
    }
    auto enqueue = [&](const std::string& arguments) {
        const CommandRun r = runCardq("enqueue " + data + " " + arguments);
        ASSERT_EQ(r.status, 0) << arguments << ": " << r.output;
    };
    auto batch = [&](int round) {
        for (Target& target : targets) {
            const int add = 3 + round;
            enqueue("--command I --card-no " + target.number + " --add-value " +
                    std::to_string(add) + " --desc debit_left");
            target.expected += add;
        }
        enqueue("--command C --card-no " + others[static_cast<std::size_t>(round)] +
                " --card-type 3 --group 9 --expiry 2031010" + std::to_string(round + 1));
        enqueue("--command D --card-no " + others[static_cast<std::size_t>(round + 4)]);
        enqueue("--command A --card-no 97000" + std::to_string(round) +
                " --card-type 3 --group 4 --set LAST_NAME=Harness");
    };
    batch(0);
    Background serve(std::string(CQ_CARDQ) + " serve " + data, dir / "serve.txt");
    Background writer(std::string(CQ_FOREIGN_WRITER) + " " + data + " 7 700", dir / "writer.txt");
    ASSERT_TRUE(serve.started() && writer.started());
    for (int round = 1; round < 4; ++round) {  // queued while both run, for later passes
        platform::sleepMilliseconds(900);
        batch(round);
    }
    EXPECT_EQ(writer.wait(), 0) << testing_support::readFile(dir / "writer.txt");

    // Until every increment is in (a pass every 2 s), then one more pass: nothing applies twice.
    auto unitsNow = [&](std::vector<long>* units) {
        testing_support::Context ctx;
        store::OpenTable t(store::d4open(ctx.code, data + "/card"));
        if (!t) return false;
        store::d4tagSelect(t.get(), store::d4tag(t.get(), "card_no"));
        units->clear();
        for (const Target& target : targets) {
            if (store::d4seekDouble(t.get(), std::stod(target.number)) != 0) return false;
            units->push_back(store::f4int(store::d4field(t.get(), "debit_left")));
        }
        return true;
    };
    std::vector<long> expected, units;
    for (const Target& target : targets) expected.push_back(target.expected);
    for (int waited = 0; waited < 300 && !(unitsNow(&units) && units == expected); ++waited)
        platform::sleepMilliseconds(100);
    platform::sleepMilliseconds(2500);
    EXPECT_EQ(serve.stop(), 0);
    ASSERT_TRUE(unitsNow(&units));
    EXPECT_EQ(units, expected) << testing_support::readFile(dir / "serve.txt");

    testing_support::Context ctx;
    store::OpenTable t(store::d4open(ctx.code, data + "/card"));
    ASSERT_TRUE(t);
    EXPECT_EQ(store::d4check(t.get()), std::vector<std::string>{});
    for (store::Tag4& tag : t.get()->tags()) {
        SCOPED_TRACE(t.get()->index()->tagName(tag.number));
        std::vector<std::uint32_t> stored, walked;
        ASSERT_EQ(t.get()->index()->walk(tag.number, &stored), store::Status::Kind::Ok);
        store::d4tagSelect(t.get(), &tag);
        for (int r = store::d4top(t.get()); r == 0; r = store::d4skip(t.get()))
            walked.push_back(static_cast<std::uint32_t>(store::d4recNo(t.get())));
        EXPECT_EQ(walked, stored);
    }
    // Each new card once.
    std::map<std::string, int> added;
    store::d4tagSelect(t.get(), nullptr);
    for (int r = store::d4top(t.get()); r == 0; r = store::d4skip(t.get())) {
        const std::string number = std::to_string(store::f4int(store::d4field(t.get(), "card_no")));
        if (number.rfind("97000", 0) == 0) ++added[number];
    }
    EXPECT_EQ(added, (std::map<std::string, int>{
                         {"970000", 1}, {"970001", 1}, {"970002", 1}, {"970003", 1}}));
    std::printf("writer: %sserve:\n%s", testing_support::readFile(dir / "writer.txt").c_str(),
                testing_support::readFile(dir / "serve.txt").c_str());
}
#endif

// A tag with a collation (its keys are collation weights this engine cannot compute): check
// names it as kept by other programs only, and reindex refuses to touch it.
TEST(CardqCollated, CheckNamesTheTagAndReindexChangesNothing) {
    TempDir dir;
    if (!testing_support::copyFixtureSet("small", dir.path())) GTEST_SKIP() << "no shared fixtures";
    std::string cdx = testing_support::readFile(dir.path() / "card.cdx");
    const std::size_t pool = cdx.find("Upper( LAST_NAME + FIRST_NAME )");
    ASSERT_NE(pool, std::string::npos);
    cdx.replace(pool - 512 + 494, 7, "GENERAL");  // the tag header's collation name
    std::ofstream(dir.path() / "card.cdx", std::ios::binary | std::ios::trunc) << cdx;

    const CommandRun check = runCardq("check " + (dir / "card"));
    EXPECT_NE(check.output.find("tag NAME has the collation GENERAL: kept by other programs only"),
              std::string::npos)
        << check.output;
    const CommandRun reindex = runCardq("reindex " + (dir / "card"));
    EXPECT_NE(reindex.status, 0);
    EXPECT_NE(reindex.output.find("kept by other programs only"), std::string::npos)
        << reindex.output;
    EXPECT_EQ(testing_support::readFile(dir.path() / "card.cdx"), cdx);
}

// A table marked with a code page this engine has no case table for (866): the tag that calls
// Upper() is listed as kept by other programs only, the others are checked as usual, and a
// reindex changes nothing.
TEST(CardqCodePage, CheckNamesATagThatMapsCaseByAnUnknownCodePage) {
    TempDir dir;
    if (!testing_support::copyFixtureSet("small", dir.path())) GTEST_SKIP() << "no shared fixtures";
    testing_support::setCodePageMark(dir.path() / "card.dbf", 0x65);  // 866
    const std::string cdx = testing_support::readFile(dir.path() / "card.cdx");
    const CommandRun check = runCardq("check " + (dir / "card"));
    EXPECT_NE(check.output.find("tag NAME maps letter case by code page mark 0x65, which this "
                                "program has no table for: kept by other programs only"),
              std::string::npos)
        << check.output;
    EXPECT_EQ(check.output.find("tag CARD_NO maps"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("tag CARD_NO ok"), std::string::npos) << check.output;
    const CommandRun reindex = runCardq("reindex " + (dir / "card"));
    EXPECT_NE(reindex.status, 0);
    EXPECT_NE(reindex.output.find("kept by other programs only"), std::string::npos)
        << reindex.output;
    EXPECT_EQ(testing_support::readFile(dir.path() / "card.cdx"), cdx);
}

// Requests written as another program might write them, card numbers that are no numbers
// included (cardq enqueue refuses those).
void appendRawRequests(const std::string& queue,
                       const std::vector<std::map<std::string, std::string>>& requests) {
    testing_support::Context writer;
    store::OpenTable q(store::d4open(writer.code, queue));
    ASSERT_TRUE(q) << queue;
    for (const auto& fields : requests) {
        ASSERT_EQ(store::d4appendBlank(q.get()), 0);
        for (const auto& [name, text] : fields) {
            store::Field4* field = store::d4field(q.get(), name);
            ASSERT_NE(field, nullptr) << name;
            std::string stored = text;
            if (field->info->type == 'N' && stored.size() < field->info->length)
                stored.insert(0, field->info->length - stored.size(), ' ');
            store::f4assign(field, stored);
        }
        store::d4unlock(q.get());
    }
}

// Each error names the file and the plain reason on standard error, with its exit status:
// 1 a fault in the tables, 2 a command line not understood.
TEST_F(Cardq, EveryErrorNamesTheFileAndTheReason) {
    const std::string notATable = data + "/notes.txt";
    std::ofstream(notATable) << "not a table\n";
    std::ofstream(dir / "plainfile") << "x";
    const std::string missing = dir / "nowhere";
    const struct {
        std::string arguments;
        std::string fragment;
        int status;
    } cases[] = {
        {"check " + missing + "/card", missing + ": no such folder", 1},
        {"queue " + missing, missing + ": no such folder", 1},
        {"drain " + missing, missing + ": no such folder", 1},
        {"damaged " + missing, missing + ": no such folder", 1},
        {"check " + data, data + ": a folder, not a table; name a table in it", 1},
        {"info " + data + "/nosuch", "nosuch.dbf: no such file", 1},
        {"records " + notATable, "notes.txt: not a table", 1},
        {"init " + (dir / "plainfile") + "/sub", "plainfile/sub: the folder cannot be made", 1},
        {"reindex " + data + "/card --tags-from " + missing + ".cdx", "nowhere.cdx: no such file",
         1},
        {"seek " + data + "/card nosuch 1", "no tag nosuch (its tags: CARD_NO)", 1},
        {"records " + data + "/card --tag nosuch", "no tag nosuch (its tags: CARD_NO)", 1},
        {"frobnicate", "", 2},
        {"check", "TABLE is required", 2},
        {"init " + data + " --cards x", "--cards", 2},
        {"enqueue " + data + " --command AB --card-no 5", "--command takes one letter", 2},
        {"resolve " + data + " 1", "resolve takes --applied or --not-applied", 2},
        {"resolve " + data + " first --applied", "\"first\" names no set-aside request", 2},
    };
    for (const auto& c : cases) {
        const CommandRun r = cardqStderr(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << ": " << r.output;
        EXPECT_NE(r.output.find(c.fragment), std::string::npos) << c.arguments << ": " << r.output;
        EXPECT_FALSE(r.output.empty()) << c.arguments;
    }
    // A queue file that nobody may write: its requests could not be marked, so none is applied.
    ASSERT_EQ(runCardq("enqueue " + data + " --command A --card-no 1001 --card-type 3").status, 0);
    std::filesystem::permissions(data + "/cardquil.dbf", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::group_read |
                                                             std::filesystem::perms::others_read);
    const CommandRun readOnlyQueue = cardqStderr("drain " + data);
    EXPECT_EQ(readOnlyQueue.status, 1);
    EXPECT_NE(readOnlyQueue.output.find("needs write access to"), std::string::npos)
        << readOnlyQueue.output;
    EXPECT_NE(readOnlyQueue.output.find("cardquil.dbf"), std::string::npos) << readOnlyQueue.output;
    std::filesystem::permissions(data + "/cardquil.dbf", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);

    // The exit statuses are documented where an operator looks.
    const CommandRun help = runCardq("--help");
    for (const char* text :
         {"0 done", "1 a fault in the tables", "2 the command line", "3 another instance"})
        EXPECT_NE(help.output.find(text), std::string::npos) << text;
    const CommandRun version = runCardq("--version");
    EXPECT_EQ(version.status, 0);
#ifdef CQ_TEST_VERSION
    EXPECT_EQ(version.output.rfind("cardq " CQ_TEST_VERSION " (build: ", 0), 0u) << version.output;
#else
    EXPECT_EQ(version.output.rfind("cardq ", 0), 0u) << version.output;
    EXPECT_NE(version.output.find(" (build: "), std::string::npos) << version.output;
#endif
}

// A request that names no card, an unknown command and an "I" naming no field of the card
// table are dealt with and leave the queue, and drain says that nothing was applied and why; a
// request naming no card gets a warning line. A request that says 0 still reaches card 0.
TEST_F(Cardq, DrainSaysWhatEachRequestDid) {
    appendRawRequests(
        data + "/cardquil.dbf",
        {{{"COMMAND", "A"}, {"CARD_NO", "ABCD"}, {"CARD_TYPE", "3"}},
         {{"COMMAND", "A"}, {"CARD_NO", ""}, {"CARD_TYPE", "3"}},
         {{"COMMAND", "X"}, {"CARD_NO", "1001"}},
         {{"COMMAND", "I"}, {"CARD_NO", "1001"}, {"ADD_VALUE", "3"}, {"DESC", "nosuch"}},
         {{"COMMAND", "A"}, {"CARD_NO", "1002"}, {"CARD_TYPE", "1"}, {"ADD_VALUE", "5"}},
         {{"COMMAND", "A"}, {"CARD_NO", "0"}, {"CARD_TYPE", "3"}, {"DESC", "zero"}}});
    const CommandRun listed = runCardq("queue " + data);
    EXPECT_NE(listed.output.find("command 'A' naming no card (leaves the queue unapplied)"),
              std::string::npos)
        << listed.output;
    const CommandRun drained = runCardq("drain " + data);
    EXPECT_EQ(drained.status, 0) << drained.output;
    for (const char* line : {
             "record 1: command \"A\" card ABCD: dealt with, nothing applied (it names no card: "
             "\"card_no\" is \"ABCD\")",
             "record 2: command \"A\" card (blank): dealt with, nothing applied (it names no card: "
             "\"card_no\" is blank)",
             "record 3: command \"X\" card 1001: dealt with, nothing applied (unknown command 'X')",
             "record 4: command \"I\" card 1001: dealt with, nothing applied (the card table has "
             "no field \"nosuch\")",
             "record 5: command \"A\" card 1002: applied",
             "record 6: command \"A\" card 0: applied",
             "cardq: warning: queue record 1 names no card; it left the queue with nothing applied",
             "cardq: warning: queue record 2 names no card",
         })
        EXPECT_NE(drained.output.find(line), std::string::npos) << line << "\n" << drained.output;
    // Nothing but the real card 0 was made, and every request left the queue.
    const CommandRun zero = runCardq("cards " + data + " --card-no 0 --json");
    EXPECT_EQ(std::count(zero.output.begin(), zero.output.end(), '\n'), 1) << zero.output;
    EXPECT_NE(zero.output.find("\"desc\": \"zero\""), std::string::npos) << zero.output;
    const CommandRun left = runCardq("queue " + data + " --json");
    EXPECT_EQ(left.output.find("\"deleted\": false"), std::string::npos) << left.output;
}

// Every --json output is JSON that an independent parser reads: one document, or one object per
// line where the output is a list; numbers as numbers, dates as ISO dates.
TEST_F(Cardq, JsonOutputsParse) {
    if (!testing_support::pythonHas("json")) GTEST_SKIP() << "python3 is not usable";
    ASSERT_EQ(runCardq("enqueue " + data +
                       " --command A --card-no 1004 --card-type 1 --add-value 2 "
                       "--start 20990101")
                  .status,
              0);
    ASSERT_EQ(runCardq("enqueue " + data + " --command D --card-no 1003").status, 0);
    appendRawRequests(data + "/cardquil.dbf", {{{"COMMAND", "A"}, {"CARD_NO", "ABCD"}}});
    const std::string before = cardqStdout("queue " + data + " --json").output;
    const std::string drained = cardqStdout("drain " + data + " --json").output;
    const std::string script = R"PY(
import json, re, sys
def lines(text):
    return [json.loads(line) for line in text.splitlines() if line.strip()]
iso = re.compile(r"^\d{4}-\d{2}-\d{2}$")
queue = lines(sys.argv[1])
assert len(queue) == 3, queue
assert queue[0]["card_no"] == 1004 and queue[0]["due_date"] == "2099-01-01", queue[0]
assert queue[0]["state"] == "not due" and queue[0]["reason"] is None, queue[0]
assert queue[1]["state"] == "due" and queue[1]["due_date"] is None, queue[1]
assert queue[2]["card_no"] is None and "names no card" in queue[2]["reason"], queue[2]
drain = lines(sys.argv[2])
requests = [d for d in drain if "record" in d]
passes = [d for d in drain if "record" not in d]
assert [r["applied"] for r in requests] == [True, False], requests
assert requests[1]["left_queue"] and "names no card" in requests[1]["reason"], requests
assert isinstance(passes[0]["handed_over"], int) and passes[0]["status"], passes
for name in ("check", "seek", "info", "cards"):
    for doc in lines(sys.argv[{"check": 3, "seek": 4, "info": 5, "cards": 6}[name]]):
        if name == "check":
            assert doc["ok"] is True and doc["records"] == 6 and doc["tags"][0]["name"] == "CARD_NO", doc
        if name == "seek":
            assert doc["found"] is True and doc["record"] == 4, doc
        if name == "info":
            assert doc["records"] == 6 and iso.match(doc["last_update"]), doc
            assert doc["fields"][0] == {"name": "CARD_NO", "type": "N", "length": 10,
                                        "decimals": 0, "offset": 1}, doc["fields"][0]
        if name == "cards":
            assert isinstance(doc["card_no"], (int, float)) and iso.match(doc["strt_date"]), doc
print("ok")
)PY";
    const auto quoted = [](const std::string& text) {
        std::string out = "'";
        for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    const std::string check = cardqStdout("check " + data + "/card --json").output;
    const std::string seek = cardqStdout("seek " + data + "/card card_no 1004 --json").output;
    const std::string info = cardqStdout("info " + data + "/card --json").output;
    const std::string cards = cardqStdout("cards " + data + " --json").output;
    const std::string file = dir / "parse.py";
    testing_support::writeFile(file, script);
    const CommandRun parsed = runCommand(
        "/usr/bin/python3 " + file + " " + quoted(before) + " " + quoted(drained) + " " +
        quoted(check) + " " + quoted(seek) + " " + quoted(info) + " " + quoted(cards) + " 2>&1");
    EXPECT_EQ(parsed.output, "ok\n") << before << drained << check << seek << info << cards;
}

// The index rebuilt from nothing: from another index file's definitions when card.cdx is random
// bytes or gone, from its own tag headers when only its pages are damaged; check says which
// applies. Every tag then holds exactly its records' keys (check walks each tag against them).
TEST_F(Cardq, ReindexRebuildsADestroyedIndexFromNothing) {
    const std::string other = dir / "other";
    ASSERT_EQ(runCardq("init " + other).status, 0);  // the same table of another installation
    const std::string card = data + "/card";
    const std::string cdx = card + ".cdx";
    const std::string sound = testing_support::readFile(cdx);
    std::string randomBytes(5000, '\0');
    for (std::size_t i = 0; i < randomBytes.size(); ++i)
        randomBytes[i] = static_cast<char>((i * 7919u + 13u) % 251u);
    std::string pagesDamaged = sound;
    for (std::size_t i = 2560; i < pagesDamaged.size(); ++i) pagesDamaged[i] = '\x5A';
    const struct {
        const char* name;
        std::optional<std::string> bytes;  // nullopt: card.cdx deleted
        const char* advice;                // what check says to run
        bool needsOther;
    } cases[] = {
        {"random bytes", randomBytes, "--tags-from OTHER.cdx", true},
        {"deleted", std::nullopt, "no such file (the table's index)", true},
        {"pages damaged, headers intact", pagesDamaged, "cardq reindex ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(cdx);
        if (c.bytes) testing_support::writeFile(cdx, *c.bytes);
        const CommandRun check = runCardq("check " + card);
        EXPECT_EQ(check.status, 1);
        EXPECT_NE(check.output.find(c.advice), std::string::npos) << check.output;
        EXPECT_EQ(check.output.find("--tags-from") != std::string::npos, c.needsOther)
            << check.output;
        if (c.needsOther) {
            const CommandRun alone = runCardq("reindex " + card);
            EXPECT_EQ(alone.status, 1) << alone.output;
            EXPECT_NE(alone.output.find("--tags-from"), std::string::npos) << alone.output;
        }
        const CommandRun rebuilt = runCardq(
            "reindex " + card + (c.needsOther ? " --tags-from " + other + "/card.cdx" : ""));
        EXPECT_EQ(rebuilt.status, 0) << rebuilt.output;
        const CommandRun after = runCardq("check " + card);
        EXPECT_EQ(after.status, 0) << after.output;
        EXPECT_NE(after.output.find("tag CARD_NO ok"), std::string::npos) << after.output;
        EXPECT_EQ(runCardq("seek " + card + " card_no 1006").output,
                  "\"1006\" in tag card_no: found, record 6\n");
        EXPECT_FALSE(std::filesystem::exists(data + "/card.cqi"));  // nothing of ours left aside
    }
}

// The shared fixtures' eight tags (and the vfp set's ninth), rebuilt from a copy of their index
// into a destroyed one, walk in exactly the order the independent engine stored.
TEST(CardqReindexOnFixtures, TagsFromACopyWalkAsTheIndependentEngineStoredThem) {
    for (const char* set : {"small", "vfp"}) {
        SCOPED_TRACE(set);
        TempDir dir;
        if (!testing_support::copyFixtureSet(set, dir.path()))
            GTEST_SKIP() << "the shared fixtures are not here (" << testing_support::sharedDir()
                         << ")";
        const std::string card = dir / "card";
        std::filesystem::copy_file(dir / "card.cdx", dir / "backup.cdx");
        testing_support::writeFile(dir / "card.cdx", std::string(4096, '\x33'));
        const CommandRun rebuilt =
            runCardq("reindex " + card + " --tags-from " + (dir / "backup.cdx"));
        ASSERT_EQ(rebuilt.status, 0) << rebuilt.output;
        EXPECT_EQ(runCardq("check " + card).status, 0);
        // tags.txt: "tag NAME" then "recnos ..." lines in tag order.
        std::map<std::string, std::string> expected;
        std::string current;
        std::istringstream listing(testing_support::readFile(dir.path() / "card.tags.txt"));
        for (std::string line; std::getline(listing, line);) {
            if (line.rfind("tag ", 0) == 0) current = line.substr(4);
            if (line.rfind("recnos ", 0) == 0) expected[current] += line.substr(6);
        }
        ASSERT_GE(expected.size(), 8u);
        for (const auto& [tag, recnos] : expected) {
            const CommandRun walked = runCardq("records " + card + " --tag " + tag + " --json");
            std::string order;
            for (std::size_t at = 0;
                 (at = walked.output.find("{\"recno\": ", at)) != std::string::npos;) {
                at += 10;  // past {"recno":
                order += ' ';
                order.append(walked.output, at, walked.output.find(',', at) - at);
            }
            EXPECT_EQ(order, recnos)
                << tag << ": " << walked.status << " " << walked.output.substr(0, 300);
        }
    }
}

// A request set aside is named by the id cardq queue shows for it; a pack that renumbers the
// queue does not change which request the id names, and an equal request queued later is not it.
TEST_F(Cardq, ResolveNamesASetAsideRequestByAnIdThatAPackKeeps) {
    const std::string queue = data + "/cardquil.dbf";
    for (const char* arguments : {"--command A --card-no 1001 --card-type 3 --start 20990101",
                                  "--command A --card-no 1002 --card-type 3 --desc aside",
                                  "--command A --card-no 1002 --card-type 3 --desc aside"})
        ASSERT_EQ(runCardq("enqueue " + data + " " + arguments).status, 0);
    {
        // Recovery's verdict on record 2, as it writes it into the ledger.
        testing_support::Context writer;
        store::OpenTable q(store::d4open(writer.code, queue));
        ASSERT_TRUE(q);
        ASSERT_EQ(store::d4readRecord(q.get(), 2), 0);
        const std::span<const char> bytes = store::d4record(q.get());
        processing::LedgerItem item;
        item.state = processing::LedgerState::SetAside;
        item.recordNumber = 2;
        item.record.assign(bytes.begin(), bytes.end());
        item.reason = "another program changed the card";
        ASSERT_EQ(processing::addToLedger(*q.get(), item), store::Status::Kind::Ok);
        // Record 1 goes, so a pack moves the request set aside to record 1.
        ASSERT_EQ(store::d4lock(q.get(), 1), 0);
        ASSERT_EQ(store::d4readRecord(q.get(), 1), 0);
        store::d4delete(q.get());
        ASSERT_EQ(store::d4unlock(q.get()), 0);
    }
    const auto idIn = [](const std::string& listing) {
        const std::size_t at = listing.find("SET ASIDE aside-");
        return at == std::string::npos ? std::string() : listing.substr(at + 10, 14);
    };
    const std::string before = runCardq("queue " + data).output;
    const std::string id = idIn(before);
    ASSERT_EQ(id.size(), 14u) << before;
    ASSERT_EQ(runCardq("pack " + queue).status, 0);
    const std::string after = runCardq("queue " + data).output;
    EXPECT_EQ(idIn(after), id) << after;
    EXPECT_NE(after.find("     1     yes  add or change card 1002"), std::string::npos) << after;
    const CommandRun json = cardqStdout("queue " + data + " --json");
    EXPECT_NE(json.output.find("\"state\": \"set aside\", \"reason\": \"another program changed "
                               "the card\", \"id\": \"" +
                               id + "\""),
              std::string::npos)
        << json.output;

    EXPECT_EQ(runCardq("resolve " + data + " aside-00000000 --applied").status, 1);
    const CommandRun resolved = runCardq("resolve " + data + " " + id + " --applied");
    EXPECT_EQ(resolved.status, 0) << resolved.output;
    EXPECT_EQ(resolved.output, id + " (record 1): counted as applied and marked deleted\n");
    // The equal request queued after it is still there, and is applied by the next drain.
    const std::string settled = runCardq("queue " + data).output;
    EXPECT_EQ(settled.find("SET ASIDE"), std::string::npos) << settled;
    EXPECT_NE(settled.find("     1 *"), std::string::npos) << settled;
    const CommandRun drained = runCardq("drain " + data);
    EXPECT_EQ(drained.status, 0) << drained.output;
    EXPECT_NE(drained.output.find("record 2: command \"A\" card 1002: applied"), std::string::npos)
        << drained.output;
}

#ifndef _WIN32
// The inspection commands work for a user who may only read the data folder; the commands that
// write say that they need write access, and to what. As root, the commands run as "nobody"
// (setpriv); as another user, the folder and its files are made read-only.
TEST_F(Cardq, InspectionNeedsOnlyReadAccess) {
    ASSERT_EQ(runCardq("enqueue " + data + " --command A --card-no 1001 --card-type 1").status, 0);
    std::string prefix;
    namespace fs = std::filesystem;
    if (::geteuid() == 0) {
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
        prefix = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
        const CommandRun probe = runCommand(prefix + "/bin/sh -c 'test -w " + data + "/card.dbf'");
        if (probe.status == 0) GTEST_SKIP() << "nobody may write the test folder here";
    } else {
        for (const auto& entry : fs::directory_iterator(data))
            fs::permissions(entry.path(),
                            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const std::string card = data + "/card";
    for (const std::string& arguments :
         {"info " + card, "records " + card, "records " + card + " --tag card_no", "cards " + data,
          "cards " + data + " --card-no 1002", "queue " + data, "queue " + data + " --json",
          "check " + card + " " + data + "/cardquil", "seek " + card + " card_no 1003",
          "damaged " + data}) {
        const CommandRun r = cardqStderr(arguments, prefix);
        EXPECT_EQ(r.status, 0) << arguments << ": " << r.output;
        EXPECT_EQ(r.output, "") << arguments;
    }
    fs::create_directories(dir / "empty");
    if (::geteuid() != 0)
        fs::permissions(dir / "empty", fs::perms::owner_read | fs::perms::owner_exec);
    const struct {
        std::string arguments;
        std::string fragment;
    } writers[] = {
        {"enqueue " + data + " --command D --card-no 1001", data + "/cardquil.dbf"},
        {"pack " + card, data + "/card.dbf"},
        {"reindex " + card, data + "/card.dbf"},
        {"drain " + data, data + "/cardquil.dbf"},
        {"resolve " + data + " 1 --applied", data + "/cardquil.dbf"},
        {"init " + (dir / "empty"), dir / "empty"},
    };
    for (const auto& w : writers) {
        const CommandRun r = cardqStderr(w.arguments, prefix);
        EXPECT_EQ(r.status, 1) << w.arguments;
        EXPECT_NE(r.output.find("needs write access to " + w.fragment), std::string::npos)
            << w.arguments << ": " << r.output;
    }
    fs::permissions(dir / "empty", fs::perms::owner_all);
    fs::permissions(data, fs::perms::owner_all);
}
#endif

}  // namespace

namespace {

// The wall clock as ISO-8601 UTC, `secondsAgo` back, as a serving instance publishes it.
std::string isoUtcAgo(int secondsAgo) {
    const std::time_t at = std::time(nullptr) - secondsAgo;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
    return text;
}

void publishServing(const std::string& data, int lastPassAgo, int statusCode) {
    std::ofstream(data + "/cardquil.sts")
        << "host=pc7\npid=4321\nprogram=cardq serve\nstarted=" << isoUtcAgo(3600)
        << "\nlast_pass=" << isoUtcAgo(lastPassAgo) << "\nstatus_code=" << statusCode
        << "\napplied=12\nqueued=1\ndue=1\n";
}

// The queue as it stands after an hour without a change (the time a request was queued by is
// the queue file's last change).
void ageQueue(const std::string& data, std::chrono::minutes age) {
    const std::filesystem::path queue = data + "/cardquil.dbf";
    std::filesystem::last_write_time(queue, std::filesystem::file_time_type::clock::now() - age);
}

// The first request of the queue set aside for an operator, as recovery does when it cannot
// tell whether the request was applied.
void setAsideFirstRequest(const std::string& data) {
    store::Code4 code;
    store::code4init(code);
    store::OpenTable queue(store::d4open(code, data + "/cardquil"));
    ASSERT_TRUE(queue);
    ASSERT_EQ(store::d4top(queue.get()), 0);
    const std::span<const char> record = store::d4record(queue.get());
    processing::LedgerItem item;
    item.state = processing::LedgerState::SetAside;
    item.recordNumber = static_cast<std::uint32_t>(store::d4recNo(queue.get()));
    item.record.assign(record.data(), record.size());
    item.reason = "another program changed the card";
    ASSERT_EQ(processing::addToLedger(*queue.get(), item), store::Status::Kind::Ok);
}

}  // namespace

TEST_F(Cardq, StatusSaysWhatTheFolderNeeds) {
    const auto enqueue = [&](const std::string& arguments) {
        const CommandRun r = runCardq("enqueue " + data + " " + arguments);
        ASSERT_EQ(r.status, 0) << r.output;
    };
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::string options;
        int exitCode;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases = {
        {"empty and no instance",
         [] {},
         "",
         0,
         {"0 request(s): 0 due, 0 not yet due", "no instance publishes",
          "Health          healthy"}},
        {"a request just queued",
         [&] { enqueue("--command I --card-no 1004 --add-value 1"); },
         "",
         0,
         {"1 request(s): 1 due", "Oldest due      record 1 (command \"I\" card 1004)"}},
        {"stalled: due for an hour",
         [&] {
             enqueue("--command A --card-no 2000 --card-type 1 --start 20200101");
             ageQueue(data, std::chrono::minutes(65));
         },
         "",
         1,
         {"due for at least 1 h 5 min", "Health          attention", "more than 10 min"}},
        {"the same under a longer stall threshold",
         [&] {
             enqueue("--command A --card-no 2000 --card-type 1 --start 20200101");
             ageQueue(data, std::chrono::minutes(65));
         },
         "--stall 90",
         0,
         {"due for at least 1 h 5 min", "healthy"}},
        {"only a request not due yet, long queued",
         [&] {
             enqueue("--command A --card-no 2000 --card-type 1 --start 20991231");
             ageQueue(data, std::chrono::minutes(600));
         },
         "",
         0,
         {"0 due, 1 not yet due", "healthy"}},
        {"a request set aside",
         [&] {
             enqueue("--command D --card-no 1002");
             setAsideFirstRequest(data);
         },
         "",
         1,
         {"Set aside       record 1 (command \"D\" card 1002)", "cardq resolve " + data + " 1",
          "1 request(s) set aside"}},
        {"a damaged copy kept aside",
         [&] { std::ofstream(data + "/cardquil.cqu.damaged") << "torn"; },
         "",
         2,
         {"Damaged copy    cardquil.cqu.damaged", "Health          broken"}},
        {"a card table that does not open",
         [&] { std::ofstream(data + "/card.dbf", std::ios::trunc) << "not a table"; },
         "",
         2,
         {"the table card does not open: File is not a Data File", "broken"}},
        {"no queue",
         [&] { std::filesystem::remove(data + "/cardquil.dbf"); },
         "",
         2,
         {"the queue table cardquil does not open", "broken"}},
        {"an instance serving, its last pass fine",
         [&] { publishServing(data, 20, 0); },
         "",
         0,
         {"Serving         cardq serve, pid 4321 on pc7", "Awaiting Cards... (12 applied"}},
        {"an instance serving, its last pass in error",
         [&] { publishServing(data, 20, 3); },
         "",
         1,
         {"Serving         cardq serve", "the last pass ended \"Error Locking File...\""}},
        {"an instance silent for ten minutes",
         [&] { publishServing(data, 600, 0); },
         "",
         0,
         {"none has published a pass for 10 min"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data);
        ASSERT_EQ(runCardq("init " + data + " --cards 6").status, 0);
        c.setUp();
        const CommandRun run = runCardq("status " + data + " " + c.options);
        EXPECT_EQ(run.status, c.exitCode) << run.output;
        for (const std::string& text : c.shown)
            EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;

        // The same in JSON, read by an independent parser.
        const CommandRun json = runCardq("status " + data + " --json " + c.options);
        EXPECT_EQ(json.status, c.exitCode) << json.output;
        if (!testing_support::pythonHas("json")) continue;
        const std::string jsonFile = dir / "status.json";
        std::ofstream(jsonFile, std::ios::binary) << json.output;
        const auto parsed = testing_support::runPython(
            "import json\nstatus = json.load(open('" + jsonFile +
            "'))\n"
            "print(status['health'], status['queue']['due'], len(status['problems']))\n");
        ASSERT_TRUE(parsed.ok) << json.output << parsed.output;
        const char* health[] = {"healthy", "attention", "broken"};
        EXPECT_EQ(parsed.output.substr(0, parsed.output.find(' ')), health[c.exitCode])
            << json.output;
    }
}
