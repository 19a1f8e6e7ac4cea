// The crash harness: a copy of the small fixture set whose queue holds requests with known
// effects, cardq (the build with the fault injector) run on it as a separate process and killed
// or made to fail at a chosen call or moment, and the checks that follow: every table and tag
// valid, every request applied at most once (and after a full drain exactly once), compared with
// a model of the requests written here, and no queue record lost or duplicated by a pack.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace crash {

// cardq_faulty's path.
std::string faultyCardq();

// A fault for the injector in the child (see tests/support/fault_injection.h); at == 0: none.
struct Fault {
    std::string operation = "any";
    std::uint64_t at = 0;
    std::string effect = "kill";  // kill eio enospc short busy
    bool sticky = false;
    std::string powerTrace;  // CQ_POWER_TRACE for the child, when set
};

// Starts a program with these arguments and the fault in its environment; its standard output
// goes to outputFile, its errors are discarded; countsFile, when given, receives the calls it
// made.
pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                   const Fault& fault = {}, const std::string& countsFile = {},
                   const std::string& outputFile = "/dev/null");
// The same with cardq_faulty.
pid_t startCardq(const std::vector<std::string>& args, const Fault& fault = {},
                 const std::string& countsFile = {});
// Waits for the child; the raw wait status.
int waitFor(pid_t pid);
bool killedBySignal(int status);
// Runs cardq_faulty to its end: its wait status.
int runCardq(const std::vector<std::string>& args, const Fault& fault = {},
             const std::string& countsFile = {});
// "kind count" lines written by CQ_FAULT_COUNTS: the count of one kind (or "any").
std::uint64_t readCount(const std::string& countsFile, const std::string& kind);

struct Request {
    char command = 'A';  // A (debit card type 1), I (debit_left), D
    double cardNo = 0;
    int group = 0;
    int addValue = 0;
    std::string lastName;
    std::string id;  // kept in the request's MISC_4, unique
};

// Trimmed field texts of one record, and its deletion mark.
struct Row {
    bool deleted = false;
    std::map<std::string, std::string> fields;
};

// A data folder made here, needing nothing outside the repository: cardq init's three tables,
// the card table with eight tags of every kind (compound keys, a function of fields, a filter,
// descending, unique) and forty cards of the six types, some deleted, one number held twice;
// the queue empty. False when a step fails.
bool makeDataFolder(const std::filesystem::path& dir);

class Scenario {
  public:
    // Makes a data folder in dir (makeDataFolder) and queues `count` requests drawn from the
    // seed: increments, top-ups of existing and new cards, deletions and re-additions.
    bool prepare(const std::filesystem::path& dir, unsigned seed, int count);

    const std::filesystem::path& dir() const { return dir_; }
    std::string table(const std::string& name) const { return (dir_ / name).string(); }
    const std::vector<Request>& requests() const { return requests_; }

    // Marks every `step`-th queue record deleted (for the pack runs) and notes which.
    void deleteEveryNth(int step);

