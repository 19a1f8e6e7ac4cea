/*
 * Starts a card program as a child process with a chosen fault, then judges the tables it leaves
 * behind. A Scenario builds a data folder and a queue of requests from a seed, and its checks
 * compare what is on disk with a model that replays the requests in memory. prepare has to run
 * first, as it fills the initial cards and the request list the checks read. Letting another
 * program act, or settling requests as the operator, sets flags that change what the main check
 * accepts. The peer functions at the end work on the same tables as a second program would, some
 * through the store layer and some on the raw bytes.
 */
#include "crash_harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "platform/os/clock.h"
#include "platform/os/file.h"
#include "processing/queue_ledger.h"
#include "processing/request_unit.h"
#include "store/create_table.h"
#include "store/kit/data4.h"
#include "store/kit.h"
#include "test_support.h"

// POSIX leaves this declaration to the program; startProgram copies from it to build the child's
// environment.
extern char** environ;

namespace crash {

namespace {

// Cuts spaces only, at both ends, and gives an empty text for a blank field. The fixed-width
// padding has to go before a field can be compared with the model's texts.
std::string trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

// An empty field counts as 0, so the model can add a value to a DEBIT_LEFT it has just blanked.
long toInt(const std::string& text) {
    return text.empty() ? 0 : std::strtol(text.c_str(), nullptr, 10);
}

// Card numbers are held as doubles. This writes them with no point or exponent, so 1010.0 gives
// "1010", the form a trimmed table field has.
std::string numberText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

// A context for the checks: kit errors are collected, not shown.
struct CheckContext {
    // The handler keeps the pointer, so the vector must outlive the context. A null pointer drops
    // the errors.
    explicit CheckContext(std::vector<std::string>* faults) {
        store::code4init(code);
        processing::useRequestRules(code);
        code.openErrorReport = true;
        code.lockTries = 4;
        code.lockDelay = 1;
        code.setErrorBoxHandler([faults](std::string_view, std::string_view text) {
            // Line breaks become spaces, so each error stays one line in the list of faults.
            std::string line(text);
            std::replace(line.begin(), line.end(), '\r', ' ');
            std::replace(line.begin(), line.end(), '\n', ' ');
            if (faults) faults->push_back("kit error: " + line);
        });
    }
    store::Code4 code;
};

// A field the row lacks shows as "?" instead of throwing. Besides reports, check uses this text as
// a sort key, so the fields chosen here also decide the order of added cards there.
std::string describe(const Row& row) {
    std::string text = row.deleted ? "*" : " ";
    for (const char* name :
         {"CARD_NO", "CARD_TYPE", "GROUP_NO", "DEBIT_LEFT", "LAST_NAME", "MISC_4"}) {
        auto it = row.fields.find(name);
        text += std::string(" ") + name + "=" + (it == row.fields.end() ? "?" : it->second);
    }
    return text;
}

}  // namespace

std::string faultyCardq() {
    return CQ_FAULTY_CARDQ;
}

pid_t startCardq(const std::vector<std::string>& args, const Fault& fault,
                 const std::string& countsFile) {
    return startProgram(faultyCardq(), args, fault, countsFile);
}

// Returns the child's pid, or -1 when it cannot be started; the caller has to collect the child
// with waitFor. The program is taken as a path, with no search of PATH.
pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                   const Fault& fault, const std::string& countsFile,
                   const std::string& outputFile) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        // rfind at position 0 is a prefix test. Fault settings in the test's own environment are
        // dropped, so the child sees only those of this call, while CQ_FAULT_TRACE is let through.
        if (entry.rfind("CQ_FAULT_", 0) != 0 || entry.rfind("CQ_FAULT_TRACE=", 0) == 0)
            env.emplace_back(entry);
    }
    // A position of 0 means no fault: none of these variables is set.
    if (fault.at > 0) {
        env.push_back("CQ_FAULT_AT=" + std::to_string(fault.at));
        env.push_back("CQ_FAULT_OP=" + fault.operation);
        env.push_back("CQ_FAULT_KIND=" + fault.effect);
        if (fault.sticky) env.push_back("CQ_FAULT_STICKY=1");
    }
    if (!countsFile.empty()) env.push_back("CQ_FAULT_COUNTS=" + countsFile);
    // Groups of a fixed size and no bound on time (unless the caller's environment says
    // otherwise): a drain of the scenario's requests then commits in several groups, and makes
    // the same calls in every run.
    if (!std::getenv("CQ_GROUP_REQUESTS")) env.push_back("CQ_GROUP_REQUESTS=4");
    if (!std::getenv("CQ_GROUP_MILLISECONDS")) env.push_back("CQ_GROUP_MILLISECONDS=0");
    if (!fault.powerTrace.empty()) env.push_back("CQ_POWER_TRACE=" + fault.powerTrace);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers are taken only when argv and env are complete, since a later push_back could
    // move the strings and leave them dangling. Both lists end with the null pointer posix_spawn
    // expects.
    std::vector<char*> argp, envp;
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to the named file, emptied at each start, so a listing read afterwards
    // holds this run's output alone.
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // A traced child keeps its errors: they are the trace.
    if (std::getenv("CQ_FAULT_TRACE") == nullptr)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn reports failure through its return value and may leave pid undefined then, so
    // pid is set back to -1.
    if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Gives the raw wait status, not the exit code: a normal exit with code 0 gives 0, while an exit
// with code 1 or death by a signal does not. A wait interrupted by a signal is started again.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool killedBySignal(int status) {
    return WIFSIGNALED(status);
}

// Both failures are non-zero: -1 when the program could not be started, else the raw wait status.
// Callers can therefore test against 0 alone.
int runCardq(const std::vector<std::string>& args, const Fault& fault,
             const std::string& countsFile) {
    const pid_t pid = startCardq(args, fault, countsFile);
    return pid < 0 ? -1 : waitFor(pid);
}

// The file holds pairs of a name and a number. The first pair of the wanted name wins; a file that
// cannot be read, or a name not in it, gives 0.
std::uint64_t readCount(const std::string& countsFile, const std::string& kind) {
    std::ifstream in(countsFile);
    std::string name;
    std::uint64_t count = 0;
    while (in >> name >> count) {
        if (name == kind) return count;
    }
    return 0;
}

// Deleted records are returned too, with their mark, because the checks compare marks and report
// differences by row position. A table that cannot be opened gives no rows and adds a fault, so
// callers should look at the faults as well as the rows.
std::vector<Row> readRows(const std::string& table, std::vector<std::string>* faults) {
    std::vector<Row> rows;
    CheckContext context(faults);
    store::Data4* t = store::d4open(context.code, table);
    if (!t) {
        if (faults) faults->push_back(table + ": cannot be opened");
        return rows;
    }
    for (int r = store::d4top(t); r == 0; r = store::d4skip(t, 1)) {
        Row row;
        row.deleted = store::d4deleted(t) != 0;
        for (store::Field4& field : t->fields())
            row.fields[field.info->name] = trim(store::f4str(&field));
        rows.push_back(std::move(row));
    }
    store::d4close(t);
    return rows;
}

