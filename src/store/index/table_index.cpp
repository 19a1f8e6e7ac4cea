#include "store/index/table_index.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/os/clock.h"
#include "platform/os/file.h"
#include "platform/os/paths.h"
#include "store/cdx/index_file.h"
#include "store/cdx/tag_header.h"
#include "store/cdx/verifier.h"
#include "store/expr/expression.h"
#include "store/expr/key_encoding.h"
#include "store/date4.h"
#include "store/field_format.h"
#include "store/error_locations.h"
#include "store/table/record_file.h"

namespace store {

namespace {

using Kind = Status::Kind;

constexpr int kIndexLockRounds = 5;

struct TagState {
    std::string name;
    std::optional<expr::Expression> key;
    std::optional<expr::Expression> filter;
    std::size_t keyLength = 0;
    bool integerKey = false;
    bool characterKeys = false;
    bool numericKeys = false;  // numeric and date keys: the ordered double
    bool descending = false;
    bool collated = false;  // keys are collation weights
    std::string collation;  // its name, when collated
    // Letter case mapped by a code page this engine has no table for: the keys computed here
    // may differ from the other programs' (the table's mark, else 0).
    std::uint8_t unknownCodePage = 0;
    // Keys this engine cannot compute exactly: the tag is kept by other programs only, never
    // written, and its content not compared.
    bool keptByOthers() const { return collated || unknownCodePage != 0; }
};

// A tag's entry for one record: the key, or none when the FOR condition leaves it out.
// recordNumber is what RECNO() gives; comparing two states of one record needs none.
std::optional<std::string> entryFor(const TagState& tag, std::span<const char> record,
                                    std::uint32_t recordNumber = 0) {
    if (tag.filter && !tag.filter->isTrue(record, recordNumber)) return std::nullopt;
    std::string key(tag.keyLength, '\0');
    tag.key->writeKey(record, recordNumber, tag.integerKey, key);
    return key;
}

}  // namespace

struct TableIndex::State {
    explicit State(RecordFile& t) : table(t) {}
    RecordFile& table;
    std::filesystem::path path;
    platform::File file;
    cdx::IndexFile index;
    std::vector<TagState> tags;
    bool locked = false;
    bool keepLocked = false;  // after a pack, until the table closes
    bool heldForGroup = false;  // a group commit holds the lock and the session's writes
    // The leaf the last step in tag order read, while bytes 4..11 of the file (the free-list
    // head and the change counter every writer bumps) stay as they were then.
    struct StepCache {
        int tag = -1;
        char stamp[8] = {};
        cdx::LeafCursor cursor;
    } steps;

    TableContext& code() { return table.context(); }
    // An error of this index file: its path, and what went wrong when there is more to say
    // (the second line is there, empty, when there is not).
    Status fail(Kind kind, int location, std::string_view operation,
                std::string_view detail = {}) const {
        return Status::of(kind, location, operation, {path.string(), detail});
    }
    // A write that would change a tag kept by other programs only: refused as beyond this
    // engine, not as a fault of the file. The details: the index file, the tag, its collation
    // (empty for a tag kept back for its code page) and the code page mark's text.
    Status refuse(const TagState& tag, std::string_view operation) const {
        return Status::of(Kind::Refused, 0, operation,
                          {path.string(), tag.name, tag.collation,
                           tag.collated ? std::string() : codePageMarkText(tag)});
    }
    static std::string codePageMarkText(const TagState& tag) {
        char text[32];
        std::snprintf(text, sizeof text, "code page mark 0x%02X", tag.unknownCodePage);
        return text;
    }
    // What the index file layer answered, as this table's error: a read or a write that
    // failed, else an index this engine cannot read or keep.
    Status failStatus(const Status& status, int location, std::string_view operation) const {
        switch (status.kind()) {
            case Kind::ReadFailed:
                return fail(Kind::ReadFailed, location, operation);
            case Kind::WriteFailed:
            case Kind::FileTooLarge:
                return fail(Kind::WriteFailed, location, operation, cdx::faultText(status.kind()));
            default:
                return fail(Kind::BadIndex, location, operation, cdx::faultText(status.kind()));
        }
    }