    // After a run that was killed or failed: opens the tables as the next run would (which
    // repairs what was left), undoes a half-applied request, and checks that every table and
    // tag holds, that the requests out of the queue are exactly the first ones, in order and
    // each once, and that the cards are what the model makes of exactly those. Faults found;
    // empty when all holds.
    std::vector<std::string> checkInterrupted();
    // After a full drain: as above, and every request is out of the queue.
    std::vector<std::string> checkComplete();
    // After a pack run (killed or not): tables valid, live queue records exactly the ones
    // expected in order, the deleted ones either all still there or (always, when packed is
    // set) all gone.
    std::vector<std::string> checkPacked(bool packed);
    // Another program's turn between a kill and the restart, run as a separate process
    // (crash_peer): MISC_1 of every live card set, units taken off the balance of every card no
    // request names, the queue packed, and a request of its own queued on such a card. The
    // checks that follow expect its changes kept. Faults of the helper's runs.
    std::vector<std::string> otherProgramActs();
    // The operator's part after a drain that set requests aside (another program changed their
    // card while they were in flight): each is looked up on its card, as an operator would, and
    // settled with cardq resolve --applied or --not-applied. How many were settled, or -1 when
    // one could not be.
    int resolveSetAside();
    // After a pack of ours was cut short and another program packed the queue before our next
    // open: our next pack either settles the journal (then checkPacked(true) holds) or keeps it
    // aside (*keptAside). Kept aside, nothing may be applied from the queue (a drain changes no
    // card) and no live request may be lost (each is in the queue or shown by cardq damaged as
    // one the table no longer holds); then the operator's part: from what cardq damaged shows,
    // the records torn or standing twice are marked deleted and the missing ones queued again
    // (mendQueue), the copy is cleared, and a pack leaves exactly the live requests. Faults.
    std::vector<std::string> settlePackAfterAnotherPack(bool* keptAside);
    // After a reindex run: tables valid and the card records unchanged.
    std::vector<std::string> checkReindexed();

  private:
    std::vector<std::string> check(bool complete);
    std::vector<Row> modelAfter(std::size_t applied) const;

    std::filesystem::path dir_;
    std::vector<Request> requests_;
    std::vector<Row> initialCards_;
    std::vector<bool> deletedInQueue_;  // per request, for the pack runs
    bool peerActed_ = false;
    bool settledByOperator_ = false;  // resolveSetAside settled a request
    std::set<double> peerTaken_;      // cards the other program took units off
    double peerTopUp_ = 0;            // the card of the other program's own request
};

// Another program of the installation, acting on the tables between a kill of ours and our
// restart, with the lock protocol and nothing of our own files: it never looks at our logs.
namespace peer {
// Adds `debitDelta` to the card's DEBIT_LEFT and, unless empty, writes `misc1` to its MISC_1
// (a field no request sets), under the card record's lock. False when the card is missing or
// stays locked.
bool changeCard(const std::string& cardTable, double cardNo, int debitDelta,
                const std::string& misc1);
// Writes `text` to MISC_1 of every live card (a record with a card number), each under its
// record's lock.
bool touchEveryCard(const std::string& cardTable, const std::string& text);
// Removes the queue records marked deleted, under the whole-table lock, as a pack of another
// program does (the queue has no index). False when the lock or a file call fails.
bool packQueue(const std::string& queueTable);
// The operator's mending of a queue that a pack of ours left kept aside, done with another
// program under the whole-table lock: the live records numbered in `remove` (1-based) and every
// live record holding the same bytes as a live record before it (in the harness every request is
// unique) marked deleted, and the records `add` (whole, deletion flag first) appended. How many
// records it changed or added, or -1 when a call fails.
int mendQueue(const std::string& queueTable, const std::vector<std::uint32_t>& remove,
              const std::vector<std::string>& add);
// Appends one request ("I" on debit_left, or "A" of a debit card) under the append lock.
bool enqueue(const std::string& queueTable, char command, double cardNo, int addValue,
             const std::string& id);
}  // namespace peer

// The operator's part after a drain that set requests aside, for requests that add ADD_VALUE
// to their card's DEBIT_LEFT: each is looked up on its card, whose balance must come to
// `target` (by card number) once every request of it is applied, and settled with cardq
// resolve: --applied when the card with the requests still queued, this one left out, comes to
// that, else --not-applied. A drain follows. How many were settled, or -1 when one could not be.
int resolveByCardTotals(const std::filesystem::path& dir, const std::map<double, long>& target);

// Every record of a table, read with a fresh context (which repairs the table first).
std::vector<Row> readRows(const std::string& table, std::vector<std::string>* faults);
// The table's and its tags' faults as the engine checks them, "" when it cannot be opened.
std::vector<std::string> tableFaults(const std::string& table);

}  // namespace crash