// Empty when d4check reports nothing and the kit raised no error; the context's handler writes
// into the same list.
std::vector<std::string> tableFaults(const std::string& table) {
    std::vector<std::string> faults;
    CheckContext context(&faults);
    store::Data4* t = store::d4open(context.code, table);
    if (!t) {
        faults.push_back("cannot be opened");
        return faults;
    }
    for (std::string& f : store::d4check(t)) faults.push_back(std::move(f));
    store::d4close(t);
    return faults;
}

// Lets the program create the folder, then replaces its card table with one of the same fields but
// more tags, and fills it with forty cards. It stops at the first failure and leaves the folder as
// far as it got.
bool makeDataFolder(const std::filesystem::path& dir) {
    // The three tables in the standard layout, as an operator sets a folder up.
    if (runCardq({"init", dir.string(), "--cards", "0"}) != 0) return false;
    std::vector<std::string> faults;
    std::vector<store::FieldInfo> fields;
    {
        // The table and its context both end with this block, ahead of the removal of the table's
        // files below; only the field list is carried out of it.
        CheckContext context(&faults);
        store::OpenTable card(store::d4open(context.code, (dir / "card").string()));
        if (!card) return false;
        fields = store::d4schema(card.get()).fields;
    }
    // The card table again, with tags of every kind the engine keeps: plain and compound keys,
    // a function of fields, a filter, descending, unique.
    std::filesystem::remove(dir / "card.dbf");
    std::filesystem::remove(dir / "card.cdx");
    CheckContext context(&faults);
    // The field list read above goes back in unchanged. The CARD_NO tag has to stay among these,
    // since peer::changeCard seeks cards by it.
    if (store::createTable(context.code, (dir / "card").string(), fields,
                           {{"CARD_NO", "CARD_NO"},
                            {"NAME", "UPPER(LAST_NAME + FIRST_NAME)"},
                            {"EXPIRY", "DTOS(EXP_IRY) + STR(CARD_NO, 10)"},
                            {"TYPE", "CARD_TYPE"},
                            {"LIVE", "CARD_NO", "!DELETED()"},
                            {"GROUPD", "GROUP_NO", "", false, true},
                            {"UNAME", "LAST_NAME", "", true},
                            {"START", "STRT_DATE"}}) != 0)
        return false;
    // Forty cards of the six types, some deleted, one number held twice.
    const char* last[] = {"Davies", "Taylor", "Jones",  "Roberts", "Muller",   "Walker",
                          "Evans",  "Thomas", "Wilson", "O'Neil",  "van Dijk", "Brown"};
    const char* first[] = {"Farid", "Ivo", "Carla", "Jo", "Gus", "Bob", "Dmitri", "Eve", "Hana"};
    const char* city[] = {"Ashford", "Dover", "Crewe", "Bury", "Ely"};
    store::OpenTable card(store::d4open(context.code, (dir / "card").string()));
    if (!card) return false;
    for (int i = 1; i <= 40; ++i) {
        if (store::d4appendBlank(card.get()) != 0) return false;
        store::Data4* t = card.get();
        // Card 1004 first (the tests that change one card take it), number 1010 twice.
        const int number = i == 40 ? 1010 : i == 1 ? 1004 : i == 2 ? 1001 : 1001 + 3 * (i - 1);
        // Month stays within 1 to 12 and day within 1 to 28, so the date exists for every i: i =
        // 12 gives 20240113. Nine bytes hold the eight digits and the ending null.
        char date[9];
        std::snprintf(date, sizeof date, "2024%02d%02d", 1 + i % 12, 1 + i % 28);
        char expiry[9];
        std::snprintf(expiry, sizeof expiry, "%04d%02d%02d", 2025 + i % 3, 1 + (i * 5) % 12,
                      1 + (i * 3) % 28);
        // From i = 3 the numbers rise by 3, so i = 4 gives 1010, which i = 40 repeats. Those with
        // i % 9 == 3 turn negative: i = 3 gives -1007. Keys of both signs thus stand in the index.
        store::f4assignInt(store::d4field(t, "CARD_NO"), i % 9 == 3 ? -number : number);
        store::f4assignInt(store::d4field(t, "CARD_TYPE"), 1 + (i * 5) % 6);
        store::f4assignInt(store::d4field(t, "GROUP_NO"), (i * 7) % 12);
        store::f4assign(store::d4field(t, "STRT_DATE"), date);
        store::f4assignInt(store::d4field(t, "STRT_TIME"), (i * 100) % 2400);
        // Five cards (i = 5, 13, 21, 29 and 37) keep a blank expiry date, so the EXPIRY tag has
        // blank dates to order as well.
        if (i % 8 != 5) store::f4assign(store::d4field(t, "EXP_IRY"), expiry);
        store::f4assignInt(store::d4field(t, "EXP_TIME"), 2359);
        // Spreads the debits over -50 to 399: i = 1 gives 37 - 50 = -13, and i = 40 gives 130 - 50
        // = 80.
        store::f4assignInt(store::d4field(t, "DEBIT_LEFT"), (i * 37) % 450 - 50);
        store::f4assign(store::d4field(t, "DESC"), "Card " + std::to_string(i));
        // 7 and 12 share no factor, so twelve cards in a row take all twelve names before one
        // comes back.
        store::f4assign(store::d4field(t, "LAST_NAME"), last[(i * 7) % 12]);
        store::f4assign(store::d4field(t, "FIRST_NAME"), first[i % 9]);
        store::f4assign(store::d4field(t, "CIT_Y"), city[i % 5]);
        store::f4assign(store::d4field(t, "POST_CODE"), std::to_string(10000 + i * 731));
        // Marks seven cards, the first at i = 2 and the last at i = 38.
        if (i % 6 == 2) store::d4delete(t);
    }
    // The table is let go before the error state is read, so an error raised while closing still
    // makes the result false.
    card.reset();
    return !context.code.inErrorState();
}

