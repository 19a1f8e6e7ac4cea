#include "store/undo_log.h"

#include <algorithm>
#include <cassert>

#include "store/coding.h"
#include "store/error_locations.h"
#include "store/kit/data4.h"
#include "store/kit/status_report.h"
#include "store/recovery/unit_log.h"
#include "store/recovery/write_unit.h"

namespace store {

void code4undoRules(Code4& code, UndoRules* rules) {
    code.undoRules = rules;
}

UndoUnit::UndoUnit(Data4* anchor) : anchor_(anchor) {
    assert(anchor && "a unit is anchored at an open table");
    status_ = reportStatus(anchor->code(), openUnitLog(*anchor));
    if (status_ != 0 || !anchor->unitLog()) return;
    UnitLog& log = *anchor->unitLog();
    if (log.active()) {
        status_ = r4locked;  // units do not nest
        return;
    }
    if ((status_ = reportStatus(anchor->code(), log.recover())) != 0) return;
    if ((status_ = reportStatus(anchor->code(), log.begin(loc::kUnitBegin))) != 0) return;
    log_ = &log;
}

UndoUnit::~UndoUnit() {
    abandon();
}

void UndoUnit::abandon() {
    if (log_) log_->abandon();
    log_ = nullptr;
}

int UndoUnit::commit() {
    if (!log_) return status_;
    return reportStatus(anchor_->code(), log_->logCommit(loc::kUnitCommit));
}

void UndoUnit::stopLoggingAnchor() {
    if (log_) log_->stopLoggingAnchor();
}

int UndoUnit::note() {
    if (!log_) return status_;
    return reportStatus(anchor_->code(), log_->logNote(loc::kUnitNote));
}

int UndoUnit::end() {
    if (!log_) return status_;
    const int r = reportStatus(anchor_->code(), log_->commit());
    log_ = nullptr;
    return r;
}

int d4settleUnits(Data4* anchor) {
    return reportStatus(anchor->code(), recoverWriteUnit(anchor));
}

int d4endUnits(Data4* anchor) {
    return reportStatus(anchor->code(), endWriteUnits(anchor));
}

int d4discardUnitLog(Data4* anchor, std::span<const char> expected) {
    return reportStatus(anchor->code(), discardUnitLog(anchor, expected));
}

std::vector<std::string> d4describeUnitLog(
    Data4* anchor, std::span<const char> bytes,
    const std::function<const TableSchema*(const std::string& path)>& schemaOf) {
    return describeUnitLog(*anchor, bytes, schemaOf);
}

std::int64_t d4countOnFile(Data4* table) {
    return table->countInHeader();
}

// One pass over the records as they are on the file, read in pieces past the kit's record
// buffer: FNV-1a 64 of every record's bytes after its deletion flag, so that marks written
// since change nothing.
Status d4recordsChecksum(Data4* table, std::uint32_t count, std::uint64_t* sum, int location,
                         std::string_view operation) {
    const std::size_t length = table->schema().recordLength;
    constexpr std::uint32_t kRecordsPerRead = 64;
    std::vector<char> buffer(length * kRecordsPerRead);
    Fnv64 hash;
    for (std::uint32_t first = 1; first <= count; first += kRecordsPerRead) {
        const std::uint32_t n = std::min(kRecordsPerRead, count - first + 1);
        const std::span<char> piece(buffer.data(), length * n);
        const std::uint64_t at = table->schema().headerLength + std::uint64_t{first - 1} * length;
        if (table->file().readAt(at, piece) != static_cast<std::int64_t>(piece.size()))
            return Status::of(Status::Kind::ReadFailed, location, operation,
                              {table->path().string()});
        for (std::uint32_t i = 0; i < n; ++i) hash.add(piece.subspan(i * length + 1, length - 1));
    }
    *sum = hash.value();
    return Status::ok();
}

int d4checkFlagWritable(Data4* table) {
    Data4& t = *table;
    if (t.readOnly() || t.recordNumber() <= 0 || t.atEnd()) return e4::write;
    const auto n = static_cast<std::uint32_t>(t.recordNumber());
    const std::uint64_t lockAt = lockpos::record(t.schema(), n);
    const bool held = t.holdsRecord(n);
    if (!held) {
        switch (t.file().lock(lockAt, 1)) {
            case platform::LockOutcome::Granted:
                break;
            case platform::LockOutcome::HeldElsewhere:
                return r4locked;
            case platform::LockOutcome::Failed:
                return e4::write;
        }
    }
    const std::uint64_t at =
        t.schema().headerLength + std::uint64_t{n - 1} * t.schema().recordLength;
    char flag = 0;
    const bool ok = t.file().readAt(at, std::span(&flag, 1)) == 1 &&
                    t.file().writeAt(at, std::span<const char>(&flag, 1));
    if (!held) t.file().unlock(lockAt, 1);
    return ok ? 0 : e4::write;
}

int d4forceToDisk(Data4* table, int location, std::string_view operation) {
    if (!table->file().sync())
        return table->code().reportError(e4::write, location, operation, {table->path().string()});
    return 0;
}

}  // namespace store
