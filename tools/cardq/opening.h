// Opening the tables for a command, and saying plainly why one cannot be opened: which file,
// the reason in words (no such folder, no such file, permission refused, not a table, index
// damaged) and what to run next. Every message goes to standard error as one "cardq: " line.
#pragma once

#include <string>

#include "store/kit.h"

namespace cardq {

enum class Access {
    Read,   // for looking only: the files need read access alone, no lock is taken
    Write,  // for changing the table
};

struct CapturedReport;

// Opens a table (with its index unless withIndex is false). On failure explains it and
// returns null.
store::Data4* openTable(store::Code4& code, const std::string& table, Access access,
                        bool withIndex = true);
// The same without a word: on failure *report holds the kit's report, if it made one.
store::Data4* tryOpenTable(store::Code4& code, const std::string& table, Access access,
                           bool withIndex, CapturedReport* report);
// Why a table could not be opened, in words, from the disk and the kit's report of the open.
std::string whyNotOpened(const std::string& table, Access access, const CapturedReport& report);

// Explains why the tables of a data folder cannot be used, one line per table at fault; used
// after a pass that ended "Error Opening File...". False when every table opens.
bool explainDataFolder(const std::string& dataFolder, Access access);

// What to run to rebuild a table's index, from what its index file still holds.
std::string reindexAdvice(const std::string& table);

// "cardq: " and the line, on standard error.
void complain(const std::string& line);

// Captures the kit's error reports of the context instead of printing them, while it lives.
struct CapturedReport {
    bool taken = false;
    int code = 0;
    std::string line;    // the kit's one-line text
    std::string file;    // the report's first detail, the file it names
    std::string detail;  // the report's other details, joined
};
class ReportCapture {
  public:
    ReportCapture();
    ~ReportCapture();
    ReportCapture(const ReportCapture&) = delete;
    ReportCapture& operator=(const ReportCapture&) = delete;
    const CapturedReport& report() const { return report_; }

  private:
    friend void deliverKitReport(const store::KitReport& report);
    CapturedReport report_;
    ReportCapture* outer_;
};

}  // namespace cardq