// Every choice comes from one generator, drawn in a fixed order, so a seed can be run again to get
// the same scenario. Adding or moving a draw changes the requests after it. True only when no
// fault was collected on the way.
bool Scenario::prepare(const std::filesystem::path& dir, unsigned seed, int count) {
    dir_ = dir;
    if (!makeDataFolder(dir)) return false;
    std::vector<std::string> faults;
    initialCards_ = readRows(table("card"), &faults);

    // Cards whose number is held once, some of them deleted, and new numbers.
    std::map<double, int> seen;
    for (const Row& row : initialCards_)
        ++seen[std::strtod(row.fields.at("CARD_NO").c_str(), nullptr)];
    std::vector<double> numbers;
    for (const auto& [number, times] : seen) {
        // A number held twice, like 1010, is left out: modelAfter looks a card up by its number
        // and takes the first match, so a request for it would be ambiguous.
        if (times == 1) numbers.push_back(number);
    }
    std::mt19937 random(seed);
    std::shuffle(numbers.begin(), numbers.end(), random);
    // The min matters, as resize would otherwise pad a short list with cards numbered 0.
    numbers.resize(std::min<std::size_t>(numbers.size(), 6));
    // Seed 5 gives 9050, 9051 and 9052. The highest possible is 9962 and the lowest 9000, well
    // above the fixture's cards, so an 'A' for one of these adds a new record.
    for (int i = 0; i < 3; ++i) numbers.push_back(9000 + i + 10 * static_cast<int>(seed % 97));

    const char* names[] = {"Abbott", "Baker", "Carter", "Dunn", "Ellis", "Frost"};
    requests_.clear();
    for (int i = 0; i < count; ++i) {
        Request q;
        const int kind = static_cast<int>(random() % 10);
        // Of the ten values, 0 to 3 give 'I', 4 to 7 give 'A', and 8 and 9 give 'D'.
        q.command = kind < 4 ? 'I' : kind < 8 ? 'A' : 'D';
        q.cardNo = numbers[random() % numbers.size()];
        q.group = static_cast<int>(random() % 20);
        // Runs from 1 to 900 and is negated about one time in three. It is never 0, so adding it
        // always moves DEBIT_LEFT and an applied request can be told from one that was not.
        q.addValue = static_cast<int>(random() % 900) + 1;
        if (random() % 3 == 0) q.addValue = -q.addValue;
        q.lastName = names[random() % 6];
        char id[16];
        // The ids R0001, R0002 and so on follow the queue order. The leading letter matters: check
        // takes an id beginning with "P" for the other program's request.
        std::snprintf(id, sizeof id, "R%04d", i + 1);
        q.id = id;
        requests_.push_back(q);
    }
    deletedInQueue_.assign(requests_.size(), false);

    // The fixture's queue is emptied and the requests appended, as another program would.
    CheckContext context(&faults);
    store::Data4* q = store::d4open(context.code, table("cardquil"));
    if (!q) return false;
    // Marking all records and packing leaves an empty table, so the queue's records line up with
    // requests_ by position, which deleteEveryNth relies on.
    for (int r = store::d4top(q); r == 0; r = store::d4skip(q, 1)) store::d4delete(q);
    store::d4pack(q);
    for (const Request& request : requests_) {
        if (store::d4appendBlank(q) != 0) return false;
        store::f4assign(store::d4field(q, "COMMAND"), std::string(1, request.command));
        store::f4assignDouble(store::d4field(q, "CARD_NO"), request.cardNo);
        // What is written here must agree with what modelAfter applies: type 1, the group and the
        // last name for 'A', a value for 'A' and 'I', and nothing beyond the card number for 'D'.
        if (request.command == 'A') {
            store::f4assignInt(store::d4field(q, "CARD_TYPE"), 1);
            store::f4assignInt(store::d4field(q, "GROUP_NO"), request.group);
            store::f4assign(store::d4field(q, "LAST_NAME"), request.lastName);
        }
        if (request.command != 'D')
            store::f4assignInt(store::d4field(q, "ADD_VALUE"), request.addValue);
        if (request.command == 'I') store::f4assign(store::d4field(q, "DESC"), "debit_left");
        store::f4assign(store::d4field(q, "MISC_4"), request.id);
    }
    store::d4close(q);
    return faults.empty();
}

// Record n is taken to be requests_[n], so this belongs after prepare and before a run that
// changes the queue. A step of 3 marks the records at 0, 3 and 6, and a step of 0 is not allowed.
// checkPacked reads the marks noted here.
void Scenario::deleteEveryNth(int step) {
    std::vector<std::string> faults;
    CheckContext context(&faults);
    store::Data4* q = store::d4open(context.code, table("cardquil"));
    if (!q) return;
    int n = 0;
    for (int r = store::d4top(q); r == 0; r = store::d4skip(q, 1), ++n) {
        if (n % step == 0) {
            store::d4delete(q);
            deletedInQueue_[static_cast<std::size_t>(n)] = true;
        }
    }
    store::d4close(q);
}

// The expected card table once the first so many requests are done, replayed on a copy of the
// initial cards. The count must not exceed the number of requests. New cards go at the end in
// request order, which lets check compare the tables row by row.
std::vector<Row> Scenario::modelAfter(std::size_t applied) const {
    std::vector<Row> cards = initialCards_;
    // Finds deleted cards too, as 'A' revives them. The pointer leads into the vector and does not
    // survive a push_back, which is why the 'A' case points card at the new last row.
    auto find = [&](double number) -> Row* {
        for (Row& row : cards) {
            if (std::strtod(row.fields.at("CARD_NO").c_str(), nullptr) == number) return &row;
        }
        return nullptr;
    };
    // Empties the texts but keeps the names: the row comparison in check covers the whole map, so
    // a field name that vanished would count as a difference.
    auto blank = [](Row& row) {
        row.deleted = false;
        for (auto& [name, text] : row.fields) text.clear();
    };
    for (std::size_t i = 0; i < applied; ++i) {
        const Request& q = requests_[i];
        Row* card = find(q.cardNo);
        switch (q.command) {
            case 'A':
                if (!card) {
                    // Copying a real row and blanking it gives the new card the full set of field
                    // names. At least one initial card is needed for this.
                    cards.push_back(initialCards_.front());
                    card = &cards.back();
                    blank(*card);
                } else if (card->deleted) {
                    // A revived card starts empty, so its old debit is not added to.
                    blank(*card);
                }
                // A live card of another type is blanked as well, so its debit restarts at 0:
                // adding 50 to a type 6 card holding -13 gives 50, while a type 1 card holding 80
                // would get 130.
                if (toInt(card->fields["CARD_TYPE"]) != 1) {
                    blank(*card);
                    card->fields["CARD_TYPE"] = "1";
                }
                card->fields["CARD_NO"] = numberText(q.cardNo);
                card->fields["GROUP_NO"] = std::to_string(q.group);
                card->fields["DEBIT_LEFT"] =
                    std::to_string(toInt(card->fields["DEBIT_LEFT"]) + q.addValue);
                card->fields["LAST_NAME"] = q.lastName;
                card->fields["MISC_4"] = q.id;
                break;
            case 'I':
                // With no such card, or a deleted one, the request changes nothing but still
                // counts as applied.
                if (card && !card->deleted)
                    card->fields["DEBIT_LEFT"] =
                        std::to_string(toInt(card->fields["DEBIT_LEFT"]) + q.addValue);
                break;
            case 'D':
                // Only the mark changes; the fields keep their texts and are still compared.
                if (card) card->deleted = true;
                break;
        }
    }
    return cards;
}