    // The index lock, in rounds a lock delay apart: ok, Locked, or LockFailed.
    // Holding the lock opens the index's write session (pages read once are served again);
    // it ends at the change counter's bump and whenever the lock is given back, or would be.
    Status lock(int rounds = kIndexLockRounds) {
        if (locked) {
            index.beginWriteSession();
            return Status::ok();
        }
        if (table.readOnly()) return Status::ok();
        for (int round = 1;; ++round) {
            switch (file.lock(lockpos::kIndex, 1)) {
                case platform::LockOutcome::Granted:
                    locked = true;
                    index.beginWriteSession();
                    return Status::ok();
                case platform::LockOutcome::Failed:
                    return fail(Kind::LockFailed, loc::kIndexLock, "index lock");
                case platform::LockOutcome::HeldElsewhere:
                    break;
            }
            if (round >= rounds) return Status::of(Kind::Locked);
            // Nothing held back may keep another program waiting on us while we wait on it.
            // A failure stays with the group, whose end answers it again.
            if (code().heldWrites) (void)code().heldWrites->flushHeld();
            code().waitBetweenLockAttempts();
        }
    }
    void unlock() {
        if (heldForGroup) return;  // the group's flush gives it back (releaseHeld)
        index.endWriteSession();
        if (!locked || keepLocked) return;
        file.unlock(lockpos::kIndex, 1);
        locked = false;
    }
    Status seekKey(int tag, const std::string& key, SeekHit* hit, TagPosition* out) {
        cdx::SeekResult result;
        Status r = read([&] { return index.seek(tag, key, &result); }, loc::kIndexSeek, "d4seek");
        if (!r.isOk()) return r;
        switch (result.outcome) {
            case cdx::SeekOutcome::Found:
                *hit = SeekHit::Found;
                break;
            case cdx::SeekOutcome::After:
                *hit = SeekHit::After;
                break;
            case cdx::SeekOutcome::End:
                *hit = SeekHit::End;
                break;
        }
        *out = *hit == SeekHit::End
                   ? TagPosition{}
                   : TagPosition{false, result.entry.recno, std::move(result.entry.key), tag};
        return Status::ok();
    }

    // Under the index lock, when a record's entry is not under the key its bytes on the disk
    // give. On a unique tag that is the rule when another record holds the value, or when the
    // value was dropped with an earlier holder. Otherwise the tag is at fault: an entry left
    // under an earlier key (another writer keyed the same bytes differently, or a write was
    // lost) would stay for ever and put the record in the tag twice. The tag is scanned for
    // entries of the record, each is taken out, and the repair is reported; the caller then
    // adds the record's entry under its new key, so the tag ends exact either way.
    Status takeOutMisplaced(int tag, const std::string& key, std::uint32_t recordNumber) {
        const bool unique = index.tags()[tag].unique;
        if (unique) {
            cdx::SeekResult held;
            const Status st = index.seek(tag, key, &held);
            if (st != Kind::Ok) return st;
            if (held.outcome == cdx::SeekOutcome::Found && held.entry.key == key)
                return Status::ok();  // another record holds the value
        }
        std::vector<cdx::Entry> entries;
        Status st = index.walk(tag, &entries);
        if (st != Kind::Ok) return st;
        int misplaced = 0;
        for (const cdx::Entry& e : entries) {
            if (e.recno != recordNumber) continue;
            if ((st = index.remove(tag, e.key, e.recno)) != Kind::Ok) return st;
            ++misplaced;
        }
        if (misplaced == 0 && unique) return Status::ok();  // the value was dropped
        code().reportRepair(path.string() + ": tag " + tags[tag].name + ": record " +
                            std::to_string(recordNumber) +
                            (misplaced > 0 ? " had its entry under another key; taken out"
                                           : " had no entry; added"));
        return Status::ok();
    }

