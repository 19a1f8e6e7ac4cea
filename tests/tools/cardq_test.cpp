// cardq end to end, as an operator runs it: a data folder set up, requests queued, the queue
// drained; the files afterwards read by python3-dbfread and every index checked; bad input
// refused with a one-line error and nothing written.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <filesystem>
#include <fstream>

#include <algorithm>
#include <array>
#include <cstdio>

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
CommandRun cardq(const std::string& arguments) {
    CommandRun run;
    const std::string program = std::filesystem::path(CQ_CARDQ).make_preferred().string();
    const std::string command = program + " " + arguments + " 2>&1";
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
CommandRun cardq(const std::string& arguments) {
    CommandRun run;
    const std::string command = std::string(CQ_CARDQ) + " " + arguments + " 2>&1";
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

class Cardq : public ::testing::Test {
  protected:
    void SetUp() override {
        data = dir / "kmdata";
        const CommandRun init = cardq("init " + data + " --cards 6");
        ASSERT_EQ(init.status, 0) << init.output;
    }
    TempDir dir;
    std::string data;
};

TEST_F(Cardq, InitEnqueueDrainEndToEnd) {
    EXPECT_NE(cardq("init " + data).status, 0);  // never overwrites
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
        const CommandRun r = cardq("enqueue " + data + " " + s.arguments);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, s.recno);
    }
    const CommandRun listed = cardq("queue " + data);
    EXPECT_NE(listed.output.find("delete card 1002"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("no   add or change card 2000"), std::string::npos)
        << listed.output;

    const CommandRun drained = cardq("drain " + data);
    EXPECT_EQ(drained.status, 0) << drained.output;

    // What is left: only the request that is not due yet.
    const CommandRun after = cardq("queue " + data + " --json");
    EXPECT_NE(after.output.find("\"card_no\": \"2000\""), std::string::npos) << after.output;
    EXPECT_EQ(after.output.find("\"card_no\": \"1001\""), std::string::npos) << after.output;

    const CommandRun check =
        cardq("check " + data + "/card " + data + "/cardtype " + data + "/cardquil");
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
        const CommandRun r = cardq("enqueue " + data + " " + arguments);
        EXPECT_NE(r.status, 0) << arguments;
        EXPECT_EQ(r.output.find("cardq: "), 0u) << arguments << ": " << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    }
    EXPECT_EQ(testing_support::readFile(data + "/cardquil.dbf"), queue);
    for (const char* arguments : {"records ", "frobnicate"}) EXPECT_NE(cardq(arguments).status, 0);
    // A table that is missing or not a table: one line, saying what and where.
    const std::string notATable = data + "/notes.txt";
    std::ofstream(notATable) << "not a table\n";
    for (const std::string arguments :
         {std::string("info /nonexistent/table"), std::string("check /nonexistent/t"),
          std::string("pack /nonexistent/t"), std::string("queue /nonexistent"),
          std::string("records ") + notATable}) {
        const CommandRun r = cardq(arguments);
        EXPECT_NE(r.status, 0) << arguments;
        EXPECT_EQ(r.output.find("cardq: "), 0u) << arguments << ": " << r.output;
        EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    }
}

TEST_F(Cardq, EveryCommandHasItsOwnHelp) {
    const CommandRun help = cardq("--help");
    for (const char* command : {"init", "enqueue", "queue", "cards", "drain", "serve", "info",
                                "records", "check", "reindex", "seek", "pack"}) {
        EXPECT_NE(help.output.find(command), std::string::npos) << command;
        EXPECT_EQ(cardq(std::string(command) + " --help").status, 0) << command;
    }
}

TEST_F(Cardq, SeekReindexAndPack) {
    CommandRun r = cardq("seek " + data + "/card card_no 1004");
    EXPECT_EQ(r.output, "result 0 (found), record 4\n");
    r = cardq("seek " + data + "/card card_no 1500");
    EXPECT_EQ(r.output, "result 3 (not found, at the end), record 7\n");
    EXPECT_EQ(cardq("reindex " + data + "/card").status, 0);
    ASSERT_EQ(cardq("enqueue " + data + " --command D --card-no 1001").status, 0);
    ASSERT_EQ(cardq("drain " + data).status, 0);
    r = cardq("pack " + data + "/cardquil");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(cardq("check " + data + "/card").status, 0);
}

}  // namespace