// Works out from the queue how many requests were applied, then holds the card table against the
// model after that many. With complete set, every request must be done, including the other
// program's; without it, a run cut short at any point passes if its state matches some prefix of
// the requests.
std::vector<std::string> Scenario::check(bool complete) {
    std::vector<std::string> faults;
    {
        // What the next run does first: a half-applied request is undone.
        CheckContext context(&faults);
        store::Data4* q = store::d4open(context.code, table("cardquil"));
        if (!q) return {"the queue cannot be opened"};
        // This has to come before anything is read: the counting below takes each request as
        // either wholly done or not done at all.
        if (const int r = processing::settleRequests(q); r != 0)
            faults.push_back("a half-applied request cannot be undone: " + std::to_string(r));
        store::d4close(q);
    }
    for (const char* name : {"card", "cardquil", "cardtype"}) {
        for (const std::string& f : tableFaults(table(name)))
            faults.push_back(std::string(name) + ": " + f);
    }

    const std::vector<Row> queue = readRows(table("cardquil"), &faults);
    std::vector<std::string> live, out;
    bool peerRequestLive = false;
    for (const Row& row : queue) {
        // The other program's own request is counted apart from ours.
        if (row.fields.at("MISC_4").rfind("P", 0) == 0) {
            peerRequestLive = peerRequestLive || !row.deleted;
            continue;
        }
        (row.deleted ? out : live).push_back(row.fields.at("MISC_4"));
    }
    if (complete && peerRequestLive) faults.push_back("queue: the other program's request is left");
    // Requests leave the live part of the queue as they are applied, so what is gone has been
    // done: of 12 requests with 5 live, 7 are applied. The min keeps the unsigned subtraction from
    // wrapping when there are too many live records.
    const std::size_t applied = requests_.size() - std::min(live.size(), requests_.size());
    for (std::size_t i = 0; i < live.size(); ++i) {
        // The live ids must be the tail of the list: with 7 of 12 applied, the first live one must
        // be R0008. The size is tested first, which keeps the index within requests_.
        if (live.size() > requests_.size() || live[i] != requests_[applied + i].id) {
            faults.push_back("queue: live requests are not the last " +
                             std::to_string(live.size()) + " in order (at " + std::to_string(i) +
                             ": " + live[i] + ")");
            break;
        }
    }
    std::set<std::string> outSeen;
    for (const std::string& id : out) {
        // Deleted records may already have been packed away, so their absence is no fault. One
        // that is there must belong to the applied prefix and appear once.
        const bool early = std::any_of(requests_.begin(), requests_.begin() + applied,
                                       [&](const Request& q) { return q.id == id; });
        if (!early || !outSeen.insert(id).second)
            faults.push_back("queue: applied request " + id + " is out of place or held twice");
    }
    if (complete && applied != requests_.size())
        faults.push_back("queue: " + std::to_string(requests_.size() - applied) + " requests left");

    std::vector<Row> cards = readRows(table("card"), &faults);
    std::vector<Row> model = modelAfter(applied);
    if (peerActed_) {
        // A card our killed run added and that the other program then changed, its request not
        // done: recovery takes our fields back and keeps the record, marked deleted, with the
        // other program's change in it (the request then adds the card again).
        std::erase_if(cards, [](const Row& row) {
            // Only a deleted record that is blank apart from the other program's text is dropped.
            // Any other deleted record stays and has to match the model.
            if (!row.deleted) return false;
            for (const auto& [name, text] : row.fields) {
                if (!text.empty() && !(name == "MISC_1" && text == "peer")) return false;
            }
            return true;
        });
    }
    if (peerActed_) {
        // The other program's changes, on cards no request names; MISC_1 of a card an "A" or
        // "D" request names depends on whether the request came before or after it: not compared.
        std::set<double> reshaped;
        // Card numbers with an 'A' or 'D' among the requests; an 'I' leaves MISC_1 alone, so its
        // cards are still compared in full.
        for (const Request& q : requests_) {
            if (q.command != 'I') reshaped.insert(q.cardNo);
        }
        for (std::size_t i = 0; i < model.size(); ++i) {
            Row& m = model[i];
            const double number = std::strtod(m.fields["CARD_NO"].c_str(), nullptr);
            // MISC_1 is emptied on both sides, so the row comparison below passes over it for
            // these cards.
            if (reshaped.count(number)) {
                m.fields["MISC_1"].clear();
                if (i < cards.size()) cards[i].fields["MISC_1"].clear();
                continue;
            }
            if (!m.deleted) m.fields["MISC_1"] = "peer";
            if (peerTaken_.count(number)) {
                // The 3 is the amount otherProgramActs passes to "take". The 100 arrives through a
                // queued request, so it is expected only when the queue is done: a debit of 80
                // becomes 77, and 177 for the topped-up card once complete.
                long debit = toInt(m.fields["DEBIT_LEFT"]) - 3;
                if (complete && number == peerTopUp_) debit += 100;
                m.fields["DEBIT_LEFT"] = std::to_string(debit);
            }
        }
    }
    if (settledByOperator_) {
        // A request set aside holds back only the requests of its card: the cards the others
        // add may come before the one it adds once the operator has settled it.
        auto byText = [](const Row& a, const Row& b) { return describe(a) < describe(b); };
        // Only rows past the initial cards are sorted, and in both lists alike. The initial
        // records must still stand in their places.
        for (std::vector<Row>* rows : {&cards, &model}) {
            if (rows->size() > initialCards_.size())
                std::sort(rows->begin() + static_cast<long>(initialCards_.size()), rows->end(),
                          byText);
        }
    }
    if (cards.size() != model.size())
        faults.push_back("card: " + std::to_string(cards.size()) + " records, the model has " +
                         std::to_string(model.size()) + " after " + std::to_string(applied) +
                         " requests");
    // When the counts differ, the shared part is still compared, so the report shows where the
    // tables part as well as that they do.
    for (std::size_t i = 0; i < std::min(cards.size(), model.size()); ++i) {
        if (cards[i].deleted != model[i].deleted || cards[i].fields != model[i].fields) {
            faults.push_back("card record " + std::to_string(i + 1) + " after " +
                             std::to_string(applied) + " requests: " + describe(cards[i]) +
                             " | model:" + describe(model[i]));
        }
    }
    return faults;
}

