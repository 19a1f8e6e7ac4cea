#include "store/write_unit.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "store/data4.h"
#include "store/dbf_header.h"
#include "store/kit.h"
#include "store/table_index.h"
#include "store/table_journal.h"

namespace store {

namespace {

enum class EntryKind : std::uint8_t { Write = 1, Append = 2 };

constexpr std::size_t kEntryHeaderSize = 12;  // payload length, then its checksum
constexpr std::uint32_t kLargestPayload = 1u << 24;

std::uint64_t checksumOf(std::span<const char> bytes) {
    std::uint64_t value = 0xcbf29ce484222325ull;
    for (const char c : bytes) {
        value ^= static_cast<unsigned char>(c);
        value *= 0x100000001b3ull;
    }
    return value;
}

void putLe64(std::vector<char>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void putLe32(std::vector<char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::uint64_t getLe64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::filesystem::path logPathFor(const std::filesystem::path& anchorFile) {
    const std::string extension = anchorFile.extension().string();
    const bool upper = std::any_of(extension.begin(), extension.end(),
                                   [](unsigned char c) { return std::isupper(c) != 0; });
    std::filesystem::path path = anchorFile;
    path.replace_extension(upper ? ".CQU" : ".cqu");
    return path;
}

struct Entry {
    EntryKind kind = EntryKind::Write;
    std::string path;
    std::uint32_t recordNumber = 0;
    std::uint32_t countBefore = 0;
    std::vector<char> before;  // an append: the blank record it added
    std::vector<char> after;
};

std::vector<char> payloadOf(EntryKind kind, const Data4& table, std::uint32_t recordNumber,
                            std::uint32_t countBefore, std::span<const char> first,
                            std::span<const char> second) {
    const std::string path = table.path.string();
    std::vector<char> out;
    out.reserve(15 + path.size() + first.size() + second.size());
    out.push_back(static_cast<char>(kind));
    putLe32(out, recordNumber);
    putLe32(out, static_cast<std::uint32_t>(first.size()));
    putLe32(out, countBefore);
    out.push_back(static_cast<char>(path.size() & 0xFF));
    out.push_back(static_cast<char>((path.size() >> 8) & 0xFF));
    out.insert(out.end(), path.begin(), path.end());
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

bool parsePayload(std::span<const char> p, Entry* e) {
    if (p.size() < 15) return false;
    e->kind = static_cast<EntryKind>(p[0]);
    if (e->kind != EntryKind::Write && e->kind != EntryKind::Append) return false;
    e->recordNumber = readLe32(p.data() + 1);
    const std::uint32_t length = readLe32(p.data() + 5);
    e->countBefore = readLe32(p.data() + 9);
    const std::size_t pathLength = readLe16(p.data() + 13);
    const std::size_t images = e->kind == EntryKind::Write ? 2 : 1;
    if (e->recordNumber == 0 || p.size() != 15 + pathLength + images * std::size_t{length})
        return false;
    e->path.assign(p.data() + 15, pathLength);
    const char* image = p.data() + 15 + pathLength;
    e->before.assign(image, image + length);
    if (images == 2) e->after.assign(image + length, image + 2 * std::size_t{length});
    return true;
}

// The complete entries at the start of the log; a torn last one is not among them.
std::vector<Entry> readEntries(platform::File& file, std::uint64_t size) {
    std::vector<Entry> entries;
    std::vector<char> bytes(static_cast<std::size_t>(size));
    if (file.readAt(0, bytes) != static_cast<std::int64_t>(bytes.size())) return entries;
    std::size_t at = 0;
    while (at + kEntryHeaderSize <= bytes.size()) {
        const std::uint32_t length = readLe32(bytes.data() + at);
        if (length > kLargestPayload || at + kEntryHeaderSize + length > bytes.size()) break;
        const std::span<const char> payload(bytes.data() + at + kEntryHeaderSize, length);
        if (checksumOf(payload) != getLe64(bytes.data() + at + 4)) break;
        Entry e;
        if (!parsePayload(payload, &e)) break;
        entries.push_back(std::move(e));
        at += kEntryHeaderSize + length;
    }
    return entries;
}

long countOnDisk(Data4& t) {
    char bytes[4];
    if (t.file.readAt(kRecordCountOffset, bytes) != 4) return -1;
    return static_cast<long>(readLe32(bytes));
}

// The tables, locks and record images one recovery works with.
class Undo {
  public:
    explicit Undo(Code4& code) : code_(code) {}
    ~Undo() {
        for (auto& [table, n] : lockedRecords_) {
            table->file.unlock(lockpos::record(table->schema, n), 1);
            table->lockedRecords.erase(n);
        }
        for (Data4* table : appendLocked_) {
            table->file.unlock(lockpos::kAppend, 1);
            table->appendLocked = false;
        }
        for (Data4* table : opened_) d4close(table);
    }

    // The table of an entry, opened in the anchor's context when it is not open yet.
    int table(const std::string& path, Data4** out) {
        for (const auto& open : code_.tables()) {
            if (open->path.string() == path) {
                *out = open.get();
                return open->settle(95309);
            }
        }
        Data4* t = d4open(code_, path);
        if (!t) return code_.inErrorState() ? code_.errorCode() : r4locked;
        opened_.push_back(t);
        *out = t;
        return t->settle(95309);
    }

    int lockRecord(Data4& t, std::uint32_t n) {
        if (t.holdsRecord(n)) return 0;
        const int r = t.lockRange(lockpos::record(t.schema, n), 1, 95301);
        if (r != 0) return r;
        t.lockedRecords.insert(n);
        lockedRecords_.emplace_back(&t, n);
        return 0;
    }

    int lockAppend(Data4& t) {
        if (t.appendLocked || t.wholeTableLocked) return 0;
        const int r = t.lockRange(lockpos::kAppend, 1, 95302);
        if (r != 0) return r;
        t.appendLocked = true;
        t.countUnderLock = static_cast<std::uint32_t>(std::max(0L, countOnDisk(t)));
        appendLocked_.push_back(&t);
        return 0;
    }

    // The record as the undo has left it so far (read from the disk the first time).
    int image(Data4& t, std::uint32_t n, std::vector<char>** out) {
        auto [it, fresh] = images_.try_emplace({&t, n});
        if (fresh) {
            it->second.resize(t.schema.recordLength);
            const std::uint64_t at =
                t.schema.headerLength + std::uint64_t{n - 1} * t.schema.recordLength;
            if (t.file.readAt(at, it->second) != static_cast<std::int64_t>(it->second.size()))
                return code_.reportError(e4::read, 95303, "unit recovery", {t.path.string()});
        }
        *out = &it->second;
        return 0;
    }

  private:
    Code4& code_;
    std::vector<Data4*> opened_;
    std::vector<std::pair<Data4*, std::uint32_t>> lockedRecords_;
    std::vector<Data4*> appendLocked_;
    std::map<std::pair<Data4*, std::uint32_t>, std::vector<char>> images_;
};

// Takes away record n, the last one, that an undone append had added: its tag entries, the
// count, the bytes. One session of the table's journal, so a kill in it is repaired.
int removeLastRecord(Data4& t, std::uint32_t n, std::span<const char> record) {
    int r = 0;
    if (t.index && (r = t.index->beginWrites()) != 0) return r;
    SessionMarker session;
    if ((r = session.begin(t, 95401)) != 0) {
        if (t.index) t.index->releaseWrites();
        return r;
    }
    if (t.index) r = t.index->removeEntries(n, record);
    if (r == 0) {
        char count[4];
        writeLe32(count, n - 1);
        if (!t.file.writeAt(kRecordCountOffset, count) || !cutAfterRecords(t, n - 1))
            r = t.code.reportError(e4::write, 95402, "unit recovery", {t.path.string()});
    }
    if (r == 0 && t.index) r = t.index->bumpChangeCounter();
    if (r == 0) session.finish();
    if (t.index) t.index->releaseWrites();
    if (r == 0) t.countUnderLock = n - 1;
    return r;
}

}  // namespace

UnitLog::~UnitLog() {
    if (anchor_.code.activeUnit == this) anchor_.code.activeUnit = nullptr;
    // An empty log is not kept: the folder holds no file of ours between runs.
    if (file_.isOpen() && size_ == 0) platform::removeFile(logPathFor(anchor_.path));
}

int UnitLog::open(Data4& anchor, std::unique_ptr<UnitLog>* out) {
    Code4& code = anchor.code;
    const std::filesystem::path path = logPathFor(anchor.path);
    const std::int64_t budget =
        code.lockTries > 0 ? std::int64_t{code.lockTries} * code.lockDelay * 10 : -1;
    const std::int64_t start = platform::monotonicMilliseconds();
    for (;;) {
        int error = 0;
        platform::File file =
            platform::File::create(path, &error, platform::File::CreateMode::Keep);
        if (!file.isOpen()) {
            if (creationRefused(error)) return 0;
            return code.reportError(e4::open, 95101, "write unit",
                                    {path.string(), std::strerror(error)});
        }
        switch (file.lock(0, 1)) {
            case platform::LockOutcome::Granted: {
                const std::optional<platform::File::Status> status = file.status();
                if (!status)
                    return code.reportError(e4::read, 95102, "write unit", {path.string()});
                // Removed by the applier that held it before us: that name is a new file now.
                if (status->links == 0) continue;
                std::unique_ptr<UnitLog> log(new UnitLog(anchor, std::move(file)));
                log->size_ = static_cast<std::uint64_t>(status->size);
                *out = std::move(log);
                return 0;
            }
            case platform::LockOutcome::Failed:
                return code.reportError(e4::lock, 95103, "write unit", {path.string()});
            case platform::LockOutcome::HeldElsewhere:
                break;
        }
        if (budget >= 0 && platform::monotonicMilliseconds() - start >= budget) return r4locked;
        platform::sleepMilliseconds(code.lockDelay * 10);
    }
}

int UnitLog::addEntry(std::span<const char> payload, int location) {
    std::vector<char> entry;
    entry.reserve(kEntryHeaderSize + payload.size());
    putLe32(entry, static_cast<std::uint32_t>(payload.size()));
    putLe64(entry, checksumOf(payload));
    entry.insert(entry.end(), payload.begin(), payload.end());
    if (!file_.writeAt(size_, entry)) {
        return anchor_.code.reportError(e4::write, location, "write unit",
                                        {logPathFor(anchor_.path).string()});
    }
    size_ += entry.size();
    return 0;
}

int UnitLog::logWrite(Data4& table, std::uint32_t recordNumber, std::span<const char> before,
                      std::span<const char> after, int location) {
    return addEntry(payloadOf(EntryKind::Write, table, recordNumber, 0, before, after), location);
}

int UnitLog::logAppend(Data4& table, std::uint32_t recordNumber, std::uint32_t countBefore,
                       std::span<const char> blank, int location) {
    return addEntry(payloadOf(EntryKind::Append, table, recordNumber, countBefore, blank, {}),
                    location);
}

int UnitLog::begin() {
    if (size_ != 0) return r4locked;  // recover() first
    active_ = true;
    anchor_.code.activeUnit = this;
    changedBefore_.clear();
    for (const auto& t : anchor_.code.tables()) {
        if (t->changed) changedBefore_.push_back(t.get());
    }
    return 0;
}

void UnitLog::forgetTable(const Data4* table) {
    changedBefore_.erase(std::remove(changedBefore_.begin(), changedBefore_.end(), table),
                         changedBefore_.end());
}

int UnitLog::commit() {
    active_ = false;
    if (anchor_.code.activeUnit == this) anchor_.code.activeUnit = nullptr;
    if (!file_.truncate(0)) {
        // The log stays full: the next recovery undoes a unit that was complete, and its
        // request, whose mark is undone with it, is applied again from the start.
        return anchor_.code.reportError(e4::write, 95201, "write unit",
                                        {logPathFor(anchor_.path).string()});
    }
    size_ = 0;
    return 0;
}

void UnitLog::abandon() {
    active_ = false;
    if (anchor_.code.activeUnit == this) anchor_.code.activeUnit = nullptr;
    // A change still in a record buffer belongs to the unit: written later, outside it, it
    // would outlive the undo of the rest.
    for (const auto& t : anchor_.code.tables()) {
        if (std::find(changedBefore_.begin(), changedBefore_.end(), t.get()) ==
            changedBefore_.end())
            t->changed = false;
    }
}

int UnitLog::recover() {
    if (size_ == 0) return 0;
    Code4& code = anchor_.code;
    const std::vector<Entry> entries = readEntries(file_, size_);
    // The undo's own writes belong to no unit.
    struct NoUnit {
        explicit NoUnit(Code4& c) : code(c), kept(std::exchange(c.activeUnit, nullptr)) {}
        ~NoUnit() { code.activeUnit = kept; }
        Code4& code;
        UnitLog* kept;
    } noUnit(code);
    Undo undo(code);

    // Every record the entries name, locked; and the append lock where a record was added.
    std::vector<Data4*> tables(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        int r = undo.table(e.path, &tables[i]);
        if (r != 0) return r;
        Data4& t = *tables[i];
        if (t.schema.recordLength != e.before.size())
            return code.reportError(e4::data, 95304, "unit recovery", {e.path});
        if (e.kind == EntryKind::Append && (r = undo.lockAppend(t)) != 0) return r;
        if ((r = undo.lockRecord(t, e.recordNumber)) != 0) return r;
    }

    // Last entry first: which changes are on the disk, and whether every record still holds
    // what the unit left there.
    struct Step {
        std::size_t entry;
        bool removeRecord;  // an append: cut off (still the last record) or marked deleted
    };
    std::vector<Step> steps;
    bool conflict = false;
    for (std::size_t i = entries.size(); i-- > 0 && !conflict;) {
        const Entry& e = entries[i];
        Data4& t = *tables[i];
        if (e.kind == EntryKind::Append) {
            const long count = countOnDisk(t);
            if (count < 0) return code.reportError(e4::read, 95305, "unit recovery", {e.path});
            if (count <= static_cast<long>(e.countBefore)) continue;  // never added, or taken away
            std::vector<char>* now = nullptr;
            if (int r = undo.image(t, e.recordNumber, &now); r != 0) return r;
            if (*now != e.before) {
                conflict = true;
                break;
            }
            steps.push_back({i, count == static_cast<long>(e.recordNumber)});
            continue;
        }
        std::vector<char>* now = nullptr;
        if (int r = undo.image(t, e.recordNumber, &now); r != 0) return r;
        if (*now == e.after && e.after != e.before) {
            steps.push_back({i, false});
            *now = e.before;
        } else if (*now == e.before) {
            // Not written yet, or undone by a recovery that was itself cut short.
        } else if (i + 1 == entries.size()) {
            // The last write, cut short: its old bytes go back.
            steps.push_back({i, false});
            *now = e.before;
        } else {
            conflict = true;
        }
    }

    if (!conflict) {
        for (const Step& step : steps) {
            const Entry& e = entries[step.entry];
            Data4& t = *tables[step.entry];
            int r = 0;
            if (e.kind == EntryKind::Write) {
                r = t.replaceRecord(e.recordNumber, e.before, 95306);
            } else if (step.removeRecord) {
                r = removeLastRecord(t, e.recordNumber, e.before);
            } else {
                std::vector<char> deleted = e.before;
                deleted[0] = '*';
                r = t.replaceRecord(e.recordNumber, deleted, 95307);
            }
            if (r != 0) return r;  // the log stays: the next recovery finds the rest
        }
    }
    // Undone, or not to be undone: either way the log is done with.
    if (!file_.truncate(0))
        return code.reportError(e4::write, 95308, "unit recovery",
                                {logPathFor(anchor_.path).string()});
    size_ = 0;
    return 0;
}

WriteUnit::WriteUnit(Data4* anchor) {
    if (!anchor->unitLog) {
        status_ = UnitLog::open(*anchor, &anchor->unitLog);
        if (status_ != 0 || !anchor->unitLog) return;
    }
    UnitLog& log = *anchor->unitLog;
    if (log.active()) {
        status_ = r4locked;  // units do not nest
        return;
    }
    if ((status_ = log.recover()) != 0) return;
    if ((status_ = log.begin()) != 0) return;
    log_ = &log;
}

WriteUnit::~WriteUnit() {
    if (log_) log_->abandon();
}

int WriteUnit::commit() {
    if (!log_) return status_;
    const int r = log_->commit();
    log_ = nullptr;
    return r;
}

int recoverWriteUnit(Data4* anchor) {
    if (anchor->unitLog) return anchor->unitLog->active() ? 0 : anchor->unitLog->recover();
    if (anchor->readOnly) return 0;
    int error = 0;
    switch (platform::pathState(logPathFor(anchor->path), &error)) {
        case platform::PathState::Absent:
            return 0;
        case platform::PathState::Unknown:
            return anchor->code.reportError(
                e4::open, 95501, "unit recovery",
                {logPathFor(anchor->path).string(), std::strerror(error)});
        case platform::PathState::Present:
            break;
    }
    const int r = UnitLog::open(*anchor, &anchor->unitLog);
    if (r != 0 || !anchor->unitLog) return r;
    return anchor->unitLog->recover();
}

}  // namespace store
