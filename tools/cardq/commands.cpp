#include "commands.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>

#include "cardq.h"

namespace cardq {

namespace {

constexpr const char* kTableFile = "table file";
constexpr const char* kDataFolder = "data folder";

// info, records, check, reindex, seek: one table, or several, named on the command line.

void infoOptions(CLI::App& c, Arguments& a) {
    c.add_option("TABLE", a.table, "table file, with or without its extension")->required();
    c.add_flag("--json", a.json, "the header and fields as one JSON document");
}

void recordsOptions(CLI::App& c, Arguments& a) {
    c.add_option("TABLE", a.table, "table file, with or without its extension")->required();
    c.add_flag("--json", a.json, "one JSON object per line and record");
    c.add_option("--tag", a.tag, "list the records in the order of this index tag");
}

void checkOptions(CLI::App& c, Arguments& a) {
    c.add_option("TABLE", a.tables, "table files")->required();
    c.add_flag("--json", a.json, "one JSON object per line and table");
}

void reindexOptions(CLI::App& c, Arguments& a) {
    c.add_option("TABLE", a.table, kTableFile)->required();
    c.add_option("--tags-from", a.tagsFrom,
                 "rebuild from nothing, with the tags this index file defines (this "
                 "table's index from a backup or another installation)");
}
int reindex(const Arguments& a) {
    return runHolding(folderOfTable(a.table), "cardq reindex",
                      [&] { return runReindex(a.table, a.tagsFrom); });
}

void seekOptions(CLI::App& c, Arguments& a) {
    c.add_option("TABLE", a.table, kTableFile)->required();
    c.add_option("TAG", a.tag, "tag name")->required();
    c.add_option("KEY", a.key, "the key: text, or a number on a numeric tag")->required();
    c.add_flag("--json", a.json, "the result as one JSON document");
}

// drain, serve, status: the poll cycle over a data folder, and what the folder needs.

void drainOptions(CLI::App& c, Arguments& a) {
    c.add_option("DIR", a.dir, "data folder holding cardquil, card and cardtype")->required();
    c.add_flag("--json", a.json, "one JSON object per line: each request, then each pass");
}

void serveOptions(CLI::App& c, Arguments& a) {
    c.add_option("DIR", a.dir,
                 "data folder holding cardquil, card and cardtype (default: DataPath from "
                 "the registry, as the tray utility reads it)");
    c.add_option("--metrics-file", a.metricsFile,
                 "write metrics in the Prometheus text format to this file after each pass "
                 "that changed something, and at least once a minute");
}

void statusOptions(CLI::App& c, Arguments& a) {
    c.add_option("DIR", a.dir, kDataFolder)->required();
    c.add_flag("--json", a.json, "one JSON object");
    c.add_option("--stall", a.stallMinutes,
                 "minutes after which a due request needs attention (default 10)")
        ->check(CLI::Range(0, 1000000));
}

// init, enqueue, queue, resolve, cards, damaged, pack: setting up and looking after a folder.

void initOptions(CLI::App& c, Arguments& a) {
    c.add_option("DIR", a.dir, "data folder (created when missing)")->required();
    c.add_option("--cards", a.cards, "add this many sample cards")->check(CLI::Range(0, 1000000));
}

void enqueueOptions(CLI::App& c, Arguments& a) {
    c.add_option("DIR", a.dir, kDataFolder)->required();
    c.add_option("--command", a.command, "A or C add/change, D delete, I increment")->required();
    c.add_option("--card-no", a.cardNo, "the card's number")->required();
    c.add_option("--card-type", a.cardType, "card type");
    c.add_option("--group", a.group, "group number");
    c.add_option("--add-value", a.addValue, "value the request adds");
    c.add_option("--start", a.start, "start date CCYYMMDD (the request is due from then)");
    c.add_option("--start-time", a.startTime, "start time HHMM");
    c.add_option("--expiry", a.expiry, "expiry date CCYYMMDD");
    c.add_option("--expiry-time", a.expiryTime, "expiry time HHMM");
    c.add_option("--desc", a.desc, "description (for I: the card field to increase)");
    c.add_option("--set", a.sets, "FIELD=VALUE for any other queue field")->expected(0, -1);
}
int enqueue(const Arguments& a) {
    Request request;
    auto put = [&](const char* field, const std::string& value) {
        if (!value.empty()) request.fields.emplace_back(field, value);
    };
    if (a.command.size() != 1) {
        std::cerr << "cardq: --command takes one letter\n";
        return kExitUsage;
    }
    put("COMMAND", a.command);
    put("CARD_NO", a.cardNo);
    put("CARD_TYPE", a.cardType);
    put("GROUP_NO", a.group);
    put("ADD_VALUE", a.addValue);
    put("STRT_DATE", a.start);
    put("STRT_TIME", a.startTime);
    put("EXP_IRY", a.expiry);
    put("EXP_TIME", a.expiryTime);
    put("DESC", a.desc);
    for (const std::string& set : a.sets) {
        const auto eq = set.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::cerr << "cardq: --set takes FIELD=VALUE, not \"" << set << "\"\n";
            return kExitUsage;
        }
        request.fields.emplace_back(set.substr(0, eq), set.substr(eq + 1));
    }
    return runEnqueue(a.dir, request);
}

void queueOptions(CLI::App& c, Arguments& a) {
    c.add_option("DIR", a.dir, kDataFolder)->required();
    c.add_flag("--json", a.json, "one JSON object per line");
}

void resolveOptions(CLI::App& c, Arguments& a) {
    c.add_option("DIR", a.dir, kDataFolder)->required();
    c.add_option("REQUEST", a.request,
                 "the request's id as cardq queue shows it after SET ASIDE (aside-...), "
                 "which stays the same when the queue is packed; or its record number now")
        ->required();
    CLI::Option* applied = c.add_flag(
        "--applied", a.applied, "the card shows the request: mark it deleted, never apply it");
    CLI::Option* notApplied =
        c.add_flag("--not-applied", a.notApplied, "the card does not show it: hand it over again");
    applied->excludes(notApplied);
}
int resolve(const Arguments& a) {
    if (a.applied == a.notApplied) {
        std::cerr << "cardq: resolve takes --applied or --not-applied\n";
        return kExitUsage;
    }
    return runHolding(a.dir, "cardq resolve",
                      [&] { return runResolve(a.dir, a.request, a.applied); });
}

void cardsOptions(CLI::App& c, Arguments& a) {
    c.add_option("DIR", a.dir, kDataFolder)->required();
    a.cardNumberOption = c.add_option("--card-no", a.cardNumber, "only this card");
    c.add_flag("--json", a.json, "one JSON object per line");
}
int cards(const Arguments& a) {
    const bool oneCard = a.cardNumberOption && *a.cardNumberOption;
    return runCards(a.dir, oneCard ? std::optional<double>(a.cardNumber) : std::nullopt, a.json);
}

void damagedOptions(CLI::App& c, Arguments& a) {
    c.add_option("DIR", a.dir, kDataFolder)->required();
    c.add_option("--clear", a.clear, "the name of the copy to remove, as listed");
}

void packOptions(CLI::App& c, Arguments& a) {
    c.add_option("TABLE", a.table, kTableFile)->required();
}
int pack(const Arguments& a) {
    return runHolding(folderOfTable(a.table), "cardq pack", [&] { return runPack(a.table); });
}

const Command kCommands[] = {
    {"info", "Show a table's header and fields", infoOptions,
     [](const Arguments& a) { return runInfo(a.table, a.json); }},
    {"records", "List every record as stored", recordsOptions,
     [](const Arguments& a) { return runRecords(a.table, a.json, a.tag); }},
    {"check", "Check tables and every tag of their indexes", checkOptions,
     [](const Arguments& a) { return runCheck(a.tables, a.json); }},
    {"reindex", "Rebuild every tag of a table's index", reindexOptions, reindex},
    {"seek", "Seek a key in an index tag", seekOptions,
     [](const Arguments& a) { return runSeek(a.table, a.tag, a.key, a.json); }},
    {"drain", "Apply the due requests of a data folder's queue until none can be applied",
     drainOptions, [](const Arguments& a) { return runDrain(a.dir, a.json); }},
    {"serve", "Run the poll cycle every 2 seconds, headless, until SIGINT or SIGTERM", serveOptions,
     [](const Arguments& a) {
         return runServe(ServeOptions{a.dir, a.metricsFile});
     }},
    {"status", "What a data folder needs looking at: exit 0 healthy, 1 attention, 2 broken",
     statusOptions, [](const Arguments& a) { return runStatus(a.dir, a.json, a.stallMinutes); }},
    {"init", "Create the three tables of a data folder", initOptions,
     [](const Arguments& a) { return runInit(a.dir, a.cards); }},
    {"enqueue", "Queue one request, as the other programs of the installation do", enqueueOptions,
     enqueue},
    {"queue", "List the queue: requests, due or not, applied or not", queueOptions,
     [](const Arguments& a) { return runQueue(a.dir, a.json); }},
    {"resolve",
     "Settle a request set aside after a kill, when another program changed its card before "
     "the run could log whether the change was made: look at the card, then say which",
     resolveOptions, resolve},
    {"cards", "List the cards", cardsOptions, cards},
    {"damaged",
     "Show the copies of the write-unit log, the ledger and the pack journals that recovery "
     "kept aside (*.damaged), decoded; --clear removes one once you have decided",
     damagedOptions, [](const Arguments& a) { return runDamaged(a.dir, a.clear); }},
    {"pack", "Remove the records marked deleted from a table", packOptions, pack},
};

}  // namespace

std::span<const Command> commands() {
    return kCommands;
}

}  // namespace cardq
