// cardq damaged's part for a pack journal kept aside (store/kept_journal.h).
#pragma once

#include <filesystem>

namespace cardq {

// The operator's decision on NAME.CQJ.damaged: the table goes on as it stands now (its journal
// emptied, so that its next use rebuilds its tags), and the copy goes. An exit status.
int clearKeptPackJournal(const std::filesystem::path& copy);

}  // namespace cardq
