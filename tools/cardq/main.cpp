// cardq: look after the card tables from the command line.
#include <CLI/CLI.hpp>

#include <iostream>

#include "cardq.h"

int main(int argc, char** argv) {
    CLI::App app{"cardq: inspect and look after the card tables"};
    app.require_subcommand(1);

    std::string table;
    bool json = false;

    CLI::App* info = app.add_subcommand("info", "Show a table's header and fields");
    info->add_option("TABLE", table, "table file, with or without its extension")->required();

    CLI::App* records = app.add_subcommand("records", "List every record as stored");
    records->add_option("TABLE", table, "table file, with or without its extension")->required();
    records->add_flag("--json", json, "one JSON object per line and record");
    std::string tag;
    records->add_option("--tag", tag, "list the records in the order of this index tag");

    std::vector<std::string> tables;
    CLI::App* check = app.add_subcommand("check", "Check tables and every tag of their indexes");
    check->add_option("TABLE", tables, "table files")->required();

    CLI::App* reindex = app.add_subcommand("reindex", "Rebuild every tag of a table's index");
    reindex->add_option("TABLE", table, "table file")->required();

    std::string key;
    CLI::App* seek = app.add_subcommand("seek", "Seek a key in an index tag");
    seek->add_option("TABLE", table, "table file")->required();
    seek->add_option("TAG", tag, "tag name")->required();
    seek->add_option("KEY", key, "the key: text, or a number on a numeric tag")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (*info) return cardq::runInfo(table);
    if (*records) return cardq::runRecords(table, json, tag);
    if (*check) return cardq::runCheck(tables);
    if (*reindex) return cardq::runReindex(table);
    if (*seek) return cardq::runSeek(table, tag, key);
    return cardq::kExitFailure;
}
