// The operator's command-line tool: shared set-up and the commands it offers.
#pragma once

#include <string>
#include <vector>

#include "store/kit.h"

namespace cardq {

// Exit statuses of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // an error, already explained on standard error

// A context for the tool: kit errors go to standard error, a missing file is an error.
void setUpContext(store::Code4& code);
// Opens a table for reading only its records (its index is not opened). Prints why not.
store::Data4* openForInspection(store::Code4& code, const std::string& table);

int runInfo(const std::string& table);
int runRecords(const std::string& table, bool json, const std::string& tag);
int runCheck(const std::vector<std::string>& tables);
int runReindex(const std::string& table);
int runSeek(const std::string& table, const std::string& tag, const std::string& key);

}  // namespace cardq
