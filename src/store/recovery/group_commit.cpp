#include "store/recovery/group_commit.h"

#include <algorithm>
#include <cassert>

#include "store/recovery/unit_log.h"
#include "store/table/record_file.h"
#include "store/error_locations.h"

namespace store {

WriteGroup::WriteGroup(TableContext& code, UnitLog& log) : code_(code), log_(log) {
    assert(!code.heldWrites && "one group per context at a time");
    code_.heldWrites = this;
    log_.holdCommits(true);
}

WriteGroup::~WriteGroup() {
    dropHeldFrom(0);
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

int WriteGroup::holdWrite(RecordFile& table, std::uint32_t n, std::span<const char> before,
                          std::span<const char> after, int location) {
    assert(table.holdsRecord(n) && "the caller holds the record's lock");
    if (failed_ != 0) return failed_;  // nothing more joins a group that cannot be flushed
    if (const int r = code_.report(log_.logHeldWrite(table, n, before, after, location)); r != 0) return r;
    // A record written twice in the group keeps its place and takes the later bytes.
    if (Held* h = const_cast<Held*>(find(table, n))) {
        h->bytes.assign(after.begin(), after.end());
        h->released = false;
        return 0;
    }
    held_.push_back({&table, n, std::vector<char>(after.begin(), after.end()), false});
    return 0;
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

void WriteGroup::dropHeldFrom(std::size_t count) {
    if (count >= held_.size()) return;
    std::vector<Held> dropped(std::make_move_iterator(held_.begin() + static_cast<long>(count)),
                              std::make_move_iterator(held_.end()));
    held_.resize(count);
    // The tables hold the dropped bytes as the image under the lock: the file has the old ones.
    for (Held& h : dropped) h.table->forgetImageUnderLock();
    releaseKeptLocks(dropped);
}

void WriteGroup::forgetTable(const RecordFile* table) {
    held_.erase(std::remove_if(held_.begin(), held_.end(),
                               [table](const Held& h) { return h.table == table; }),
                held_.end());
}

int WriteGroup::flush(bool always) {
    // A flush that failed ends what the group can prove: however its caller went on (the wait
    // for another program's lock does), every later flush answers that failure and logs
    // nothing, so recovery settles the group's units as cut short.
    if (failed_ != 0) return failed_;
    if (flushing_ || (held_.empty() && !always)) return 0;
    flushing_ = true;
    // Every intent of the group on the disk before any of its writes is handed to the file.
    int r = code_.report(log_.forceIntents(loc::kGroupIntents));
    std::vector<RecordFile*> written;
    for (const Held& h : held_) {
        if (r != 0) break;
        RecordFile& t = *h.table;
        const std::uint64_t at =
            t.schema().headerLength + static_cast<std::uint64_t>(h.n - 1) * t.schema().recordLength;
        if (!t.file().writeAt(at, h.bytes)) {
            r = code_.report(Status::of(Status::Kind::WriteFailed, loc::kGroupWrite, "d4write", {t.path().string()}));
            break;
        }
        if (std::find(written.begin(), written.end(), &t) == written.end()) written.push_back(&t);
    }
    for (RecordFile* t : written) {
        if (r == 0 && !t->file().sync())
            r = code_.report(Status::of(Status::Kind::WriteFailed, loc::kGroupSync, "d4write", {t->path().string()}));
    }
    // Not forced: the next intent, or the log's emptying after the anchor, comes after it.
    if (r == 0) r = code_.report(log_.logFlushed(loc::kGroupFlushed));
    std::vector<Held> done = std::move(held_);
    held_.clear();
    if (r != 0) {
        failed_ = r;
        // Not known on the disk: the next read goes to the file.
        for (Held& h : done) h.table->forgetImageUnderLock();
    }
    releaseKeptLocks(done);
    flushing_ = false;
    return r;
}

}  // namespace store
