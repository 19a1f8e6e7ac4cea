#include "store/table/record_file.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "platform/os/clock.h"
#include "store/format/dbf_header.h"
#include "store/error_locations.h"

namespace store {

std::uint64_t lockpos::record(const TableSchema& schema, std::uint32_t recordNumber) {
    assert(recordNumber > 0 && "records count from 1");
    if (schema.hasProductionIndex() || schema.isVisualFoxPro()) return 0x7FFFFFFEull - recordNumber;
    return 0x40000000ull + schema.headerLength +
           static_cast<std::uint64_t>(recordNumber - 1) * schema.recordLength;
}

RecordFile::RecordFile(TableContext& code, std::filesystem::path path)
    : code_(code), path_(std::move(path)) {}

bool RecordFile::readHeader(std::span<const char> header, std::int64_t fileSize,
                            std::string* reason) {
    return parseTableHeader(header, fileSize, &schema_, reason);
}

void RecordFile::reopen(platform::File openFile, bool openReadOnly,
                        platform::FileIdentity openIdentity) {
    assert(openFile.isOpen() && schema_.recordLength > 0 && "an open file whose header was read");
    file_ = std::move(openFile);
    readOnly_ = openReadOnly;
    identity_ = openIdentity;
    record_.assign(schema_.recordLength, ' ');
    blankRecord();
    changed_ = false;
    recNo_ = -1;
    atEnd_ = false;
    lockedRecords_.clear();
    appendLocked_ = false;
    wholeTableLocked_ = false;
    countUnderLock_ = 0;
    imageOf_ = 0;
}

void RecordFile::positionOn(std::uint32_t n) {
    recNo_ = n;
    atEnd_ = false;
    changed_ = false;
}

void RecordFile::restoreBuffer(const BufferState& kept) {
    assert(kept.record.size() == schema_.recordLength && "a buffer keptBuffer() kept");
    record_ = kept.record;
    recNo_ = kept.recordNumber;
    atEnd_ = kept.atEnd;
    changed_ = kept.changed;
}

void RecordFile::restoreBuffer(BufferState&& kept) {
    assert(kept.record.size() == schema_.recordLength && "a buffer keptBuffer() kept");
    record_ = std::move(kept.record);
    recNo_ = kept.recordNumber;
    atEnd_ = kept.atEnd;
    changed_ = kept.changed;
}

void RecordFile::closeDown() {
    lockedRecords_.clear();
    appendLocked_ = wholeTableLocked_ = false;
    imageOf_ = 0;
    changed_ = false;
    file_.close();
}

void RecordFile::blankRecord() {
    std::memset(record_.data(), ' ', record_.size());
    for (const FieldInfo& f : schema_.fields) {
        // Binary fields of the Visual FoxPro variant are blank as zero bytes.
        const bool binary =
            f.type == 'I' || f.type == 'T' || f.type == 'Y' || f.type == '0' ||
            (schema_.isVisualFoxPro() && (f.type == 'B' || f.type == 'M' || f.type == 'G'));
        if (binary) std::memset(record_.data() + f.offset, 0, f.length);
    }
}

Status RecordFile::readRecord(std::uint32_t n) {
    // n may be 0 or past the end when an index entry names it: the read fails, reported.
    assert(record_.size() == schema_.recordLength && "the buffer holds a record");
    const std::uint64_t at =
        schema_.headerLength + static_cast<std::uint64_t>(n - 1) * schema_.recordLength;
    // A write a group commit holds back is the record as this program has it.
    const std::span<const char> held =
        code_.heldWrites ? code_.heldWrites->heldImage(*this, n) : std::span<const char>();
    const std::int64_t got = held.size() == record_.size()
                                 ? static_cast<std::int64_t>(held.size())
                                 : file_.readAt(at, record_);
    if (!held.empty()) std::copy(held.begin(), held.end(), record_.begin());
    if (got != static_cast<std::int64_t>(record_.size())) {
        blankRecord();
        return Status::of(Status::Kind::ReadFailed, loc::kGoRead, "d4go", {path_.string()});
    }
    positionOn(n);
    keepImageUnderLock(n, record_);
    return Status::ok();
}

std::span<const char> RecordFile::imageUnderLock(std::uint32_t n) const {
    if (imageOf_ != n || n == 0 || lockedRecords_.count(n) == 0) return {};
    return imageUnderLock_;
}

void RecordFile::keepImageUnderLock(std::uint32_t n, std::span<const char> bytes) {
    assert(bytes.size() == schema_.recordLength && "a whole record of the table");
    if (lockedRecords_.count(n) == 0) {
        if (imageOf_ == n) imageOf_ = 0;
        return;
    }
    imageUnderLock_.assign(bytes.begin(), bytes.end());
    imageOf_ = n;
}

void RecordFile::moveToEnd(long count) {
    recNo_ = count < 0 ? 1 : count + 1;
    atEnd_ = true;
    blankRecord();
    changed_ = false;
}

std::int64_t RecordFile::countInHeader() {
    char bytes[4];
    if (file_.readAt(kRecordCountOffset, bytes) != 4) return -1;
    return readLe32(bytes);
}

Status RecordFile::countOnDisk(long* out) {
    const std::int64_t count = countInHeader();
    if (count < 0) {
        return Status::of(Status::Kind::ReadFailed, loc::kRecordCountRead, "d4recCount",
                          {path_.string()});
    }
    // The count is signed here: one with its top bit set counts as none.
    const auto signedCount = static_cast<std::int32_t>(static_cast<std::uint32_t>(count));
    *out = signedCount < 0 ? 0 : signedCount;
    return Status::ok();
}

Status RecordFile::recordCount(long* out) {
    if (appendLocked_ || wholeTableLocked_) {
        *out = countUnderLock_;
        return Status::ok();
    }
    return countOnDisk(out);
}

void RecordFile::holdCount(std::uint32_t count) {
    assert((appendLocked_ || wholeTableLocked_) && "the caller holds the append or the table lock");
    countUnderLock_ = count;
}

Status RecordFile::lockRange(std::uint64_t offset, std::uint64_t length, int location,
                             int tries) {
    if (readOnly_) return Status::ok();  // no locks are taken on a read-only table
    if (tries <= 0) tries = code_.lockTries;
    for (int attempt = 1;; ++attempt) {
        switch (file_.lock(offset, length)) {
            case platform::LockOutcome::Granted:
                return Status::ok();
            case platform::LockOutcome::Failed:
                return Status::of(Status::Kind::LockFailed, location, "lock", {path_.string()});
            case platform::LockOutcome::HeldElsewhere:
                break;
        }
        if (tries > 0 && attempt >= tries) return Status::of(Status::Kind::Locked);
        // Nothing held back may keep another program waiting on us while we wait on it.
        // A failure stays with the group, whose end answers it again.
        if (code_.heldWrites) (void)code_.heldWrites->flushHeld();
        code_.waitBetweenLockAttempts();
    }
}

Status RecordFile::lockRecord(std::uint32_t n, int location) {
    return lockRecordIn(n, location, /*tries=*/0);
}

Status RecordFile::tryLockRecord(std::uint32_t n, int location) {
    return lockRecordIn(n, location, /*tries=*/1);
}

Status RecordFile::lockRecordIn(std::uint32_t n, int location, int tries) {
    assert(n > 0 && "records count from 1");
    if (holdsRecord(n)) {
        if (code_.heldWrites) code_.heldWrites->callerHolds(*this, n);
        return Status::ok();
    }
    Status r = lockRange(lockpos::record(schema_, n), 1, location, tries);
    if (r.isOk()) lockedRecords_.insert(n);
    return r;
}

Status RecordFile::lockAppend(int location) {
    if (appendLocked_ || wholeTableLocked_) return Status::ok();
    Status r = lockRange(lockpos::kAppend, 1, location);
    if (r.isOk()) appendLocked_ = true;
    return r;
}

Status RecordFile::tryLockAppend(int location) {
    if (appendLocked_ || wholeTableLocked_) return Status::ok();
    Status r = lockRange(lockpos::kAppend, 1, location, /*tries=*/1);
    if (r.isOk()) appendLocked_ = true;
    return r;
}

Status RecordFile::lockWholeTable(int location) {
    if (wholeTableLocked_) return Status::ok();
    Status r = lockRange(lockpos::kWholeTableStart, lockpos::kWholeTableLength, location);
    if (!r.isOk()) return r;
    wholeTableLocked_ = true;
    lockedRecords_.clear();  // the range holds them now
    imageOf_ = 0;            // a whole-table writer (a pack) rewrites records in place
    return r;
}

void RecordFile::unlockRecord(std::uint32_t n) {
    if (code_.heldWrites && lockedRecords_.count(n) && code_.heldWrites->keepsLock(*this, n))
        return;
    if (lockedRecords_.erase(n) == 0) return;
    if (imageOf_ == n) imageOf_ = 0;
    if (!readOnly_) file_.unlock(lockpos::record(schema_, n), 1);
}

void RecordFile::unlockAppend() {
    if (!appendLocked_) return;
    if (code_.heldWrites && code_.heldWrites->keepsAppendLock(*this)) return;
    appendLocked_ = false;
    if (!readOnly_) file_.unlock(lockpos::kAppend, 1);
}

void RecordFile::unlockWholeTable() {
    if (!wholeTableLocked_) return;
    wholeTableLocked_ = false;
    if (!readOnly_) file_.unlock(lockpos::kWholeTableStart, lockpos::kWholeTableLength);
}

void RecordFile::releaseLocks() {
    imageOf_ = 0;
    if (readOnly_) {
        lockedRecords_.clear();
        appendLocked_ = wholeTableLocked_ = false;
        return;
    }
    for (auto it = lockedRecords_.begin(); it != lockedRecords_.end();) {
        // A record whose write a group holds back keeps its lock until the group's flush.
        if (code_.heldWrites && code_.heldWrites->keepsLock(*this, *it)) {
            ++it;
            continue;
        }
        file_.unlock(lockpos::record(schema_, *it), 1);
        it = lockedRecords_.erase(it);
    }
    // The append lock of a table whose appended records a group holds stays with the group.
    if (appendLocked_ && !(code_.heldWrites && code_.heldWrites->keepsAppendLock(*this))) {
        file_.unlock(lockpos::kAppend, 1);
        appendLocked_ = false;
    }
    if (wholeTableLocked_) file_.unlock(lockpos::kWholeTableStart, lockpos::kWholeTableLength);
    wholeTableLocked_ = false;
}

bool writeHeaderCount(RecordFile& t, std::uint32_t count) {
    assert((t.holdsAppend() || t.holdsWholeTable()) && "the caller holds the append or table lock");
    const platform::LocalDate today = platform::localToday();
    char bytes[7];
    bytes[0] = static_cast<char>(today.year - 1900);
    bytes[1] = static_cast<char>(today.month);
    bytes[2] = static_cast<char>(today.day);
    writeLe32(bytes + 3, count);
    return t.file().writeAt(1, bytes);
}

}  // namespace store
