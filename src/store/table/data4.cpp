#include "store/table/data4.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "platform/os/clock.h"
#include "store/format/dbf_header.h"
#include "store/table/error_locations.h"

namespace store {

std::uint64_t lockpos::record(const TableSchema& schema, std::uint32_t recordNumber) {
    assert(recordNumber > 0 && "records count from 1");
    if (schema.hasProductionIndex() || schema.isVisualFoxPro()) return 0x7FFFFFFEull - recordNumber;
    return 0x40000000ull + schema.headerLength +
           static_cast<std::uint64_t>(recordNumber - 1) * schema.recordLength;
}

Data4::Data4(TableContext& code, std::filesystem::path path, std::filesystem::path journal)
    : code_(code), path_(std::move(path)), journal_(std::move(journal)) {}

bool Data4::readHeader(std::span<const char> header, std::int64_t fileSize, std::string* reason) {
    return parseTableHeader(header, fileSize, &schema_, reason);
}

void Data4::reopen(platform::File openFile, bool openReadOnly,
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
    fields_.clear();
    for (const FieldInfo& info : schema_.fields) fields_.push_back(Field4{this, &info});
    index_.reset();
    tags_.clear();
    selectedTag_ = -1;
    tagPlace_.tag = -1;
    settled_ = false;
    unitLog_.reset();
}

void Data4::positionOn(std::uint32_t n) {
    recNo_ = n;
    atEnd_ = false;
    changed_ = false;
}

void Data4::restoreBuffer(const BufferState& kept) {
    assert(kept.record.size() == schema_.recordLength && "a buffer keptBuffer() kept");
    record_ = kept.record;
    recNo_ = kept.recordNumber;
    atEnd_ = kept.atEnd;
    changed_ = kept.changed;
}

void Data4::restoreBuffer(BufferState&& kept) {
    assert(kept.record.size() == schema_.recordLength && "a buffer keptBuffer() kept");
    record_ = std::move(kept.record);
    recNo_ = kept.recordNumber;
    atEnd_ = kept.atEnd;
    changed_ = kept.changed;
}

void Data4::makeTags(int count) {
    tags_.clear();
    for (int i = 0; i < count; ++i) tags_.push_back(Tag4{this, i});
}

void Data4::noteTagPlace(int tag, const std::string& storedKey, std::string recordKey) {
    assert(tag >= 0 && tag < static_cast<int>(tags_.size()) && "a tag of this index");
    tagPlace_.tag = tag;
    tagPlace_.recordNumber = recNo_;
    tagPlace_.storedKey = storedKey;
    tagPlace_.recordKey = std::move(recordKey);
}

void Data4::closeDown() {
    // In the order in which the destruction of a table let them go.
    unitLog_.reset();
    tags_.clear();
    index_.reset();
    lockedRecords_.clear();
    appendLocked_ = wholeTableLocked_ = false;
    imageOf_ = 0;
    changed_ = false;
    file_.close();
}

Data4::~Data4() = default;

void Data4::blankRecord() {
    std::memset(record_.data(), ' ', record_.size());
    for (const FieldInfo& f : schema_.fields) {
        // Binary fields of the Visual FoxPro variant are blank as zero bytes.
        const bool binary =
            f.type == 'I' || f.type == 'T' || f.type == 'Y' || f.type == '0' ||
            (schema_.isVisualFoxPro() && (f.type == 'B' || f.type == 'M' || f.type == 'G'));
        if (binary) std::memset(record_.data() + f.offset, 0, f.length);
    }
}

int Data4::readRecord(std::uint32_t n) {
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
        return code_.reportError(e4::read, loc::kGoRead, "d4go", {path_.string()});
    }
    positionOn(n);
    keepImageUnderLock(n, record_);
    return 0;
}

std::span<const char> Data4::imageUnderLock(std::uint32_t n) const {
    if (imageOf_ != n || n == 0 || lockedRecords_.count(n) == 0) return {};
    return imageUnderLock_;
}

void Data4::keepImageUnderLock(std::uint32_t n, std::span<const char> bytes) {
    assert(bytes.size() == schema_.recordLength && "a whole record of the table");
    if (lockedRecords_.count(n) == 0) {
        if (imageOf_ == n) imageOf_ = 0;
        return;
    }
    imageUnderLock_.assign(bytes.begin(), bytes.end());
    imageOf_ = n;
}

