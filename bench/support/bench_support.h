// What the benchmark programs share: data folders of the standard layout built fast, requests
// written straight into the queue table, and exact counters (system calls, bytes moved, heap
// allocations) that do not depend on the timing noise of a shared machine.
//
// Card tables are built once per (cards, tag set) in a template folder and copied for each
// benchmark that changes them. The template root is $CQ_BENCH_DATA when set (bench/report.sh
// keeps it inside its build folder, so later runs reuse the big tables), else a folder under the
// system's temporary directory that is removed at exit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "store/create_table.h"

namespace bench {

enum class TagSet {
    CardNumber,  // the one "card_no" tag of a new installation
    Fixture,     // the eight tags of the shared fixtures' card table
};
const char* tagSetName(TagSet tags);
std::vector<store::TagSpec> cardTags(TagSet tags);

// A folder removed with everything in it when the object goes.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& label);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A data folder (cardquil, card, cardtype) with `cards` cards and an empty queue, built on
// first use and kept for the rest of the run. Never change it: copy it with copyFolder.
const std::filesystem::path& templateFolder(int cards, TagSet tags);
void copyFolder(const std::filesystem::path& from, const std::filesystem::path& to);

// Card numbers of the template's cards are cardNumber(1) ... cardNumber(cards), a permutation
// of 1001 ... 1000 + cards, so that the file order and the key order differ.
long cardNumber(long record, long cards);

// One queued request: the letter, the card number, and the fields it carries.
struct Request {
    char command = 'C';
    long cardNo = 0;
    int cardType = 0;
    int group = 0;
    std::string addValue;  // empty: none
    std::string desc;
    std::string expiry;  // CCYYMMDD or empty
    std::string lastName;
};
// A deterministic mix of letters like the scenario test's (mostly adds, changes and increments
// of existing cards, some deletions, a few new cards and unknown letters), all due today.
std::vector<Request> requestMix(int count, long cards, unsigned seed);
// Replaces the queue table of a data folder by one holding these requests, in bulk; every
// `deletedEvery`-th record (when > 0) is marked deleted.
void writeQueue(const std::filesystem::path& folder, const std::vector<Request>& requests,
                int deletedEvery = 0);

// The kit's table name of a table in a folder ("folder/card").
std::string tableName(const std::filesystem::path& folder, const char* base);

// Counts every system call this thread makes (the raw_syscalls tracepoint through
// perf_event_open). available() is false when the kernel refuses it; count() is then 0.
// since(reading) is the number of calls made after an earlier count().
class SyscallCounter {
  public:
    SyscallCounter();
    ~SyscallCounter();
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;
    bool available() const { return fd_ >= 0; }
    std::uint64_t count() const;
    std::uint64_t since(std::uint64_t earlier) const;

  private:
    int fd_ = -1;
};

// Bytes this process passed to read and write calls (/proc/self/io rchar and wchar).
struct BytesMoved {
    std::uint64_t read = 0;
    std::uint64_t written = 0;
};
BytesMoved bytesMoved();

// Peak resident size of this process in KiB (VmHWM).
long peakResidentKiB();

}  // namespace bench
