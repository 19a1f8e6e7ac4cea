// bench_prepare: writes a data folder of the standard layout for the report's traced and
// profiled runs of cardq (strace, callgrind, memory), from the benchmarks' own templates.
//
//   bench_prepare DIR CARDS TAGS REQUESTS    TAGS is 1 (card_no) or 8 (the fixtures' tags)
//
// REQUESTS is a count (the benchmarks' mix of letters) or the word "one": a single "C" request
// that tops up an existing debit card, the usual request of a busy installation.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench_support.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_prepare DIR CARDS TAGS(1|8) REQUESTS\n");
        return 2;
    }
    try {
        const std::filesystem::path dir = argv[1];
        const int cards = std::stoi(argv[2]);
        const bench::TagSet tags =
            std::string_view(argv[3]) == "8" ? bench::TagSet::Fixture : bench::TagSet::CardNumber;
        const std::string_view requests = argv[4];
        if (std::filesystem::exists(dir)) {
            std::fprintf(stderr, "bench_prepare: %s exists already\n", dir.c_str());
            return 1;
        }
        bench::copyFolder(bench::templateFolder(cards, tags), dir);
        if (requests == "one") {
            bench::Request topUp;
            topUp.command = 'C';
            topUp.cardNo = bench::cardNumber(7, cards);  // record 7 holds a debit card
            topUp.cardType = 1;
            topUp.group = 3;
            topUp.addValue.assign(1, '5');  // five units
            bench::writeQueue(dir, {topUp});
        } else {
            bench::writeQueue(dir, bench::requestMix(std::stoi(argv[4]), cards, 1));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_prepare: %s\n", e.what());
        return 1;
    }
    return 0;
}