    // Reads once without a lock; a page caught half-written by another program is read again
    // under the index lock before the file counts as damaged (a lock that cannot be had then
    // leaves the damage to be reported).
    template <typename Op>
    Status read(Op op, int location, std::string_view operation) {
        Status s = op();
        if (s == Kind::Corrupt && !locked) {
            if (lock().isOk()) {
                s = op();
                unlock();
            }
        }
        if (s == Kind::Ok || s == Kind::EndOfTag) return Status::ok();
        return failStatus(s, location, operation);
    }
};

TableIndex::TableIndex() = default;
TableIndex::~TableIndex() {
    if (state_) {
        releaseHeld();
        state_->keepLocked = false;
        state_->unlock();
    }
}

Status TableIndex::open(RecordFile& table, const std::filesystem::path& indexPath,
                        std::unique_ptr<TableIndex>* out) {
    std::unique_ptr<TableIndex> self(new TableIndex());
    self->state_ = std::make_unique<State>(table);
    State& s = *self->state_;
    s.path = indexPath;
    platform::Error error;
    const auto openIndex = [&] {
        s.file = platform::File::open(
            s.path, table.readOnly() ? platform::OpenMode::ReadOnly : platform::OpenMode::ReadWrite,
            &error);
        if (!s.file.isOpen() && error.kind == platform::ErrorKind::AccessDenied)
            s.file = platform::File::open(s.path, platform::OpenMode::ReadOnly, &error);
    };
    openIndex();
    if (!s.file.isOpen() && error.kind == platform::ErrorKind::NotFound) {
        // Not under the name derived from the table's: looked for in another letter case.
        const std::filesystem::path other = platform::companionFile(table.path(), "cdx");
        if (other != s.path) {
            s.path = other;
            openIndex();
        }
    }
    if (!s.file.isOpen()) {
        return s.fail(
            error.kind == platform::ErrorKind::AccessDenied ? Kind::AccessDenied : Kind::OpenFailed,
            loc::kIndexOpenFile, "d4open");
    }
    const Status opened = cdx::IndexFile::open(s.file, &s.index);
    if (opened != Kind::Ok) {
        if (opened == Kind::ReadFailed)
            return s.fail(Kind::ReadFailed, loc::kIndexOpenRead, "d4open");
        return s.fail(Kind::BadIndex, loc::kIndexOpenFormat, "d4open",
                      cdx::faultText(opened.kind()));
    }
    const auto& infos = s.index.tags();
    for (std::size_t i = 0; i < infos.size(); ++i) {
        const cdx::TagInfo& info = infos[i];
        TagState tag;
        tag.name = info.name;
        tag.descending = info.descending;
        tag.keyLength = info.keyLength;
        std::string why;
        tag.key = expr::Expression::compile(info.keyExpression, table.schema(), &why);
        if (tag.key && !info.forExpression.empty()) {
            tag.filter = expr::Expression::compile(info.forExpression, table.schema(), &why);
            if (tag.filter && tag.filter->resultType() != expr::ValueType::Logical) {
                tag.filter.reset();
                why = "FOR condition is not logical";
            }
            if (!tag.filter) tag.key.reset();
        }
        if (tag.key && !tag.key->fixedWidth()) {
            tag.key.reset();
            why = "the key's length changes from record to record";
        }
        if (!tag.key) {
            // A tag we cannot evaluate would go stale under our writes: the table stays closed.
            const std::string detail =
                "tag " + info.name + ": " + info.keyExpression +
                (info.forExpression.empty() ? "" : " FOR " + info.forExpression);
            return Status::of(Kind::BadIndex, loc::kIndexOpenTagKey, "d4open",
                              {s.path.string(), detail, why});
        }
        const expr::ValueType type = tag.key->resultType();
        tag.characterKeys = type == expr::ValueType::Character;
        // Only character keys become collation weights; other keys are kept as usual.
        tag.collated = tag.characterKeys && !cdx::isMachineCollation(info.collation);
        if (tag.collated) tag.collation = info.collation;
        const bool unknownCase =
            tag.key->caseMappingUnknown() || (tag.filter && tag.filter->caseMappingUnknown());
        if (unknownCase) tag.unknownCodePage = table.schema().codePage;
        tag.numericKeys = type == expr::ValueType::Numeric || type == expr::ValueType::Date;
        tag.integerKey = tag.key->isBareIntegerField() && info.keyLength == 4;
        // A character key is as long as the expression's result; a longer or shorter one was
        // made by a rule we do not know. Collated tags, never written, are walked as they are.
        const std::size_t width = tag.key->keyLength();
        const bool lengthFits = tag.collated        ? true
                                : tag.characterKeys ? info.keyLength == width
                                                    : (type == expr::ValueType::Logical
                                                           ? info.keyLength == 1
                                                           : info.keyLength == 8 || tag.integerKey);
        if (!lengthFits) {
            const std::string detail = "tag " + info.name + ": key length " +
                                       std::to_string(info.keyLength) + " does not fit " +
                                       info.keyExpression;
            return Status::of(Kind::BadIndex, loc::kIndexOpenKeyLength, "d4open",
                              {s.path.string(), detail});
        }
        if (!tag.collated) {
            [[maybe_unused]] const Status declared =
                s.index.setCharacterKeys(static_cast<int>(i), tag.characterKeys);
            assert(declared.isOk() && "a tag the index file listed");
        }
        s.tags.push_back(std::move(tag));
    }
    *out = std::move(self);
    return Status::ok();
}

int TableIndex::tagCount() const {
    return static_cast<int>(state_->tags.size());
}

int TableIndex::findTag(std::string_view name) const {
    return state_->index.findTag(name);
}

std::string TableIndex::tagName(int tag) const {
    return state_->tags.at(tag).name;
}

std::string TableIndex::tagCollation(int tag) const {
    return state_->tags.at(tag).collation;
}

std::string TableIndex::tagKeptBack(int tag) const {
    const TagState& t = state_->tags.at(tag);
    if (t.collated) return "has the collation " + t.collation;
    if (t.unknownCodePage != 0)
        return "maps letter case by " + State::codePageMarkText(t) +
               ", which this program has no table for";
    return std::string();
}

bool TableIndex::isNumericTag(int tag) const {
    return state_->tags.at(tag).numericKeys;
}

Status TableIndex::beginWrites() {
    return state_->lock();
}

Status TableIndex::tryBeginWrites() {
    return state_->lock(1);
}

Status TableIndex::bumpChangeCounter() {
    assert(holdsLock() && "the caller holds the index lock");
    State& s = *state_;
    const Status st = s.index.bumpChangeCounter();
    if (!s.heldForGroup) s.index.endWriteSession();
    return st.isOk() ? Status::ok() : s.failStatus(st, loc::kIndexChangeCounter, "index write");
}

void TableIndex::holdForGroup() {
    assert(holdsLock() && "the caller holds the index lock");
    State& s = *state_;
    if (s.heldForGroup) return;
    s.heldForGroup = true;
    s.index.holdWrites();
}

bool TableIndex::heldForGroup() const {
    return state_->heldForGroup;
}

Status TableIndex::writeHeld() {
    assert(heldForGroup() && "a group holds the index's writes");
    State& s = *state_;
    // The counter's bump is one more held write: the peers drop their cached pages once, for
    // every change of the group.
    Status st = s.index.bumpChangeCounter();
    if (st.isOk()) st = s.index.writeHeld();
    return st.isOk() ? Status::ok() : s.failStatus(st, loc::kIndexChangeCounter, "index write");
}

void TableIndex::releaseHeld() {
    State& s = *state_;
    if (!s.heldForGroup) return;
    s.index.dropHeld();  // nothing is left after writeHeld(); else none of it reached the file
    s.heldForGroup = false;
    s.unlock();
}

void TableIndex::releaseWrites() {
    state_->unlock();
}

bool TableIndex::sync() {
    return state_->file.sync();
}

bool TableIndex::holdsLock() const {
    return state_->locked;
}

Status TableIndex::checkNew(std::span<const char> record) {
    State& s = *state_;
    for (const TagState& tag : s.tags) {
        if (tag.keptByOthers() && entryFor(tag, record)) return s.refuse(tag, "d4appendBlank");
    }
    return Status::ok();
}

Status TableIndex::checkChange(std::span<const char> before, std::span<const char> after) {
    State& s = *state_;
    for (const TagState& tag : s.tags) {
        if (tag.keptByOthers() && entryFor(tag, before) != entryFor(tag, after))
            return s.refuse(tag, "d4write");
    }
    return Status::ok();
}

bool TableIndex::entriesDiffer(std::span<const char> before, std::span<const char> after) const {
    for (const TagState& tag : state_->tags) {
        if (entryFor(tag, before) != entryFor(tag, after)) return true;
    }
    return false;
}

Status TableIndex::insertEntries(std::uint32_t recordNumber, std::span<const char> record) {
    assert(holdsLock() && "the caller holds the index lock");
    State& s = *state_;
    for (std::size_t i = 0; i < s.tags.size(); ++i) {
        const std::optional<std::string> key = entryFor(s.tags[i], record, recordNumber);
        if (!key) continue;
        const Status st = s.index.insert(static_cast<int>(i), *key, recordNumber);
        if (st != Kind::Ok) return s.failStatus(st, loc::kIndexInsertEntries, "d4appendBlank");
    }
    return Status::ok();
}

Status TableIndex::changeEntries(std::uint32_t recordNumber, std::span<const char> before,
                                 std::span<const char> after) {
    assert(holdsLock() && "the caller holds the index lock");
    State& s = *state_;
    for (std::size_t i = 0; i < s.tags.size(); ++i) {
        const std::optional<std::string> oldKey = entryFor(s.tags[i], before, recordNumber);
        const std::optional<std::string> newKey = entryFor(s.tags[i], after, recordNumber);
        if (oldKey == newKey) continue;
        const int tag = static_cast<int>(i);
        Status st;
        if (oldKey) {
            st = s.index.remove(tag, *oldKey, recordNumber);
            if (st == Kind::NotFound) st = s.takeOutMisplaced(tag, *oldKey, recordNumber);
        }
        if (st == Kind::Ok && newKey) st = s.index.insert(tag, *newKey, recordNumber);
        if (st != Kind::Ok) return s.failStatus(st, loc::kIndexChangeEntries, "d4write");
    }
    return Status::ok();
}

Status TableIndex::removeEntries(std::uint32_t recordNumber, std::span<const char> record) {
    assert(holdsLock() && "the caller holds the index lock");
    State& s = *state_;
    for (std::size_t i = 0; i < s.tags.size(); ++i) {
        const std::optional<std::string> key = entryFor(s.tags[i], record, recordNumber);
        if (!key) continue;
        const int tag = static_cast<int>(i);
        Status st = s.index.remove(tag, *key, recordNumber);
        if (st == Kind::NotFound) st = s.takeOutMisplaced(tag, *key, recordNumber);
        if (st != Kind::Ok) return s.failStatus(st, loc::kIndexRemoveEntries, "d4write");
    }
    return Status::ok();
}

Status TableIndex::checkRebuildable(std::string_view operation) {
    State& s = *state_;
    for (const TagState& tag : s.tags) {
        if (tag.keptByOthers()) return s.refuse(tag, operation);
    }
    return Status::ok();
}

Status TableIndex::rebuildTags(bool reclaimPages) {
    assert(holdsLock() && "the caller holds the index lock");
    State& s = *state_;
    RecordFile& t = s.table;
    if (Status r = checkRebuildable("reindex"); !r.isOk()) return r;
    std::vector<std::vector<cdx::Entry>> entries(s.tags.size());
    // One pass over the records, in large reads.
    const std::size_t length = t.schema().recordLength;
    char countBytes[4];
    if (t.file().readAt(4, countBytes) != 4)
        return s.fail(Kind::ReadFailed, loc::kRebuildCountRead, "reindex");
    const std::uint32_t count = readLe32(countBytes);
    constexpr std::uint32_t kChunk = 1024;
    std::vector<char> chunk(length * kChunk);
    for (std::uint32_t first = 0; first < count; first += kChunk) {
        const std::uint32_t n = std::min(kChunk, count - first);
        const std::span<char> part(chunk.data(), static_cast<std::size_t>(n) * length);
        if (t.file().readAt(t.schema().headerLength + static_cast<std::uint64_t>(first) * length,
                            part) != static_cast<std::int64_t>(part.size())) {
            return s.fail(Kind::ReadFailed, loc::kRebuildRecordRead, "reindex");
        }
        t.context().reportProgress("records", first + n, count);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::span<const char> record(part.data() + static_cast<std::size_t>(i) * length,
                                               length);
            for (std::size_t k = 0; k < s.tags.size(); ++k) {
                std::optional<std::string> key = entryFor(s.tags[k], record, first + i + 1);
                if (key) entries[k].push_back(cdx::Entry{std::move(*key), first + i + 1});
            }
        }
    }
    for (auto& tagEntries : entries) std::sort(tagEntries.begin(), tagEntries.end());
    if (reclaimPages) {
        std::uint64_t end = 0;
        const Status st = s.index.rebuildAll(std::move(entries), &end);
        if (st != Kind::Ok) return s.failStatus(st, loc::kRebuildTag, "reindex");
        if (end > 0) {
            const std::int64_t size = s.file.size();
            if (size < 0) return s.fail(Kind::ReadFailed, loc::kRebuildFile, "reindex");
            if (static_cast<std::uint64_t>(size) > end && !s.file.truncate(end))
                return s.fail(Kind::WriteFailed, loc::kRebuildFile, "reindex");
        }
        return Status::ok();
    }
    for (std::size_t k = 0; k < s.tags.size(); ++k) {
        const Status st = s.index.rebuild(static_cast<int>(k), std::move(entries[k]));
        if (st != Kind::Ok) return s.failStatus(st, loc::kRebuildTag, "reindex");
    }
    return Status::ok();
}

