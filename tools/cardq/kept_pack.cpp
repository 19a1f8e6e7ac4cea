#include "kept_pack.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "cardq.h"
#include "store/kept_journal.h"

namespace cardq {

int clearKeptPackJournal(const std::filesystem::path& copy) {
    std::ifstream in(copy, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (const std::string why = store::releaseKeptPackJournal(copy, bytes); !why.empty()) {
        std::fprintf(stderr, "cardq: %s\n", why.c_str());
        return kExitFailure;
    }
    std::printf("%s removed; the table goes on as it stands, its tags rebuilt at its next use\n",
                copy.filename().string().c_str());
    return kExitOk;
}

}  // namespace cardq
