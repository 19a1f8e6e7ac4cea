// The operator's command-line tool: shared set-up and the commands it offers.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "processing/cycle_host.h"
#include "processing/instance_hold.h"
#include "processing/poll_cycle.h"
#include "store/kit.h"

namespace cardq {

// Exit statuses of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // a fault in the tables, or a request that could not be applied
constexpr int kExitUsage = 2;    // the command line was not understood
constexpr int kExitAnotherInstance = 3;  // another instance serves the data folder

// "cardq VERSION (build: TYPE, COMPILER, SYSTEM)" for --version.
std::string versionText();

// A context for the tool: kit errors go to standard error, a missing file is an error.
void setUpContext(store::Code4& code);
// Opens a table for reading only its records (its index is not opened): the file needs read
// access alone, and no lock is taken. Says why not (which file, the reason) on standard error.
store::Data4* openForInspection(store::Code4& code, const std::string& table);

// The data folder as the tables are named under it: the folder text followed directly by the
// base name, so it ends with a separator (either kind; the store maps Windows names).
std::string dataPathOf(std::string folder);
// The folder of a table named on the command line, as given ("kmdata/card": "kmdata").
std::string folderOfTable(const std::string& table);
// "cardq: another instance is serving DIR" on standard error, with the holder's line.
void reportAnotherInstance(const std::string& dir, const processing::ServingInstance& holder);
// Runs `work` while this run holds the data folder `dir` (instance_hold.h); when another
// instance serves it, says so and returns kExitAnotherInstance without running `work`.
int runHolding(const std::string& dir, std::string_view program, const std::function<int()>& work);

// One request for cardq enqueue: field name and value text, as typed.
struct Request {
    std::vector<std::pair<std::string, std::string>> fields;
};

int runInit(const std::string& dir, int cards);
int runEnqueue(const std::string& dir, const Request& request);
int runQueue(const std::string& dir, bool json);
// Settles a request that recovery set aside: counted as applied (marked deleted) or as not
// applied (handed over again).
// `request` is the id cardq queue shows for it (aside-...), which a pack does not change, or its
// queue record's number now.
int runResolve(const std::string& dir, const std::string& request, bool applied);
int runCards(const std::string& dir, std::optional<double> cardNo, bool json);
// The copies of the unit log and the ledger that recovery kept aside (*.damaged), decoded; with
// `clear`, the operator's decision: that copy is removed (a damaged ledger is read up to its
// last whole entry from then on).
int runDamaged(const std::string& dir, const std::string& clear);
int runPack(const std::string& table);
// The copies of ours that recovery kept aside in a folder (the unit log's, the ledger's and the
// tables' pack journals').
std::vector<std::filesystem::path> damagedFiles(const std::string& dir);

int runInfo(const std::string& table, bool json);
int runRecords(const std::string& table, bool json, const std::string& tag);
int runCheck(const std::vector<std::string>& tables, bool json);
// Rebuilds every tag; from nothing when the index does not open but its tags' definitions
// read, or from the definitions of another index file (tagsFrom).
int runReindex(const std::string& table, const std::string& tagsFrom);
int runSeek(const std::string& table, const std::string& tag, const std::string& key, bool json);

// The poll cycle over the tables of a data folder: passes until nothing due can be applied,
// or a pass every 2 seconds until SIGINT or SIGTERM (serve.cpp). Without a folder, serve reads
// DataPath from the registry as the tray utility does.
int runDrain(const std::string& dataFolder, bool json = false);
struct ServeOptions {
    std::string dataFolder;   // empty: DataPath from the registry
    std::string metricsFile;  // empty: none written
};
int runServe(const ServeOptions& options);

// What a data folder needs looking at: exit 0 healthy, 1 attention, 2 broken (status.cpp).
int runStatus(const std::string& dir, bool json, int stallMinutes);

// What drain and serve share (process.cpp).
bool isErrorStatus(int status);
// setUpContext, with a table that cannot be opened a pass status rather than an error.
void setUpProcessingContext(store::Code4& code);
// No window and no timer: the command's own loop decides when the next pass runs.
class ConsoleHost : public processing::SystemClockHost {
  public:
    void showStatus(int) override {}
    void setTimerEnabled(bool) override {}
};

}  // namespace cardq