void Data4::moveToEnd(long count) {
    recNo_ = count < 0 ? 1 : count + 1;
    atEnd_ = true;
    blankRecord();
    changed_ = false;
}

std::int64_t Data4::countInHeader() {
    char bytes[4];
    if (file_.readAt(kRecordCountOffset, bytes) != 4) return -1;
    return readLe32(bytes);
}

long Data4::countOnDisk() {
    const std::int64_t count = countInHeader();
    if (count < 0)
        return code_.reportError(e4::read, loc::kRecordCountRead, "d4recCount", {path_.string()});
    // The count is signed here: one with its top bit set counts as none.
    const auto signedCount = static_cast<std::int32_t>(static_cast<std::uint32_t>(count));
    return signedCount < 0 ? 0 : signedCount;
}

long Data4::recordCount() {
    if (appendLocked_ || wholeTableLocked_) return countUnderLock_;
    return countOnDisk();
}

void Data4::holdCount(std::uint32_t count) {
    assert((appendLocked_ || wholeTableLocked_) && "the caller holds the append or the table lock");
    countUnderLock_ = count;
}

int Data4::lockRange(std::uint64_t offset, std::uint64_t length, int location) {
    if (readOnly_) return 0;  // no locks are taken on a read-only table
    for (int attempt = 1;; ++attempt) {
        switch (file_.lock(offset, length)) {
            case platform::LockOutcome::Granted:
                return 0;
            case platform::LockOutcome::Failed:
                return code_.reportError(e4::lock, location, "lock", {path_.string()});
            case platform::LockOutcome::HeldElsewhere:
                break;
        }
        if (code_.lockTries > 0 && attempt >= code_.lockTries) return r4locked;
        // Nothing held back may keep another program waiting on us while we wait on it.
        if (code_.heldWrites) code_.heldWrites->flushHeld();
        code_.waitBetweenLockAttempts();
    }
}

int Data4::lockRecord(std::uint32_t n, int location) {
    assert(n > 0 && "records count from 1");
    if (holdsRecord(n)) {
        if (code_.heldWrites) code_.heldWrites->callerHolds(*this, n);
        return 0;
    }
    const int r = lockRange(lockpos::record(schema_, n), 1, location);
    if (r == 0) lockedRecords_.insert(n);
    return r;
}

int Data4::lockAppend(int location) {
    if (appendLocked_ || wholeTableLocked_) return 0;
    const int r = lockRange(lockpos::kAppend, 1, location);
    if (r == 0) appendLocked_ = true;
    return r;
}

int Data4::lockWholeTable(int location) {
    if (wholeTableLocked_) return 0;
    const int r = lockRange(lockpos::kWholeTableStart, lockpos::kWholeTableLength, location);
    if (r != 0) return r;
    wholeTableLocked_ = true;
    lockedRecords_.clear();  // the range holds them now
    imageOf_ = 0;            // a whole-table writer (a pack) rewrites records in place
    return 0;
}

void Data4::unlockRecord(std::uint32_t n) {
    if (code_.heldWrites && lockedRecords_.count(n) && code_.heldWrites->keepsLock(*this, n))
        return;
    if (lockedRecords_.erase(n) == 0) return;
    if (imageOf_ == n) imageOf_ = 0;
    if (!readOnly_) file_.unlock(lockpos::record(schema_, n), 1);
}

void Data4::unlockAppend() {
    if (!appendLocked_) return;
    appendLocked_ = false;
    if (!readOnly_) file_.unlock(lockpos::kAppend, 1);
}

void Data4::unlockWholeTable() {
    if (!wholeTableLocked_) return;
    wholeTableLocked_ = false;
    if (!readOnly_) file_.unlock(lockpos::kWholeTableStart, lockpos::kWholeTableLength);
}

void Data4::releaseLocks() {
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
    if (appendLocked_) file_.unlock(lockpos::kAppend, 1);
    if (wholeTableLocked_) file_.unlock(lockpos::kWholeTableStart, lockpos::kWholeTableLength);
    appendLocked_ = wholeTableLocked_ = false;
}

bool writeHeaderCount(Data4& t, std::uint32_t count) {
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
