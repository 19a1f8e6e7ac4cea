// The database context: the settings every table of the process shares (from
// store/table_context.h, the context as the layers under the kit see it, which is Code4's
// private base), the context status and the kit's error box, which only the kit reports to,
// and the one field-text buffer.
//
// Status: 0 when all is well; 70 after an open that failed silently (the next open resets it);
// a negative error code after a kit error, which is the error state. In the error state every
// open yields no table, d4lock answers -1410, seeks and d4top answer -1, d4skip answers the
// code and field assignments are ignored; closing still works. Nothing in the kit ends the
// error state.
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

#include "store/table_context.h"

namespace store {

constexpr int kKitVersion = 6300;
constexpr std::string_view kErrorBoxTitle = "CODEBASE ERROR";

// The text of a code, or "Invalid or Unknown Error Code".
std::string_view errorText(int code);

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
void setCurrentContext(Code4* code);

// How many times this process has forced a file or a folder to the disk (every context
// together): for an operator's metrics, since syncs are what a write costs most.
std::uint64_t fileSyncCount();

using ErrorHandler = std::function<void(const KitReport& report)>;
using ErrorBoxHandler = std::function<void(std::string_view title, std::string_view text)>;

// The context as the layers under the kit see it (TableContext: the undo unit open on it, the
// tables as recovery keeps them, report()) is a private base: of it the users of the kit see
// the settings and the hooks named below.
class Code4 final : private TableContext {
  public:
    using TableContext::autoOpen;
    using TableContext::errorBoxShown;
    using TableContext::fieldNameReport;
    using TableContext::inErrorState;
    using TableContext::lockDelay;
    using TableContext::lockTries;
    using TableContext::LockWaitHook;
    using TableContext::openErrorReport;
    using TableContext::ProgressHook;
    using TableContext::readOnly;
    using TableContext::repairsReported;
    using TableContext::setLockWaitHook;
    using TableContext::setProgressHook;
    using TableContext::setRepairHandler;
    using TableContext::tagNameReport;
    using TableContext::waitBetweenLockAttempts;

    Code4();
    ~Code4();
    Code4(const Code4&) = delete;
    Code4& operator=(const Code4&) = delete;

    bool initialized() const { return initialized_; }

    void setErrorHandler(ErrorHandler handler) { errorHandler_ = std::move(handler); }

    // The context status: 0 when all is well; 70 after an open that failed silently (the next
    // open resets it); a negative error code after a kit error, which is the error state.
    int errorCode() const override { return status_; }

    // The file and the kit error code it would have been reported with (e4::open, e4::access,
    // e4::permission, ...) of the last open that failed silently (openErrorReport off), so that
    // a status display can say which file and why; no file once the next open begins.
    struct FailedOpen {
        std::string file;
        int error = 0;
    };
    const FailedOpen& lastFailedOpen() const { return failedOpen_; }
    // An open failed silently (openErrorReport off): the status 70 (r4failedOpen), and the file
    // and error kept for lastFailedOpen().
    void noteFailedOpen(int error, const std::string& file) {
        status_ = r4failedOpen;
        failedOpen_.error = error;
        failedOpen_.file.assign(file);
    }
    // Leaves the error state (or the status 70): for tests that go on after an error they
    // caused on purpose. The kit itself never ends the error state.
    void clearErrorState() { status_ = 0; }

    // Hands the error to the handler (when the box is enabled), enters the error state and
    // returns the code: how the kit reports, and how a caller reports a fault of a file of its
    // own beside the tables (the queue's ledger) under a location of error_locations.h.
    int reportError(int code, int location, std::string_view operation,
                    std::initializer_list<std::string_view> details = {});
    int reportError(int code, int location, std::string_view operation,
                    std::span<const std::string_view> details);
    // A status of the engine (store/status.h), or one a caller built of a fault of a file of its
    // own, reported as the kit reports its layers' (notices and all): answers the kit's code.
    int report(const Status& status) override;

    // A write this engine will not make (r4refused): a record whose entry in a tag with a
    // collation would change, or in a tag that maps letter case by a code page this engine has
    // no table for (unknownCodePage names its mark; collation is then empty). Not a kit error:
    // the status stays as it is. The first refusal of each tag of each index file during the
    // context's life is handed on, saying which tag and why; every refusal is counted, so that
    // a caller can learn that a change it made was not written. Returns r4refused.
    int reportRefusal(std::string_view indexFile, std::string_view tag, std::string_view collation,
                      std::string_view operation, std::string_view unknownCodePage = {});
    std::uint64_t refusals() const { return refusals_; }
    // A handler that shows the box as the kit shows it: the title and formatErrorBox()'s text.
    void setErrorBoxHandler(ErrorBoxHandler handler);

    // The one buffer that f4str fills; grows to the widest field read.
    std::string& fieldBuffer() { return fieldBuffer_; }

    // The tables open in this context, in the order they were opened.
    const std::vector<std::unique_ptr<Data4>>& tables() const { return tables_; }

    // The path d4open maps a table name to (platform::mapTableName with "dbf"), kept per name:
    // the mapping is pure text once the working directory is fixed, and the poll opens the same
    // few names every pass. Valid until the next call.
    const std::filesystem::path& mappedTablePath(std::string_view name);

    // The context most recently set up in this process: where an error that comes with no
    // handle of its own (a field handle that is none) is reported.
    static Code4* current();
    friend void setCurrentContext(Code4* code);

  private:
    friend class Data4;  // its tables' context is this one (Data4::code(), its constructor)
    friend int code4init(Code4&, int);
    friend void code4undoRules(Code4&, UndoRules*);
    friend int code4initUndo(Code4&);
    friend Data4* d4open(Code4&, std::string_view);
    friend int d4close(Data4*);

    // Where a report goes: the application's handler, or, without one, standard error,
    // formatted as the box.
    void deliver(const KitReport& report);

    // The context as the layers under the kit use it.
    std::size_t openTableCount() const override { return tables_.size(); }
    JournaledTable& openTableAt(std::size_t i) const override;
    JournaledTable* openTable(std::string_view path) override;
    int closeTable(JournaledTable* table) override;
    void forgetFailedOpen() {
        failedOpen_.error = 0;
        failedOpen_.file.clear();  // the capacity stays: the idle poll leaves the heap alone
    }

    int status_ = 0;
    FailedOpen failedOpen_;
    std::uint64_t refusals_ = 0;
    std::vector<std::string> refusedTagsShown_;  // "file\ntag" of each refusal handed on

    bool initialized_ = false;
    ErrorHandler errorHandler_;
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