// Runs the second program as separate processes, one step after another, and notes what it changed
// so that check can allow for it. A failed step is reported and the later ones still run.
std::vector<std::string> Scenario::otherProgramActs() {
    std::vector<std::string> faults;
    std::set<double> named;
    for (const Request& q : requests_) named.insert(q.cardNo);
    std::map<double, int> held;
    for (const Row& row : readRows(table("card"), &faults))
        ++held[std::strtod(row.fields.at("CARD_NO").c_str(), nullptr)];
    std::vector<std::string> take = {"take", table("card"), "3"};
    peerTaken_.clear();
    for (const Row& row : initialCards_) {
        const double number = std::strtod(row.fields.at("CARD_NO").c_str(), nullptr);
        // Takes live cards that no request names and that the table now holds once, so the outcome
        // does not depend on whether the other program or the requests came first.
        if (row.deleted || named.count(number) || held[number] != 1 || number == 0) continue;
        peerTaken_.insert(number);
        take.push_back(numberText(number));
    }
    if (peerTaken_.empty()) return {"no card is free of requests"};
    // The set is ordered, so this is the lowest number, which may be a negative one.
    peerTopUp_ = *peerTaken_.begin();
    const std::vector<std::vector<std::string>> steps = {
        {"touch", table("card"), "peer"},
        take,
        {"pack", table("cardquil")},
        {"enqueue", table("cardquil"), "I", numberText(peerTopUp_), "100", "P001"},
    };
    // Set before the steps run: even if one fails, check goes by the changed rules.
    peerActed_ = true;
    for (const auto& step : steps) {
        const int status = waitFor(startProgram(CQ_PEER, step));
        if (status != 0) faults.push_back("the other program failed at " + step.front());
    }
    return faults;
}

// Settles each request set aside the way an operator would, by looking at the card to see whether
// the request took effect. Returns how many were settled, or -1 when one cannot be found or a
// command fails.
int Scenario::resolveSetAside() {
    std::vector<std::string> faults;
    std::vector<std::pair<long, std::string>> setAside;  // queue record, request id
    {
        // Record numbers and ids are gathered first and the queue let go, before the resolve
        // commands below start as processes of their own.
        CheckContext context(&faults);
        store::OpenTable q(store::d4open(context.code, table("cardquil")));
        if (!q) return -1;
        std::vector<processing::LedgerItem> items;
        if (processing::loadLedger(*q.get(), &items) != 0) return -1;
        for (const processing::LedgerItem& item : items) {
            if (item.state != processing::LedgerState::SetAside) continue;
            // Where the request stands now, by content (the queue may have been packed since).
            for (int r = store::d4top(q.get()); r == 0; r = store::d4skip(q.get(), 1)) {
                // The ledger keeps the request's bytes, and the first queue record with the same
                // content gives its present record number.
                if (processing::sameRequest(
                        item.record,
                        std::string_view(q.get()->record().data(), q.get()->record().size()))) {
                    setAside.emplace_back(store::d4recNo(q.get()),
                                          trim(store::f4str(store::d4field(q.get(), "MISC_4"))));
                    break;
                }
            }
        }
    }
    int settled = 0;
    for (const auto& [recordNumber, id] : setAside) {
        const auto at = std::find_if(requests_.begin(), requests_.end(),
                                     [&](const Request& q) { return q.id == id; });
        if (at == requests_.end()) return -1;
        const auto index = static_cast<std::size_t>(at - requests_.begin());
        // Applied when the card looks as the model has it with this request and not without.
        auto cardOf = [&](const std::vector<Row>& rows) -> std::optional<Row> {
            for (const Row& row : rows) {
                if (std::strtod(row.fields.at("CARD_NO").c_str(), nullptr) == at->cardNo)
                    return row;
            }
            return std::nullopt;
        };
        // Compares only fields the requests set and the deletion mark. MISC_1, which the other
        // program writes, stays out, so its changes do not hide a match.
        auto essence = [](const std::optional<Row>& row) {
            if (!row) return std::string("none");
            std::string text = row->deleted ? "*" : " ";
            for (const char* name : {"CARD_TYPE", "GROUP_NO", "DEBIT_LEFT", "LAST_NAME", "MISC_4"})
                text += row->fields.at(name) + "|";
            return text;
        };
        // Read again for each request, since settling the one before may have changed the card.
        const std::string now = essence(cardOf(readRows(table("card"), &faults)));
        // The requests of one card are applied in their order, so the card shows a prefix of
        // them: the longest whose model it matches tells whether this one is in it.
        std::size_t shown = 0;
        // Only prefixes ending in a request for this card are tried, as the others leave it
        // unchanged. A later match replaces an earlier one, and 0 stays when none fits.
        for (std::size_t k = 1; k <= requests_.size(); ++k) {
            if (requests_[k - 1].cardNo == at->cardNo && now == essence(cardOf(modelAfter(k))))
                shown = k;
        }
        // shown is a count and index starts at 0. If the card's requests stand at 2 and 6 and it
        // matches the model after 3 but not after 7, shown is 3: the request at 2 was applied, the
        // one at 6 was not.
        const bool applied = index < shown;
        const int status = runCardq({"resolve", dir_.string(), std::to_string(recordNumber),
                                     applied ? "--applied" : "--not-applied"});
        if (status != 0) return -1;
        ++settled;
    }
    // Once set, the flag stays, and check then sorts the added cards before comparing them.
    settledByOperator_ = settledByOperator_ || settled > 0;
    return settled;
}

