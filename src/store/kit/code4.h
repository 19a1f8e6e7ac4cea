// The database context: the settings every table of the process shares, the context status,
// the one field-text buffer, and the kit's error box.
//
// Status: 0 when all is well; 70 after an open that failed silently (the next open resets it);
// a negative error code after a kit error, which is the error state. In the error state every
// open yields no table, d4lock answers -1410, seeks and d4top answer -1, d4skip answers the
// code and field assignments are ignored; closing still works. Nothing ends the error state.
//
// The engine never draws the error box: it hands each error to the handler that the
// application installs, as data (KitReport: code, location, operation, detail lines). The edge
// formats it: the shells show formatErrorBox()'s text in a modal box (setErrorBoxHandler does
// that formatting for them), the command-line tool prints one line on standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// Result codes of the kit operations.
constexpr int r4success = 0;
constexpr int r4bof = 1;      // skip: before the first record
constexpr int r4after = 2;    // seek: not found, on the next greater key
constexpr int r4eof = 3;      // end of the table
constexpr int r4locked = 50;  // another holder keeps the lock
constexpr int r4noTag = 80;
constexpr int r4failedOpen = 70;  // context status after a silent failed open
// This engine's own: a write it will not make because it cannot do it right (a tag whose keys
// are collation weights would change). Nothing is written and the record stays changed, as
// when a lock cannot be had; not a kit error (see Code4::reportRefusal).
constexpr int r4refused = 60;

// Kit error codes.
namespace e4 {
constexpr int lock = -50;
constexpr int open = -60;
constexpr int permission = -61;
constexpr int access = -62;
constexpr int numFiles = -63;
constexpr int fileFind = -64;
constexpr int instance = -69;
constexpr int read = -70;
constexpr int unlock = -110;
constexpr int write = -120;
constexpr int data = -200;
constexpr int fieldName = -210;
constexpr int seek = -250;
constexpr int index = -310;
constexpr int tagName = -330;
constexpr int info = -910;
constexpr int memory = -920;
constexpr int parameter = -930;
constexpr int parameterNull = -935;
constexpr int version = -1095;
constexpr int unacknowledged = -1410;
}  // namespace e4

constexpr int kKitVersion = 6300;
constexpr int kLockTriesForever = -1;
constexpr std::string_view kErrorBoxTitle = "CODEBASE ERROR";

// The text of a code, or "Invalid or Unknown Error Code".
std::string_view errorText(int code);

// What the kit reports to its handler. Valid only during the handler's call.
struct KitReport {
    enum class Kind {
        Error,    // a kit error: the context is in the error state now
        Refusal,  // a write this engine will not make (r4refused); no error state
    };
    Kind kind = Kind::Error;
    int code = 0;      // Error: the kit error code; Refusal: r4refused
    int location = 0;  // Error: the kit's internal location number; Refusal: 0
    std::string_view operation;
    // Error: file, field or tag names and the like; Refusal: index file, tag, collation.
    std::span<const std::string_view> details;
};
// How many of an error's detail lines the box shows: at most three, while the whole text
// stays under 257 characters.
std::size_t detailLinesShown(int code, int location, std::string_view operation,
                             std::span<const std::string_view> details);
// The box's text, every line ended by CR LF. An error: the code and location lines, the code's
// text, the operation and the detail lines shown. A refusal: which tag is kept back and why.
std::string formatErrorBox(const KitReport& report);
std::string formatErrorBox(int code, int location, std::string_view operation,
                           std::initializer_list<std::string_view> details);

class Data4;
class Code4;
class UnitLog;
void setCurrentContext(Code4* code);

using ErrorHandler = std::function<void(const KitReport& report)>;
using ErrorBoxHandler = std::function<void(std::string_view title, std::string_view text)>;

class Code4 {
  public:
    Code4();
    ~Code4();
    Code4(const Code4&) = delete;
    Code4& operator=(const Code4&) = delete;

    // Settings (kit defaults; code4init restores them).
    bool openErrorReport = true;
    int lockTries = kLockTriesForever;  // attempts per lock request; <= 0 tries for ever
    int lockDelay = 100;                // hundredths of a second between two attempts
    bool fieldNameReport = true;
    bool tagNameReport = true;
    bool autoOpen = true;
    bool errorBoxShown = true;