void TableIndex::keepLockUntilClose() {
    state_->keepLocked = state_->locked;
}

void TableIndex::releaseLock() {
    state_->keepLocked = false;
    state_->unlock();
}

Status TableIndex::first(int tag, TagPosition* out) {
    State& s = *state_;
    cdx::Entry entry;
    Status last;
    Status r = s.read(
        [&] {
            last = s.tags[tag].descending ? s.index.last(tag, &entry) : s.index.first(tag, &entry);
            return last;
        },
        loc::kWalkTop, "d4top");
    if (!r.isOk()) return r;
    *out = last == Kind::EndOfTag ? TagPosition{}
                                  : TagPosition{false, entry.recno, std::move(entry.key), tag};
    return Status::ok();
}

Status TableIndex::next(int tag, const TagPosition& from, TagPosition* out) {
    State& s = *state_;
    const TagState& t = s.tags[tag];
    State::StepCache& cache = s.steps;
    char stamp[8];
    const bool stamped = s.file.readAt(4, stamp) == 8;
    if (!stamped || cache.tag != tag || std::memcmp(stamp, cache.stamp, 8) != 0) {
        cache.cursor.offset = cdx::kNoPage;  // the index changed underneath: seek again
    }
    cache.tag = stamped ? tag : -1;
    if (stamped) std::memcpy(cache.stamp, stamp, 8);
    const cdx::Entry current{from.key, from.recordNumber};
    cdx::Entry entry;
    Status last;
    Status r = s.read(
        [&] {
            last = s.index.step(tag, current, !t.descending, &cache.cursor, &entry);
            if (last != Kind::Ok && last != Kind::EndOfTag) cache.cursor.offset = cdx::kNoPage;
            return last;
        },
        loc::kWalkSkip, "d4skip");
    if (!r.isOk()) {
        cache.tag = -1;
        return r;
    }
    *out = last == Kind::EndOfTag ? TagPosition{}
                                  : TagPosition{false, entry.recno, std::move(entry.key), tag};
    return Status::ok();
}