// Decides by sums instead of a model: target holds, for each card number, the debit it must end
// with when the whole queue is done. Returns how many requests were settled, or -1 on failure,
// which includes a card that target does not name.
int resolveByCardTotals(const std::filesystem::path& dir, const std::map<double, long>& target) {
    // One at a time: a request settled changes what the card and the queue say of the next.
    int settled = 0;
    for (;;) {
        long at = 0;
        bool applied = false;
        std::vector<std::string> faults;
        {
            CheckContext context(&faults);
            store::OpenTable q(store::d4open(context.code, (dir / "cardquil").string()));
            if (!q) return -1;
            std::vector<processing::LedgerItem> items;
            if (processing::loadLedger(*q.get(), &items) != 0) return -1;
            const auto item = std::find_if(items.begin(), items.end(), [](const auto& i) {
                return i.state == processing::LedgerState::SetAside;
            });
            if (item == items.end()) break;
            long value = 0, queued = 0;
            double card = 0;
            for (int r = store::d4top(q.get()); r == 0; r = store::d4skip(q.get(), 1)) {
                const std::string_view now(q.get()->record().data(), q.get()->record().size());
                if (at == 0 && processing::sameRequest(item->record, now)) {
                    at = store::d4recNo(q.get());
                    card = store::f4double(store::d4field(q.get(), "CARD_NO"));
                    value = store::f4long(store::d4field(q.get(), "ADD_VALUE"));
                }
            }
            if (at == 0 || !target.count(card)) return -1;
            // Sums the values of all live requests for the card. The one set aside is among them
            // as long as its record is not marked deleted.
            for (int r = store::d4top(q.get()); r == 0; r = store::d4skip(q.get(), 1)) {
                if (!store::d4deleted(q.get()) &&
                    store::f4double(store::d4field(q.get(), "CARD_NO")) == card)
                    queued += store::f4long(store::d4field(q.get(), "ADD_VALUE"));
            }
            long debit = 0;
            for (const Row& row : readRows((dir / "card").string(), &faults)) {
                if (!row.deleted && std::strtod(row.fields.at("CARD_NO").c_str(), nullptr) == card)
                    debit = std::strtol(row.fields.at("DEBIT_LEFT").c_str(), nullptr, 10);
            }
            // An applied request is counted in both debit and queued, so one value has to come
            // off. With a target of 100, a value of 30 and another 20 queued, a debit of 80 gives
            // 80 + 50 - 30 = 100: applied. A debit of 50 gives 70: not applied.
            applied = debit + queued - value == target.at(card);
        }
        // The limit of 1000 ends the loop should a request keep coming back as set aside after
        // being settled.
        if (runCardq({"resolve", dir.string(), std::to_string(at),
                      applied ? "--applied" : "--not-applied"}) != 0 ||
            ++settled > 1000)
            return -1;
    }
    // Settling can leave requests waiting for the card, so a drain follows to bring the debits to
    // their targets.
    if (settled > 0 && runCardq({"drain", dir.string()}) != 0) return -1;
    return settled;
}

// For a run cut short: requests may be left in the queue, provided the cards match those already
// done.
std::vector<std::string> Scenario::checkInterrupted() {
    return check(false);
}
std::vector<std::string> Scenario::checkComplete() {
    return check(true);
}

// For a pack, where no request is applied: the live ones must all be there in their first order.
// With packed set no deleted record may remain; without it, the pack may have happened or not, so
// either none or exactly the marked ones are accepted.
std::vector<std::string> Scenario::checkPacked(bool packed) {
    std::vector<std::string> faults;
    for (const char* name : {"cardquil", "card"}) {
        for (const std::string& f : tableFaults(table(name)))
            faults.push_back(std::string(name) + ": " + f);
    }
    const std::vector<Row> queue = readRows(table("cardquil"), &faults);
    std::vector<std::string> live, dead, expectedLive, expectedDead;
    for (const Row& row : queue) (row.deleted ? dead : live).push_back(row.fields.at("MISC_4"));
    for (std::size_t i = 0; i < requests_.size(); ++i)
        (deletedInQueue_[i] ? expectedDead : expectedLive).push_back(requests_[i].id);
    if (live != expectedLive) faults.push_back("queue: the live requests changed");
    if (!dead.empty() && (packed || dead != expectedDead))
        faults.push_back("queue: " + std::to_string(dead.size()) +
                         " deleted records, expected none or " +
                         std::to_string(expectedDead.size()));
    return faults;
}

// Packs again after an interrupted pack. If no journal was kept aside, the queue must simply be
// packed. If one was, this checks that commands refuse to go on, reads the listing, mends the
// queue as the operator would, clears the copy and packs once more. keptAside tells the caller
// which path was taken and must not be null.
std::vector<std::string> Scenario::settlePackAfterAnotherPack(bool* keptAside) {
    std::vector<std::string> faults;
    *keptAside = false;
    const int packed = runCardq({"pack", table("cardquil")});
    std::filesystem::path copy;
    // Names are compared in lower case, so the letter case the file was created with does not
    // matter.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        std::string name = entry.path().filename().string();
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        if (name == "cardquil.cqj.damaged") copy = entry.path();
    }
    if (copy.empty()) {
        if (packed != 0) faults.push_back("the pack failed, and no journal was kept aside");
        for (const std::string& f : checkPacked(true)) faults.push_back(f);
        return faults;
    }
    *keptAside = true;
    if (packed == 0) faults.push_back("the pack went ahead past a journal kept aside");
    // A drain hands nothing over (its pass meets the kit's error at the queue's first record)
    // and says so, and the journal stays for the operator.
    if (runCardq({"drain", dir_.string()}) == 0)
        faults.push_back("the drain reported success past a journal kept aside");
    // stem takes off ".damaged", so this looks for cardquil.cqj beside its copy: the refused pack
    // must leave the journal in place.
    if (runCardq({"pack", table("cardquil")}) == 0 ||
        !std::filesystem::exists(copy.parent_path() / copy.stem()))
        faults.push_back("the journal kept aside did not stay so");
    for (const std::string& f : checkReindexed()) faults.push_back("while kept aside: " + f);
    // What the operator is shown.
    const std::string listing = (dir_ / "damaged.txt").string();
    if (waitFor(startProgram(faultyCardq(), {"damaged", dir_.string()}, {}, {}, listing)) != 0)
        faults.push_back("cardq damaged failed");
    std::ifstream in(listing);
    std::vector<std::uint32_t> unknown;
    std::vector<std::string> missing;
    bool copiesShown = false, named = false;
    for (std::string line; std::getline(in, line);) {
        named = named || line.find(copy.filename().string()) != std::string::npos;
        copiesShown = copiesShown || line.find("may be its copy") != std::string::npos;
        if (line.find("hold bytes the pack never read as a live record") != std::string::npos) {
            // Each '#' in the line is followed by a record number, and strtoul stops at the first
            // character that is no digit. The numbers go to mendQueue, which counts records from
            // 1.
            for (std::size_t at = line.find('#'); at != std::string::npos;
                 at = line.find('#', at + 1))
                unknown.push_back(
                    static_cast<std::uint32_t>(std::strtoul(line.c_str() + at + 1, nullptr, 10)));
        }
        const std::size_t open = line.find("is no live record now: [");
        if (open != std::string::npos) {
            // The record is everything up to the last ']', so one that holds a bracket itself
            // comes through whole. Its blanks are kept as well, because mendQueue accepts only
            // records of the exact length.
            const std::size_t from = line.find('[', open) + 1;
            missing.push_back(line.substr(from, line.rfind(']') - from));
        }
    }
    if (!named) faults.push_back("cardq damaged does not name " + copy.filename().string());
    // No live request lost: each still in the queue, as stored (read without the repair, which
    // would stop at the journal), or shown as one the table no longer holds.
    {
        std::vector<std::string> found;
        CheckContext context(&found);
        context.code.readOnly = true;
        std::set<std::string> live;
        if (store::Data4* q = store::d4open(context.code, table("cardquil"))) {
            for (int r = store::d4top(q); r == 0; r = store::d4skip(q, 1))
                if (!store::d4deleted(q))
                    live.insert(trim(store::f4str(store::d4field(q, "MISC_4"))));
            store::d4close(q);
        }
        for (std::size_t i = 0; i < requests_.size(); ++i) {
            const std::string& id = requests_[i].id;
            // A request is accounted for when it was deleted before the pack, is still live, or
            // appears inside a record the listing showed. Only the first one lost is reported.
            if (deletedInQueue_[i] || live.count(id) ||
                std::any_of(missing.begin(), missing.end(),
                            [&](const std::string& m) { return m.find(id) != std::string::npos; }))
                continue;
            faults.push_back("while kept aside: request " + id + " lost");
            break;
        }
        for (const std::string& f : found) faults.push_back(f);
    }
    // The operator's part: with another program, the records torn or standing twice marked
    // deleted and the ones shown missing queued again; then the copy cleared and a pack.
    const int mended = peer::mendQueue(table("cardquil"), unknown, missing);
    if (mended < 0) faults.push_back("the operator's program failed");
    // mendQueue also marks repeated records it finds by itself. If 1 record was named, 1 was
    // missing and 3 were mended, a copy stood in the queue and the listing should have said so.
    if (mended > static_cast<int>(unknown.size() + missing.size()) && !copiesShown)
        faults.push_back("cardq damaged does not show the records standing twice");
    if (runCardq({"damaged", dir_.string(), "--clear", copy.filename().string()}) != 0)
        faults.push_back("cardq damaged --clear failed");
    if (runCardq({"pack", table("cardquil")}) != 0)
        faults.push_back("the pack failed after the operator cleared the journal");
    // A request queued again stands at the end: then every live request once, in any order.
    std::vector<std::string> after = checkPacked(true);
    // Only this single fault is looked at again; any other stays as it is. Both lists are then
    // sorted, which forgives the order but not a lost or doubled request.
    if (!missing.empty() && after.size() == 1 &&
        after.front() == "queue: the live requests changed") {
        after.clear();
        std::vector<std::string> found;
        std::vector<std::string> live, expected;
        for (const Row& row : readRows(table("cardquil"), &found))
            if (!row.deleted) live.push_back(row.fields.at("MISC_4"));
        for (std::size_t i = 0; i < requests_.size(); ++i)
            if (!deletedInQueue_[i]) expected.push_back(requests_[i].id);
        std::sort(live.begin(), live.end());
        std::sort(expected.begin(), expected.end());
        if (live != expected || !found.empty()) after.push_back("queue: the live requests changed");
    }
    for (const std::string& f : after) faults.push_back("after the operator: " + f);
    return faults;
}

