// Helpers for the request processing tests: a host with a fixed clock that records what the
// pass shows, queue requests written as another program writes them, reading a card back,
// and a second process that holds one byte-range lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/os/file.h"
#include "processing/poll_cycle.h"
#include "store/kit.h"
#include "test_support.h"

namespace processing_testing {

// Julian day numbers of the days the tests run on.
long day(int year, int month, int dayOfMonth);

class FixedHost : public processing::CycleHost {
  public:
    explicit FixedHost(long today, int hour = 12) : today(today), hour(hour) {}
    void showStatus(int status) override { shown.push_back(status); }
    void setTimerEnabled(bool enabled) override { timer.push_back(enabled); }
    long todayDayNumber() override { return today; }
    int localHour() override { return hour; }

    long today;
    int hour;
    std::vector<int> shown;
    std::vector<bool> timer;
};

// Field name -> text (dates as "CCYYMMDD").
using Fields = std::map<std::string, std::string>;

// Appends one request to the queue table `queue` (a file path) as another program would: the
// record under the append lock, then its fields, then the lock released. Numeric texts are
// right-aligned; "_deleted" = "*" writes the record marked deleted.
void appendRequest(const std::filesystem::path& queue, const Fields& fields);

// Appends many requests through one open of the queue table.
void appendRequests(const std::filesystem::path& queue, const std::vector<Fields>& requests);

// The queue table the cycle tests use: no production index, the fields the cycle and a simple
// processor read.
std::filesystem::path makeQueue(const std::filesystem::path& dir);

// The fields of record n of a table, read with a fresh context; "*" under "_deleted" when the
// record is marked deleted, " " otherwise. Texts are trimmed.
Fields readRecord(const std::filesystem::path& table, long recordNumber);
long recordCount(const std::filesystem::path& table);
// Every record of a table in record-number order, as readRecord gives them.
std::vector<Fields> readAllRecords(const std::filesystem::path& table);

// The record number of a card found through the "card_no" tag, or 0.
long findCard(const std::filesystem::path& card, double number);

// Changes fields of the card found by number, under its lock, as another program would.
void changeCard(const std::filesystem::path& card, double number, const Fields& fields);

// Marks every request of the queue deleted and packs it.
void emptyQueue(const std::filesystem::path& queue);

// A second process that holds one lock on a file until destroyed. On Windows, where a lock
// belongs to the handle that took it, a handle of its own stands for the other program: the
// lock meets this process's handles exactly as another program's would.
class OtherProcessLock {
  public:
    OtherProcessLock(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length);
    ~OtherProcessLock();
    OtherProcessLock(const OtherProcessLock&) = delete;
    OtherProcessLock& operator=(const OtherProcessLock&) = delete;
    bool held() const { return held_; }
    void release();

  private:
#ifdef _WIN32
    platform::File holder_;
    std::uint64_t offset_ = 0;
    std::uint64_t length_ = 0;
#else
    pid_t pid_ = -1;
    int releaseFd_ = -1;
#endif
    bool held_ = false;
};

// Lock position of record n of a table file (opened to read its header).
std::uint64_t recordLockOffset(const std::filesystem::path& table, std::uint32_t recordNumber);

}  // namespace processing_testing
