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

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (*info) return cardq::runInfo(table);
    if (*records) return cardq::runRecords(table, json);
    return cardq::kExitFailure;
}