// Rebuilding the index must leave the data alone: every card has to equal the one read in prepare,
// in the same position. This holds only where no request has been applied yet.
std::vector<std::string> Scenario::checkReindexed() {
    std::vector<std::string> faults;
    for (const std::string& f : tableFaults(table("card"))) faults.push_back("card: " + f);
    const std::vector<Row> cards = readRows(table("card"), &faults);
    if (cards.size() != initialCards_.size()) {
        faults.push_back("card: the record count changed");
    } else {
        for (std::size_t i = 0; i < cards.size(); ++i) {
            if (cards[i].deleted != initialCards_[i].deleted ||
                cards[i].fields != initialCards_[i].fields)
                faults.push_back("card record " + std::to_string(i + 1) + " changed");
        }
    }
    return faults;
}

}  // namespace crash

namespace crash::peer {

namespace {
// A context of the other program: its own handles, so its locks meet ours as another
// process's would.
struct PeerContext {
    // Tries longer for a lock than the checks do, 20 times against 4, and swallows kit errors:
    // callers learn of a failure from the return value.
    PeerContext() {
        store::code4init(code);
        processing::useRequestRules(code);
        code.openErrorReport = false;
        code.lockTries = 20;
        code.lockDelay = 5;
        code.setErrorBoxHandler([](std::string_view, std::string_view) {});
    }
    store::Code4 code;
};

// Reads the lowest byte first whatever the machine's own order, so 05 01 00 00 gives 261. The cast
// to unsigned char keeps a byte of 0x80 or more from spreading its sign over the higher bits.
std::uint32_t le32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
}  // namespace

// Adds to the card's debit as another program would, finding it through the card_no tag. False
// when the card is not found, a lock is not granted or the kit is left in an error state. An empty
// misc1 leaves that field as it was.
bool changeCard(const std::string& cardTable, double cardNo, int debitDelta,
                const std::string& misc1) {
    PeerContext context;
    store::OpenTable card(store::d4open(context.code, cardTable));
    if (!card) return false;
    store::d4tagSelect(card.get(), store::d4tag(card.get(), "card_no"));
    if (store::d4seekDouble(card.get(), cardNo) != 0) return false;
    // The lock comes before the debit is read for the sum and written back; without it the change
    // is given up.
    if (store::d4lock(card.get(), store::d4recNo(card.get())) != 0) return false;
    store::Field4* debit = store::d4field(card.get(), "DEBIT_LEFT");
    store::f4assignInt(debit, store::f4int(debit) + debitDelta);
    if (!misc1.empty()) store::f4assign(store::d4field(card.get(), "MISC_1"), misc1);
    return store::d4unlock(card.get()) == 0 && !context.code.inErrorState();
}

// Asks for each record's lock before writing to it and unlocks once, after the loop. A lock that
// is not granted ends the pass, with the earlier cards already changed.
bool touchEveryCard(const std::string& cardTable, const std::string& text) {
    PeerContext context;
    store::OpenTable card(store::d4open(context.code, cardTable));
    if (!card) return false;
    for (int r = store::d4top(card.get()); r == 0; r = store::d4skip(card.get(), 1)) {
        // A record with no card number is no card (one being appended, not filled in yet).
        if (store::d4deleted(card.get()) ||
            trim(store::f4str(store::d4field(card.get(), "CARD_NO"))).empty())
            continue;
        if (store::d4lock(card.get(), store::d4recNo(card.get())) != 0) return false;
        store::f4assign(store::d4field(card.get(), "MISC_1"), text);
    }
    return store::d4unlock(card.get()) == 0 && !context.code.inErrorState();
}

namespace {
// The table's file, its name given with or without the extension, in any letter case.
std::filesystem::path tableFileOf(const std::string& queueTable) {
    // A path that exists is used as given. Otherwise its folder is searched for a .dbf file whose
    // stem equals the name, both in lower case; with no match the path comes back unchanged.
    std::filesystem::path path = queueTable;
    if (!std::filesystem::exists(path)) {
        const std::filesystem::path wanted = std::filesystem::path(queueTable).filename();
        for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
            std::string stem = entry.path().stem().string(),
                        ext = entry.path().extension().string();
            std::transform(stem.begin(), stem.end(), stem.begin(), ::tolower);
            std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
            std::string want = wanted.string();
            std::transform(want.begin(), want.end(), want.begin(), ::tolower);
            if (stem == want && ext == ".dbf") path = entry.path();
        }
    }
    return path;
}
// The queue's file opened and held under the whole-table lock of the protocol (waited for as any
// program waits), with its header's numbers and its counted records.
struct LockedQueue {
    platform::File file;
    std::uint32_t count = 0;
    std::size_t headerLength = 0, recordLength = 0;
    std::vector<char> records;
    // The lock is held for as long as the struct lives, so reading and rewriting the queue happen
    // under one lock.
    ~LockedQueue() {
        if (file.isOpen()) file.unlock(0x40000000, 0x3FFFFFFF);
    }
};

// False on any failure. On success count, lengths and records agree with the file and stay true
// until q is destroyed, provided other programs respect the lock.
bool lockAndRead(const std::string& queueTable, LockedQueue& q) {
    platform::Error error;
    q.file = platform::File::open(tableFileOf(queueTable), platform::OpenMode::ReadWrite, &error);
    if (!q.file.isOpen()) return false;
    bool locked = false;
    // Waits about four seconds at most: 200 tries, 20 milliseconds apart.
    for (int attempt = 0; attempt < 200 && !locked; ++attempt) {
        locked = q.file.lock(0x40000000, 0x3FFFFFFF) == platform::LockOutcome::Granted;
        if (!locked) platform::sleepMilliseconds(20);
    }
    // Closing here keeps the destructor from unlocking a range that was never granted.
    if (!locked) {
        q.file.close();
        return false;
    }
    // The first twelve bytes of a DBF header are enough: the record count is at 4, the header
    // length at 8 and the record length at 10, all lowest byte first.
    char header[12];
    if (q.file.readAt(0, header) != 12) return false;
    q.count = le32(header + 4);
    q.headerLength =
        static_cast<unsigned char>(header[8]) | (static_cast<unsigned char>(header[9]) << 8);
    q.recordLength =
        static_cast<unsigned char>(header[10]) | (static_cast<unsigned char>(header[11]) << 8);
    q.records.resize(q.count * q.recordLength);
    // A short read fails, so a header that counts more records than the file holds is refused.
    return q.file.readAt(q.headerLength, q.records) == static_cast<std::int64_t>(q.records.size());
}
}  // namespace

