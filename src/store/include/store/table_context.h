// The database context as the layers under the kit see it: the result and error codes, the
// settings every table of the context shares, the wait between two lock attempts, the notices
// of repairs and progress, the tables open in it and the undo unit open on it. The kit's
// context (Code4, store/code4.h) is the one implementation; it keeps the context status and the
// error box (reports of errors and refusals), the field-text buffer and the name mapping.
//
// The layers under the kit answer a Status and report nothing; the group commit, which answers in
// the kit's codes, still hands its status to report(), the kit's mapping.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/status.h"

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

constexpr int kLockTriesForever = -1;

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
    // Error: file, field or tag names and the like; Refusal: index file, tag, collation (empty
    // for a tag kept back for its code page) and the code page mark's text.
    std::span<const std::string_view> details;
};

class JournaledTable;
class RecordFile;
class RecordWriteLog;
class UndoRules;

// What the tables ask of a group commit that holds record writes back (recovery/group_commit.h):
// a record read sees the image the group holds for it; a record lock the caller lets go stays
// until the group's flush has put the record on the disk, and so does the append lock of a
// table the group appended to; and before the tables wait for another
// program's lock, the group is flushed and lets its locks go, so that two programs locking
// several records never wait on each other.
class HeldWrites {
  public:
    // The image held for record n of the table, or none.
    virtual std::span<const char> heldImage(const RecordFile& table, std::uint32_t n) const = 0;
    // The caller lets record n's lock go: true when the group keeps it until its flush.
    virtual bool keepsLock(const RecordFile& table, std::uint32_t n) = 0;
    // The caller takes record n's lock again (or writes it under the lock it kept): the flush
    // leaves that lock to the caller.
    virtual void callerHolds(const RecordFile& table, std::uint32_t n) = 0;
    // The caller lets the table's append lock go: true when the group keeps it until its flush
    // (it holds records appended to the table that the file does not have yet).
    virtual bool keepsAppendLock(const RecordFile& table) const = 0;
    // The held writes to the disk and the kept locks released: Ok or the failure (unreported;
    // the group stays failed, and its end answers it again).
    virtual Status flushHeld() = 0;
    // Record n (whose lock the table holds) is written `after` over `before`: its intent
    // logged, the bytes held until the flush. Ok or the failure (unreported).
    virtual Status holdWrite(RecordFile& table, std::uint32_t n, std::span<const char> before,
                             std::span<const char> after, int location) = 0;

  protected:
    ~HeldWrites() = default;
};

class TableContext {
  public:
    TableContext(const TableContext&) = delete;
    TableContext& operator=(const TableContext&) = delete;

    // Settings (kit defaults; code4init restores them).
    bool openErrorReport = true;
    int lockTries = kLockTriesForever;  // attempts per lock request; <= 0 tries for ever
    int lockDelay = 100;                // hundredths of a second between two attempts
    bool fieldNameReport = true;
    bool tagNameReport = true;
    bool autoOpen = true;
    bool errorBoxShown = true;
    // Tables (and their indexes) opened from now on are opened for reading only: the files need
    // no write access, no lock is taken (a lock is a writer's signal), nothing is written.
    bool readOnly = false;

    // The context status (store/code4.h): 0, 70 after an open that failed silently, or the code of
    // the kit error that put it in the error state.
    virtual int errorCode() const = 0;
    bool inErrorState() const { return errorCode() < 0; }

    // A status of the layers under the kit as the kit answers it (kit/status_report.h): an
    // error reported, a refusal reported as one, its notices reported around it, the kit's
    // result code returned. For the group commit, which answers in the kit's codes.
    virtual int report(const Status& status) = 0;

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

    // Long work tells how far it has come: what it counts ("records", "tags"), how many are
    // done, of how many. The command-line tool shows a progress line; without a hook nothing
    // is told. The hook must not use this context.
    using ProgressHook =
        std::function<void(std::string_view what, std::uint64_t done, std::uint64_t total)>;
    void setProgressHook(ProgressHook hook) { progress_ = std::move(hook); }
    void reportProgress(std::string_view what, std::uint64_t done, std::uint64_t total) {
        if (progress_) progress_(what, done, total);
    }

    // The tables open in this context, in the order they were opened, as recovery keeps them
    // (recovery/journaled_table.h).
    virtual std::size_t openTableCount() const = 0;
    virtual JournaledTable& openTableAt(std::size_t i) const = 0;
    // Opens one more table of the context by its file's path, as d4open does (recovery opens
    // the tables a write-unit log names this way): the table, or none (the status says why).
    virtual JournaledTable* openTable(std::string_view path) = 0;
    // Closes a table opened by openTable, as d4close does.
    virtual int closeTable(JournaledTable* table) = 0;

    // The log of the write unit open on this context, which every record write and append
    // enters first (recovery/record_write.h); none outside a unit.
    RecordWriteLog* activeUnit = nullptr;
    // The card writes a group commit holds back until its flush (recovery/group_commit.h);
    // none outside a group.
    HeldWrites* heldWrites = nullptr;
    // The rules by which the units of this context's undo logs are tagged and settled
    // (store/undo_rules.h); none until the caller gives them (code4undoRules).
    UndoRules* undoRules = nullptr;

  protected:
    TableContext() = default;
    ~TableContext() = default;

    std::function<void(std::string_view)> repairHandler_;
    std::uint64_t repairs_ = 0;
    LockWaitHook lockWait_;
    ProgressHook progress_;
};

}  // namespace store
