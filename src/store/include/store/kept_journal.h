// A pack journal that the repair could not settle (table_journal.h) is kept beside itself for
// the operator as NAME.CQJ.damaged, and the journal stays: the table is not used until the
// operator has looked. This is what cardq damaged reads, and the operator's decision it carries
// out.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace store {

// Whether the file is such a copy (NAME.CQJ.damaged, in any letter case).
bool isKeptPackJournal(const std::filesystem::path& copy);

// What the copy says, line by line: the pack's counts; the live records of the table beside it
// (read, never written) that hold the same bytes as a record the pack moved, where more than one
// does (one of them may be a copy the pack left); the live records holding bytes the pack never
// read as a live record (torn by a power cut, or another program's); and each kept record of the
// slots that no live record holds now, with its bytes as the pack read them (between [ ]).
std::vector<std::string> describeKeptPackJournal(const std::filesystem::path& copy,
                                                 std::span<const char> bytes);

// The operator has looked and the table may go on as it stands: when the journal still holds
// exactly the copy's bytes, it is emptied to a session mark, so that the table's next use cuts
// it after its count and rebuilds its tags from the records (and removes the mark); the copy
// goes. "" when done, else why not.
std::string releaseKeptPackJournal(const std::filesystem::path& copy, std::span<const char> bytes);

}  // namespace store