// Packs on the raw file: the records not marked '*' are moved together in memory and written back
// over the old ones, under the lock taken by lockAndRead. The record length must not be 0, as the
// kept bytes are divided by it.
bool packQueue(const std::string& queueTable) {
    LockedQueue q;
    if (!lockAndRead(queueTable, q)) return false;
    std::vector<char> kept;
    for (std::uint32_t n = 0; n < q.count; ++n) {
        const char* r = q.records.data() + n * q.recordLength;
        if (r[0] != '*') kept.insert(kept.end(), r, r + q.recordLength);
    }
    const auto keptCount = static_cast<std::uint32_t>(kept.size() / q.recordLength);
    // The byte that ends a DBF file. It is added after the count is worked out, so it is not taken
    // for part of a record.
    kept.push_back('\x1A');
    char countBytes[4];
    for (int i = 0; i < 4; ++i) countBytes[i] = static_cast<char>((keptCount >> (8 * i)) & 0xFF);
    // The three steps stop at the first failure. Truncating comes last, so the old tail goes only
    // once the kept records and the new count are written.
    return q.file.writeAt(q.headerLength, kept) && q.file.writeAt(4, countBytes) &&
           q.file.truncate(q.headerLength + kept.size());
}

// Marks the records named in remove, counted from 1, and every repeat of a record, then appends
// those in add. Returns how many records it marked or added, or -1; changes made before a failure
// stay.
int mendQueue(const std::string& queueTable, const std::vector<std::uint32_t>& remove,
              const std::vector<std::string>& add) {
    LockedQueue q;
    if (!lockAndRead(queueTable, q)) return -1;
    std::set<std::string> seen;
    int mended = 0;
    const char mark = '*';
    for (std::uint32_t n = 0; n < q.count; ++n) {
        const char* r = q.records.data() + n * q.recordLength;
        // Records already deleted are neither counted nor remembered, so a live record equal to a
        // deleted one is kept.
        if (r[0] == '*') continue;
        const bool named = std::find(remove.begin(), remove.end(), n + 1) != remove.end();
        // insert succeeds for the first record with given bytes, which stays; an equal one later
        // is marked. A named record is never entered in seen, so an intact twin of it survives.
        if (!named && seen.insert(std::string(r, q.recordLength)).second) continue;
        if (!q.file.writeAt(q.headerLength + n * q.recordLength, std::span(&mark, 1))) return -1;
        ++mended;
    }
    std::uint32_t count = q.count;
    for (const std::string& record : add) {
        // The bytes go to the file as they are, so a record of another length would shift
        // everything behind it.
        if (record.size() != q.recordLength) return -1;
        // The end mark follows the record, and the next one added overwrites it, so a single mark
        // is left at the end.
        std::string bytes = record + '\x1A';
        char countBytes[4];
        ++count;
        for (int i = 0; i < 4; ++i) countBytes[i] = static_cast<char>((count >> (8 * i)) & 0xFF);
        // With count raised from 5 to 6, the record goes after the five others, at the header
        // length plus 5 record lengths. It is written before the count, so the header does not
        // count a record that is not there yet.
        if (!q.file.writeAt(q.headerLength + (count - 1) * q.recordLength, bytes) ||
            !q.file.writeAt(4, countBytes))
            return -1;
        ++mended;
    }
    return mended;
}

// Appends one request in the form prepare uses. For use with Scenario::check the id has to begin
// with "P", which is how the other program's requests are told from the scenario's own.
bool enqueue(const std::string& queueTable, char command, double cardNo, int addValue,
             const std::string& id) {
    PeerContext context;
    store::OpenTable q(store::d4open(context.code, queueTable));
    if (!q || store::d4appendBlank(q.get()) != 0) return false;
    store::f4assign(store::d4field(q.get(), "COMMAND"), std::string(1, command));
    store::f4assignDouble(store::d4field(q.get(), "CARD_NO"), cardNo);
    store::f4assignInt(store::d4field(q.get(), "ADD_VALUE"), addValue);
    if (command == 'A') {
        store::f4assignInt(store::d4field(q.get(), "CARD_TYPE"), 1);
        store::f4assign(store::d4field(q.get(), "LAST_NAME"), "Peer");
    }
    if (command == 'I') store::f4assign(store::d4field(q.get(), "DESC"), "debit_left");
    store::f4assign(store::d4field(q.get(), "MISC_4"), id);
    return store::d4unlock(q.get()) == 0 && !context.code.inErrorState();
}

}  // namespace crash::peer