std::string TableIndex::recordKey(int tag, std::span<const char> record) const {
    const TagState& t = state_->tags.at(tag);
    return expr::encodeKey(t.key->evaluate(record), t.keyLength, t.integerKey);
}

Status TableIndex::placeOf(int tag, const std::string& key, std::uint32_t recordNumber,
                           TagPosition* out) {
    State& s = *state_;
    *out = TagPosition{false, recordNumber, key, tag};
    bool present = false;
    std::vector<cdx::Entry> entries;
    return s.read(
        [&] {
            Status st = s.index.contains(tag, key, recordNumber, &present);
            if (st != Kind::Ok || present) return st;
            if ((st = s.index.walk(tag, &entries)) != Kind::Ok) return st;
            for (const cdx::Entry& e : entries) {
                if (e.recno == recordNumber) {
                    out->key = e.key;
                    break;
                }
            }
            return st;
        },
        loc::kWalkSkipBack, "d4skip");
}

Status TableIndex::seekNumber(int tag, double value, SeekHit* hit, TagPosition* out) {
    State& s = *state_;
    const TagState& t = s.tags[tag];
    if (!t.numericKeys)
        return s.fail(Kind::SeekFailed, loc::kIndexSeekNotNumeric, "d4seekDouble",
                      "tag " + t.name + " is not numeric");
    std::string key = t.integerKey ? expr::encodeIntegerKey(static_cast<std::int32_t>(value))
                                   : expr::encodeDoubleKey(value);
    key.resize(t.keyLength, '\0');
    return s.seekKey(tag, key, hit, out);
}

