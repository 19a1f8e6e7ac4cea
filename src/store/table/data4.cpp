#include "store/table/data4.h"

#include <cstring>

#include "platform/os/clock.h"
#include "store/format/dbf_header.h"
#include "store/index/table_index.h"
#include "store/recovery/table_journal.h"
#include "store/recovery/write_unit.h"

namespace store {

std::uint64_t lockpos::record(const TableSchema& schema, std::uint32_t recordNumber) {
    if (schema.hasProductionIndex() || schema.isVisualFoxPro()) return 0x7FFFFFFEull - recordNumber;
    return 0x40000000ull + schema.headerLength +
           static_cast<std::uint64_t>(recordNumber - 1) * schema.recordLength;
}

Data4::Data4(Code4& code, std::filesystem::path path)
    : code(code), path(std::move(path)), journal(journalPathFor(this->path)) {}

void Data4::reopen(platform::File openFile, bool openReadOnly,
                   platform::FileIdentity openIdentity) {
    file = std::move(openFile);
    readOnly = openReadOnly;
    identity = openIdentity;
    record.assign(schema.recordLength, ' ');
    blankRecord();
    changed = false;
    recNo = -1;
    atEnd = false;
    lockedRecords.clear();
    appendLocked = false;
    wholeTableLocked = false;
    countUnderLock = 0;
    fields.clear();
    for (const FieldInfo& info : schema.fields) fields.push_back(Field4{this, &info});
    index.reset();
    tags.clear();
    selectedTag = -1;
    tagPlace.tag = -1;
    settled = false;
    unitLog.reset();
}

void Data4::closeDown() {
    // In the order in which the destruction of a table let them go.
    unitLog.reset();
    tags.clear();
    index.reset();
    lockedRecords.clear();
    appendLocked = wholeTableLocked = false;
    changed = false;
    file.close();
}

Data4::~Data4() = default;

void Data4::blankRecord() {
    std::memset(record.data(), ' ', record.size());
    for (const FieldInfo& f : schema.fields) {
        // Binary fields of the Visual FoxPro variant are blank as zero bytes.
        const bool binary =
            f.type == 'I' || f.type == 'T' || f.type == 'Y' || f.type == '0' ||
            (schema.isVisualFoxPro() && (f.type == 'B' || f.type == 'M' || f.type == 'G'));
        if (binary) std::memset(record.data() + f.offset, 0, f.length);
    }
}

int Data4::readRecord(std::uint32_t n) {
    const std::uint64_t at =
        schema.headerLength + static_cast<std::uint64_t>(n - 1) * schema.recordLength;
    const std::int64_t got = file.readAt(at, record);
    if (got != static_cast<std::int64_t>(record.size())) {
        blankRecord();
        return code.reportError(e4::read, 92101, "d4go", {path.string()});
    }
    recNo = n;
    atEnd = false;
    changed = false;
    return 0;
}

void Data4::moveToEnd(long count) {
    recNo = count < 0 ? 1 : count + 1;
    atEnd = true;
    blankRecord();
    changed = false;
}

int Data4::goTo(const TagPosition& position, int atEndResult) {
    if (position.atEnd) {
        moveToEnd(readCountFromDisk());
        return atEndResult;
    }
    const int r = readRecord(position.recordNumber);
    if (r == 0 && index && position.tag >= 0) {
        tagPlace.tag = position.tag;
        tagPlace.recordNumber = recNo;
        tagPlace.storedKey = position.key;
        tagPlace.recordKey = index->recordKey(position.tag, record);
    }
    return r;
}

long Data4::readCountFromDisk() {
    if (appendLocked || wholeTableLocked) return countUnderLock;
    char bytes[4];
    if (file.readAt(kRecordCountOffset, bytes) != 4)
        return code.reportError(e4::read, 92102, "d4recCount", {path.string()});
    const auto count = static_cast<std::int32_t>(readLe32(bytes));
    return count < 0 ? 0 : count;
}

int Data4::lockRange(std::uint64_t offset, std::uint64_t length, int location) {
    if (readOnly) return 0;  // no locks are taken on a read-only table
    for (int attempt = 1;; ++attempt) {
        switch (file.lock(offset, length)) {
            case platform::LockOutcome::Granted:
                return 0;
            case platform::LockOutcome::Failed:
                return code.reportError(e4::lock, location, "lock", {path.string()});
            case platform::LockOutcome::HeldElsewhere:
                break;
        }
        if (code.lockTries > 0 && attempt >= code.lockTries) return r4locked;
        code.waitBetweenLockAttempts();
    }
}

void Data4::releaseLocks() {
    if (readOnly) {
        lockedRecords.clear();
        appendLocked = wholeTableLocked = false;
        return;
    }
    for (const std::uint32_t n : lockedRecords) file.unlock(lockpos::record(schema, n), 1);
    lockedRecords.clear();
    if (appendLocked) file.unlock(lockpos::kAppend, 1);
    if (wholeTableLocked) file.unlock(lockpos::kWholeTableStart, lockpos::kWholeTableLength);
    appendLocked = wholeTableLocked = false;
    if (index) index->releaseLock();
}

int Data4::writeRecordBytes(std::uint32_t n, int location) {
    if (readOnly) return code.reportError(e4::write, location, "d4write", {path.string()});
    int r = 0;
    const std::uint64_t at =
        schema.headerLength + static_cast<std::uint64_t>(n - 1) * schema.recordLength;
    UnitLog* unit = code.activeUnit && code.activeUnit->logs(*this) ? code.activeUnit : nullptr;
    std::vector<char> before;
    if (index || unit) {
        // The record as it is on the disk, which the index's entries belong to; it cannot
        // change under us, since this table holds the record's lock.
        before.resize(record.size());
        if (file.readAt(at, before) != static_cast<std::int64_t>(before.size()))
            return code.reportError(e4::read, location, "d4write", {path.string()});
    }
    const bool entriesChange = index && index->entriesDiffer(before, record);
    if (entriesChange && (r = index->checkChange(before, record)) != 0) return r;
    if (unit && (r = unit->logWrite(*this, n, before, record, location)) != 0) return r;
    if (!entriesChange) {
        if (!file.writeAt(at, record)) {
            // A write cut short must not leave half a record behind.
            if (!before.empty()) file.writeAt(at, before);
            return code.reportError(e4::write, location, "d4write", {path.string()});
        }
        changed = false;
        // On the disk: the log says so before anything else happens.
        if (unit && !file.sync())
            return code.reportError(e4::write, location, "d4write", {path.string()});
        return unit ? unit->logReached(location) : 0;
    }

    // Record and entries change together, under the index lock and a session mark.
    if ((r = index->beginWrites()) != 0) return r;
    SessionMarker session;
    if ((r = session.begin(*this, location)) != 0) {
        index->releaseWrites();
        return r;
    }
    if (!file.writeAt(at, record)) {
        if (file.writeAt(at, before)) session.finish();
        index->releaseWrites();
        return code.reportError(e4::write, location, "d4write", {path.string()});
    }
    changed = false;
    if (unit && !file.sync()) r = code.reportError(e4::write, location, "d4write", {path.string()});
    if (unit && (r != 0 || (r = unit->logReached(location)) != 0)) {
        // The record is on the file, its entries not yet: rebuilt now, or at the next open.
        if (repairTable(*this, /*cutTrailing=*/false, location) == 0) session.finish();
        index->releaseWrites();
        return r;
    }
    r = index->changeEntries(n, before, record);
    if (r != 0) {
        // The tags may be half changed: rebuilt now, or at the next open.
        if (repairTable(*this, /*cutTrailing=*/false, location) == 0) session.finish();
        index->releaseWrites();
        return r;
    }
    r = index->bumpChangeCounter();
    session.finish();
    index->releaseWrites();
    return r;
}

int Data4::replaceRecord(std::uint32_t n, std::span<const char> bytes, int location) {
    std::vector<char> kept = record;
    const long keptNumber = recNo;
    const bool keptChanged = changed;
    record.assign(bytes.begin(), bytes.end());
    const int r = writeRecordBytes(n, location);
    record = std::move(kept);
    recNo = keptNumber;
    changed = keptChanged;
    return r;
}

int Data4::settle(int location) {
    if (settled) return 0;
    return settleTable(*this, location);
}

int Data4::writeHeldRecord() {
    if (!changed || recNo <= 0 || atEnd) return 0;
    const auto n = static_cast<std::uint32_t>(recNo);
    if (!holdsRecord(n)) {
        const int r = lockRange(lockpos::record(schema, n), 1, 92103);
        if (r != 0) return r;
        lockedRecords.insert(n);
    }
    return writeRecordBytes(n, 92104);
}

int Data4::flush(int location) {
    if (!changed) return 0;
    if (recNo <= 0 || atEnd) {
        changed = false;  // no record to write it to
        return 0;
    }
    if (readOnly) {
        changed = false;
        return code.reportError(e4::write, location, "d4write", {path.string()});
    }
    const auto n = static_cast<std::uint32_t>(recNo);
    if (!holdsRecord(n)) {
        // A new lock: the context's other locks are released first.
        const bool wasChanged = changed;
        changed = false;  // this record is written below, not by the release
        unlockAuto(code);
        changed = wasChanged;
        const int r = lockRange(lockpos::record(schema, n), 1, location);
        if (r != 0) return r;
        lockedRecords.insert(n);
    }
    return writeRecordBytes(n, location);
}

void unlockAuto(Code4& code) {
    for (const auto& table : code.tables()) {
        if (!table->holdsAnyLock()) continue;
        table->writeHeldRecord();
        table->releaseLocks();
    }
}

bool writeHeaderCount(Data4& t, std::uint32_t count) {
    const platform::LocalDate today = platform::localToday();
    char bytes[7];
    bytes[0] = static_cast<char>(today.year - 1900);
    bytes[1] = static_cast<char>(today.month);
    bytes[2] = static_cast<char>(today.day);
    writeLe32(bytes + 3, count);
    return t.file.writeAt(1, bytes);
}

}  // namespace store
