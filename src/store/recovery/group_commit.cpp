#include "store/recovery/group_commit.h"

#include <algorithm>
#include <cassert>
#include <memory>

#include "store/coding.h"
#include "store/error_locations.h"
#include "store/format/dbf_header.h"
#include "store/index/table_index.h"
#include "store/recovery/journaled_table.h"
#include "store/recovery/table_journal.h"
#include "store/recovery/unit_log.h"
#include "store/table/record_file.h"

namespace store {

WriteGroup::WriteGroup(TableContext& code, UnitLog& log) : code_(code), log_(log) {
    assert(!code.heldWrites && "one group per context at a time");
    code_.heldWrites = this;
    log_.holdCommits(true);
}

WriteGroup::~WriteGroup() {
    // Dropped: nothing held reaches the file, the held index pages neither.
    std::vector<Held> dropped = std::move(held_);
    held_.clear();
    for (Held& h : dropped) h.table->forgetImageUnderLock();
    releaseIndexes();
    releaseKeptLocks(dropped);
    releaseAppendLocks();
    log_.holdCommits(false);
    if (code_.heldWrites == this) code_.heldWrites = nullptr;
}

WriteGroup* WriteGroup::of(TableContext& code) {
    // The context's only kind of held writes.
    return static_cast<WriteGroup*>(code.heldWrites);
}

const WriteGroup::Held* WriteGroup::find(const RecordFile& table, std::uint32_t n) const {
    for (const Held& h : held_) {
        if (h.table == &table && h.n == n) return &h;
    }
    return nullptr;
}

Status WriteGroup::holdWrite(RecordFile& table, std::uint32_t n, std::span<const char> before,
                             std::span<const char> after, int location) {
    return hold(table, n, before, after, location, nullptr);
}

Status WriteGroup::holdIndexedWrite(JournaledTable& table, std::uint32_t n,
                                    std::span<const char> before, std::span<const char> after,
                                    int location) {
    if (!failed_.isOk()) return failed_;
    if (Status r = holdIndex(table); !r.isOk()) return r;
    return hold(table, n, before, after, location, &table);
}

Status WriteGroup::holdIndex(JournaledTable& table) {
    assert(table.index() && table.index()->holdsLock() && "the caller holds the index lock");
    if (!failed_.isOk()) return failed_;
    if (std::find(indexed_.begin(), indexed_.end(), &table) != indexed_.end()) return Status::ok();
    auto session = std::make_unique<SessionMarker>();
    if (const Status s = session->begin(table, loc::kGroupSession); !s.isOk()) return s;
    table.index()->holdForGroup();
    indexed_.push_back(&table);
    sessions_.push_back(std::move(session));
    return Status::ok();
}

Status WriteGroup::holdAppend(JournaledTable& table, std::uint32_t n, std::uint32_t countBefore,
                              std::span<const char> record, int location) {
    assert(table.holdsAppend() && table.holdsRecord(n) && n == countBefore + 1 &&
           "the caller holds the append lock and the new record's");
    assert(table.index() && table.index()->holdsLock() && "the caller holds the index lock");
    if (!failed_.isOk()) return failed_;
    if (Status r = holdIndex(table); !r.isOk()) return r;
    if (Status r = log_.logHeldAppend(table, n, countBefore, record, location); !r.isOk()) return r;
    if (Status r = table.index()->insertEntries(n, record); !r.isOk()) {
        fail(r);  // the held pages may be half changed
        return r;
    }
    if (AppendedTo* to = appendedTo(table)) {
        assert(to->count == countBefore && "appends follow each other");
        to->count = n;
    } else {
        appendedTo_.push_back({&table, countBefore, n});
    }
    held_.push_back({&table, n, std::vector<char>(record.begin(), record.end()),
                     std::vector<char>(record.begin(), record.end()), false, &table, holds_, holds_,
                     true});
    ++holds_;
    return Status::ok();
}

WriteGroup::AppendedTo* WriteGroup::appendedTo(const RecordFile& table) {
    for (AppendedTo& a : appendedTo_) {
        if (a.table == &table) return &a;
    }
    return nullptr;
}

std::int64_t WriteGroup::heldCount(const RecordFile& table) const {
    for (const AppendedTo& a : appendedTo_) {
        if (a.table == &table) return a.count;
    }
    return -1;
}

bool WriteGroup::keepsAppendLock(const RecordFile& table) const {
    return heldCount(table) >= 0;
}

void WriteGroup::releaseAppendLocks() {
    // Nothing appended is held any more, so the tables let the locks go for real.
    const std::vector<AppendedTo> done = std::move(appendedTo_);
    appendedTo_.clear();
    for (const AppendedTo& a : done) a.table->unlockAppend();
}

Status WriteGroup::hold(RecordFile& table, std::uint32_t n, std::span<const char> before,
                        std::span<const char> after, int location, JournaledTable* indexed) {
    assert(table.holdsRecord(n) && "the caller holds the record's lock");
    if (!failed_.isOk()) return failed_;  // nothing more joins a group that cannot be flushed
    if (Status r = log_.logHeldWrite(table, n, before, after, location); !r.isOk()) return r;
    // A record written twice in the group keeps its place and takes the later bytes.
    if (Held* h = const_cast<Held*>(find(table, n))) {
        h->bytes.assign(after.begin(), after.end());
        h->released = false;
        if (indexed) h->indexed = indexed;
        h->lastHold = holds_++;
        return Status::ok();
    }
    held_.push_back({&table, n, std::vector<char>(after.begin(), after.end()),
                     std::vector<char>(before.begin(), before.end()), false, indexed, holds_,
                     holds_});
    ++holds_;
    return Status::ok();
}

std::span<const char> WriteGroup::heldImage(const RecordFile& table, std::uint32_t n) const {
    const Held* h = find(table, n);
    return h ? std::span<const char>(h->bytes) : std::span<const char>();
}

bool WriteGroup::keepsLock(const RecordFile& table, std::uint32_t n) {
    Held* h = const_cast<Held*>(find(table, n));
    if (!h) return false;
    h->released = true;
    return true;
}

void WriteGroup::callerHolds(const RecordFile& table, std::uint32_t n) {
    if (Held* h = const_cast<Held*>(find(table, n))) h->released = false;
}

void WriteGroup::releaseKeptLocks(std::vector<Held>& done) {
    // Nothing of these is held any more, so the tables let the locks go for real.
    for (Held& h : done) {
        if (h.released) h.table->unlockRecord(h.n);
    }
}

bool WriteGroup::dropHeldFrom(std::size_t mark) {
    if (holdsAtFlush_ > mark) return false;  // a flush since wrote some of them
    // The records first held since the mark are the last ones held (in order of first write).
    const auto first = std::find_if(held_.begin(), held_.end(),
                                    [mark](const Held& h) { return h.firstHold >= mark; });
    if (std::any_of(held_.begin(), first, [mark](const Held& h) { return h.lastHold >= mark; }))
        return false;
    if (first == held_.end()) return true;
    if (!failed_.isOk()) return false;
    // Their entries back as the records stand on the file, last write first, in the held
    // pages (a record appended: its entries out): the index then holds what it held before them.
    for (auto it = held_.end(); it != first;) {
        --it;
        if (!it->indexed) continue;
        const Status s = it->appended
                             ? it->indexed->index()->removeEntries(it->n, it->bytes)
                             : it->indexed->index()->changeEntries(it->n, it->bytes, it->onFile);
        if (!s.isOk()) {
            fail(s);  // the held pages may be half changed
            return false;
        }
    }
    // The records appended since are the last ones of their tables: each count goes back to
    // the record before the first of them, and a table left with none appended gets its
    // append lock back.
    for (auto it = first; it != held_.end(); ++it) {
        if (!it->appended) continue;
        AppendedTo* to = appendedTo(*it->table);
        assert(to && "a held append is counted");
        to->count = std::min(to->count, it->n - 1);
    }
    for (auto it = appendedTo_.begin(); it != appendedTo_.end();) {
        if (it->count > it->countOnFile) {
            it->table->holdCount(it->count);
            ++it;
            continue;
        }
        JournaledTable* table = it->table;
        table->holdCount(it->countOnFile);
        it = appendedTo_.erase(it);
        table->unlockAppend();
    }
    const std::size_t count = static_cast<std::size_t>(first - held_.begin());
    std::vector<Held> dropped(std::make_move_iterator(held_.begin() + static_cast<long>(count)),
                              std::make_move_iterator(held_.end()));
    held_.resize(count);
    // The tables hold the dropped bytes as the image under the lock: the file has the old ones.
    for (Held& h : dropped) h.table->forgetImageUnderLock();
    releaseKeptLocks(dropped);
    return true;
}

void WriteGroup::forgetTable(const RecordFile* table) {
    held_.erase(std::remove_if(held_.begin(), held_.end(),
                               [table](const Held& h) { return h.table == table; }),
                held_.end());
    std::erase_if(appendedTo_, [table](const AppendedTo& a) { return a.table == table; });
    for (auto it = indexed_.begin(); it != indexed_.end();) {
        if (static_cast<const RecordFile*>(*it) != table) {
            ++it;
            continue;
        }
        if ((*it)->index()) (*it)->index()->releaseHeld();
        sessions_.erase(sessions_.begin() + (it - indexed_.begin()));
        it = indexed_.erase(it);
    }
}

void WriteGroup::releaseIndexes() {
    for (JournaledTable* t : indexed_) {
        if (t->index()) t->index()->releaseHeld();
    }
    indexed_.clear();
    // A mark not finished stays on the disk: the next open repairs its table.
    sessions_.clear();
}

// The records appended, as they were appended (blank), with the end-of-file mark after the
// last, forced to the disk; then each table's count after them, forced too; then "appends
// reached", forced. So a cut leaves each table counting what it counted before the group's
// appends or all of them, whole (never a count between, which recovery could not tell from
// another program's pack), and no later image of those records goes to the file before they
// count as reached: a cut while the flush writes those tears them over our own blank, and a
// change another program makes to one of them after the cut is told from an append of its own
// in our slot.
Status WriteGroup::writeAppends() {
    for (const Held& h : held_) {
        if (!h.appended) continue;
        RecordFile& t = *h.table;
        const std::uint64_t at =
            t.schema().headerLength + static_cast<std::uint64_t>(h.n - 1) * t.schema().recordLength;
        std::vector<char> bytes = h.onFile;
        const AppendedTo& to = *appendedTo(t);
        if (h.n == to.count && !t.schema().isVisualFoxPro()) bytes.push_back('\x1A');
        if (!t.file().writeAt(at, bytes)) {
            cutAfterRecords(*h.indexed, to.countOnFile);
            return Status::of(Status::Kind::WriteFailed, loc::kGroupWrite, "d4appendBlank",
                              {t.path().string()});
        }
    }
    const auto syncAll = [&] {
        for (const AppendedTo& a : appendedTo_) {
            if (!a.table->file().sync())
                return Status::of(Status::Kind::WriteFailed, loc::kGroupSync, "d4appendBlank",
                                  {a.table->path().string()});
        }
        return Status::ok();
    };
    if (Status r = syncAll(); !r.isOk()) return r;
    for (const AppendedTo& a : appendedTo_) {
        if (!writeHeaderCount(*a.table, a.count)) {
            cutAfterRecords(*a.table, a.countOnFile);
            return Status::of(Status::Kind::WriteFailed, loc::kGroupWrite, "d4appendBlank",
                              {a.table->path().string()});
        }
    }
    if (Status r = syncAll(); !r.isOk()) return r;
    return log_.logAppendsReached(loc::kGroupIntents);
}

Status WriteGroup::flush(bool always) {
    // A flush that failed ends what the group can prove: however its caller went on (the wait
    // for another program's lock does), every later flush answers that failure and logs
    // nothing, so recovery settles the group's units as cut short.
    if (!failed_.isOk()) return failed_;
    if (flushing_ || (held_.empty() && indexed_.empty() && !always)) return Status::ok();
    flushing_ = true;
    // What it writes can no longer be dropped.
    holdsAtFlush_ = holds_;
    // Every intent of the group on the disk before any of its writes is handed to the file,
    // with the entry that says its flush began (a held intent it does not follow never reached
    // a file: write_unit.h).
    Status r = log_.logFlushBegins(loc::kGroupIntents);
    if (r.isOk()) r = log_.forceIntents(loc::kGroupIntents);
    if (r.isOk() && !appendedTo_.empty()) r = writeAppends();
    std::vector<RecordFile*> written;
    for (const Held& h : held_) {
        if (!r.isOk()) break;
        if (h.appended && h.bytes == h.onFile) continue;  // on the file as appended already
        RecordFile& t = *h.table;
        const std::uint64_t at =
            t.schema().headerLength + static_cast<std::uint64_t>(h.n - 1) * t.schema().recordLength;
        if (!t.file().writeAt(at, h.bytes)) {
            // A write cut short must not leave half a record behind: the record as the group
            // found it goes back (an appended one as it was appended), which recovery then reads
            // as never written.
            t.file().writeAt(at, h.onFile);
            r = Status::of(Status::Kind::WriteFailed, loc::kGroupWrite, "d4write",
                           {t.path().string()});
            break;
        }
        if (std::find(written.begin(), written.end(), &t) == written.end()) written.push_back(&t);
    }
    // The index pages after the records they point at.
    for (JournaledTable* t : indexed_) {
        if (!r.isOk()) break;
        if (const Status s = t->index()->writeHeld(); !s.isOk()) r = s;
    }
    for (RecordFile* t : written) {
        if (r.isOk() && !t->file().sync())
            r = Status::of(Status::Kind::WriteFailed, loc::kGroupSync, "d4write",
                           {t->path().string()});
    }
    // Each index forced to the disk before its mark goes (a mark left, or a failed sync, only
    // costs the next open a repair); only then may "flushed" say the group's writes are there.
    for (std::size_t i = 0; i < indexed_.size() && r.isOk(); ++i) {
        if (!indexed_[i]->index()->sync()) {
            r = Status::of(Status::Kind::WriteFailed, loc::kGroupSync, "d4write",
                           {indexed_[i]->path().string()});
            break;
        }
        sessions_[i]->finishForced();
    }
    // Not forced: the next intent, or the log's emptying after the anchor, comes after it.
    if (r.isOk()) r = log_.logFlushed(loc::kGroupFlushed);
    std::vector<Held> done = std::move(held_);
    held_.clear();
    if (!r.isOk()) {
        failed_ = r;
        // Not known on the disk: the next read goes to the file.
        for (Held& h : done) h.table->forgetImageUnderLock();
    }
    releaseIndexes();
    releaseKeptLocks(done);
    releaseAppendLocks();
    flushing_ = false;
    return r;
}

}  // namespace store