Status TableIndex::seekText(int tag, std::string_view text, SeekHit* hit, TagPosition* out) {
    State& s = *state_;
    const TagState& t = s.tags[tag];
    if (t.numericKeys) {
        const bool dateKey = t.key->resultType() == expr::ValueType::Date;
        const double value =
            dateKey ? static_cast<double>(std::max(0L, dateTextToDay(text))) : parseDecimal(text);
        return seekNumber(tag, value, hit, out);
    }
    // Compared over the text's own length: an empty text is a prefix of every key, and finds
    // the first one.
    std::string key(text.substr(0, std::min(text.size(), t.keyLength)));
    if (key.empty() && !t.characterKeys) key.assign(t.keyLength, '\0');
    return s.seekKey(tag, key, hit, out);
}

Status TableIndex::walk(int tag, std::vector<std::uint32_t>* out) {
    State& s = *state_;
    std::vector<cdx::Entry> entries;
    const Status st = s.index.walk(tag, &entries);
    if (st != Kind::Ok) return s.failStatus(st, loc::kIndexWalk, "walk");
    out->clear();
    for (const cdx::Entry& e : entries) out->push_back(e.recno);
    if (s.tags[tag].descending) std::reverse(out->begin(), out->end());
    return Status::ok();
}

std::vector<std::string> TableIndex::verifyTag(int tag) {
    State& s = *state_;
    RecordFile& t = s.table;
    const TagState& ts = s.tags[tag];
    std::vector<std::string> faults;
    for (std::string& f : s.index.verify(tag)) faults.push_back("tag " + ts.name + ": " + f);
    // Collation weights, or letter case of a code page without a table here, cannot be
    // computed exactly: such a tag's content is not compared.
    if (!faults.empty() || ts.keptByOthers()) return faults;
    std::vector<cdx::Entry> walked;
    if (s.index.walk(tag, &walked) != Kind::Ok) {
        faults.push_back("tag " + ts.name + ": cannot be walked");
        return faults;
    }
    // The entry every record calls for (none when its FOR condition leaves it out).
    const std::size_t length = t.schema().recordLength;
    std::vector<char> record(length);
    char countBytes[4];
    t.file().readAt(4, countBytes);
    const std::uint32_t count = readLe32(countBytes);
    std::vector<std::optional<std::string>> keyOf(std::size_t{count} + 1);
    for (std::uint32_t n = 1; n <= count; ++n) {
        if (t.file().readAt(t.schema().headerLength + static_cast<std::uint64_t>(n - 1) * length,
                            record) != static_cast<std::int64_t>(length)) {
            faults.push_back("record " + std::to_string(n) + " cannot be read");
            return faults;
        }
        keyOf[n] = entryFor(ts, record, n);
    }
    // Each entry must be the one its record calls for, and each record that calls for one must
    // have it once; a unique tag holds one record of each value it holds, and may lack a value
    // whose holder changed (no other record takes its place).
    constexpr std::size_t kMostPerTag = 20;
    std::size_t found = 0;
    auto fault = [&](const std::string& text) {
        if (++found <= kMostPerTag) faults.push_back("tag " + ts.name + ": " + text);
    };
    const bool unique = s.index.tags()[tag].unique;
    std::vector<std::uint8_t> times(std::size_t{count} + 1, 0);
    for (std::size_t i = 0; i < walked.size(); ++i) {
        const cdx::Entry& e = walked[i];
        const std::string record = "record " + std::to_string(e.recno);
        if (unique && i > 0 && e.key == walked[i - 1].key)
            fault("value held twice (" + record + ")");
        if (e.recno == 0 || e.recno > count) {
            fault("an entry for " + record + ", which the table does not have");
            continue;
        }
        if (times[e.recno] < 255) ++times[e.recno];
        if (!keyOf[e.recno])
            fault(record + " is in the tag, but its FOR condition leaves it out");
        else if (*keyOf[e.recno] != e.key)
            fault(record + " is under a key that is not its record's key");
    }
    for (std::uint32_t n = 1; n <= count; ++n) {
        if (times[n] > 1) {
            fault("record " + std::to_string(n) + " is in the tag " + std::to_string(times[n]) +
                  " times");
        } else if (times[n] == 0 && keyOf[n] && !unique) {
            fault("record " + std::to_string(n) + " is missing");
        }
    }
    if (found > kMostPerTag)
        faults.push_back("tag " + ts.name + ": " + std::to_string(found - kMostPerTag) +
                         " further faults of its content not listed");
    return faults;
}

bool TableIndex::reindexRepairs(std::string_view fault) {
    // Tags are rebuilt from the records in place; the directory, the tag headers, the roots'
    // offsets and the table file stay as they are.
    if (fault.rfind("tag ", 0) != 0) return false;
    return fault.find(cdx::kHeaderFault) == std::string_view::npos;
}

std::vector<std::string> TableIndex::verify() {
    std::vector<std::string> faults;
    for (std::string& f : state_->index.verifyDirectory()) faults.push_back("directory: " + f);
    for (int tag = 0; tag < tagCount(); ++tag) {
        state_->table.context().reportProgress("tags", static_cast<std::uint64_t>(tag),
                                               static_cast<std::uint64_t>(tagCount()));
        std::vector<std::string> more = verifyTag(tag);
        faults.insert(faults.end(), more.begin(), more.end());
    }
    return faults;
}

std::uint64_t TableIndex::pageReads() const {
    return state_->index.counters().pageReads;
}
std::uint64_t TableIndex::pageHits() const {
    return state_->index.counters().pageHits;
}
std::uint64_t TableIndex::pageWrites() const {
    return state_->index.counters().pageWrites;
}

}  // namespace store