    int errorCode() const { return status_; }
    bool inErrorState() const { return status_ < 0; }
    void setStatus(int status) { status_ = status; }
    bool initialized() const { return initialized_; }

    // Shows the error box (when enabled), enters the error state and returns the code.
    int reportError(int code, int location, std::string_view operation,
                    std::initializer_list<std::string_view> details = {});
    void setErrorHandler(ErrorHandler handler) { errorHandler_ = std::move(handler); }
    // A handler that shows the box as the kit shows it: the title and formatErrorBox()'s text.
    void setErrorBoxHandler(ErrorBoxHandler handler);

    // A fault found in a file and put right on the way (an index entry that was not under the
    // key its record gives): counted, and handed to the handler when one is installed (the
    // command-line tool prints it; the utility keeps no log). No error state follows.
    void reportRepair(std::string_view text) {
        ++repairs_;
        if (repairHandler_) repairHandler_(text);
    }
    std::uint64_t repairsReported() const { return repairs_; }
    void setRepairHandler(std::function<void(std::string_view)> handler) {
        repairHandler_ = std::move(handler);
    }
    // The wait between two lock attempts (the lock delay). Without a hook the thread sleeps.
    // An application whose window must stay painted while the kit waits sets a hook; it is
    // given the delay in milliseconds, must return after about that long, and must not run
    // anything that uses this context meanwhile.
    using LockWaitHook = std::function<void(int milliseconds)>;
    void setLockWaitHook(LockWaitHook hook) { lockWait_ = std::move(hook); }
    void waitBetweenLockAttempts();

    // A write this engine will not make (r4refused): a record whose entry in a tag with a
    // collation would change. Not a kit error: the status stays as it is. The first refusal
    // of each tag of each index file during the context's life is shown in the error box,
    // saying which tag and why; every refusal is counted, so that a caller can learn that a
    // change it made was not written. Returns r4refused.
    int reportRefusal(std::string_view indexFile, std::string_view tag, std::string_view collation,
                      std::string_view operation);
    std::uint64_t refusals() const { return refusals_; }

    // The one buffer that f4str fills; grows to the widest field read.
    std::string& fieldBuffer() { return fieldBuffer_; }

    const std::vector<std::unique_ptr<Data4>>& tables() const { return tables_; }

    // The path d4open maps a table name to (platform::mapTableName with "dbf"), kept per name:
    // the mapping is pure text once the working directory is fixed, and the poll opens the same
    // few names every pass. Valid until the next call.
    const std::filesystem::path& mappedTablePath(std::string_view name);

    // The write unit open on this context, whose log every record write and append enters
    // first (write_unit.h); none outside a unit.
    UnitLog* activeUnit = nullptr;

    // The context most recently set up in this process: where an error that comes with no
    // handle of its own (a field handle that is none) is reported.
    static Code4* current();
    friend void setCurrentContext(Code4* code);

  private:
    friend int code4init(Code4&, int);
    friend int code4initUndo(Code4&);
    friend Data4* d4open(Code4&, std::string_view);
    friend int d4close(Data4*);

    int status_ = 0;
    bool initialized_ = false;
    std::uint64_t refusals_ = 0;
    std::vector<std::string> refusedTagsShown_;  // "file\ntag" of each refusal shown
    ErrorHandler errorHandler_;
    void deliver(const KitReport& report);
    std::function<void(std::string_view)> repairHandler_;
    std::uint64_t repairs_ = 0;
    LockWaitHook lockWait_;
    std::string fieldBuffer_;
    std::vector<std::unique_ptr<Data4>> tables_;

    // Kept between operations so that the idle poll does not touch the heap, none of it read
    // from a file: names and their paths, the buffer d4open reads a header into (its contents
    // are used only within that open), and closed tables, emptied, whose next open of the same
    // file reuses them with the capacity of their vectors.
    struct MappedName {
        std::string name;
        std::filesystem::path path;
    };
    std::vector<MappedName> mappedNames_;
    std::size_t nextReplaced_ = 0;
    std::vector<char> headerBuffer_;
    std::vector<std::unique_ptr<Data4>> closed_;
};

}  // namespace store
