#include "store/recovery/write_unit.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/clock.h"
#include "store/format/dbf_header.h"
#include "store/log_format.h"
#include "store/index/table_index.h"
#include "store/recovery/journaled_table.h"
#include "store/recovery/record_write.h"
#include "store/recovery/table_journal.h"
#include "store/undo_rules.h"
#include "store/recovery/unit_log.h"
#include "store/error_locations.h"

namespace store {

namespace {

// Kinds of entry. Write and Append are intents, logged before the change; Reached follows the
// change once it is on the file; Tag opens a unit with the caller's bytes, Stamp follows it with
// the start of the computer and the caller's evidence; Commit closes the unit's changes, Note
// follows it for what the caller did next. Reverting is logged by a recovery before it puts our
// bytes back.
enum class EntryKind : std::uint8_t {
    Write = 1,
    Append = 2,
    Tag = 3,
    Reached = 4,
    Commit = 5,
    Reverting = 6,
    Note = 7,
    Stamp = 8,
    // A group commit (version 6): HeldCommit closes a unit whose writes a group may still hold
    // back, and counts as a commit only once a Flushed entry follows it (every write logged
    // before Flushed is on the disk); GroupEnd follows the follow-ups of the group's units (its
    // byte: 1 when every one of them was done).
    Flushed = 9,
    GroupEnd = 10,
    HeldCommit = 11,
    // The note of a held unit, logged after its group's flush: the unit's number in the log
    // (its tag's place among the tags, from 0).
    HeldNote = 12,
    // Logged before the follow-up of a held unit begins (its number, as HeldNote): a flushed unit
    // without it, in a log of this start of the computer, never had its follow-up begun.
    HeldFollowUp = 13,
    // Version 7: the intent of a write a group holds back (read as a Write, `held`), and the
    // entry a group's flush logs, forced with every intent before it, before it hands the first
    // held write to a file: a held write that no FlushBegins follows never reached any file.
    HeldWrite = 14,
    FlushBegins = 15,
    // Version 8: the intent of an append a group holds back (read as an Append, `held`): its
    // record and the table's count reach the file at the flush, one count for all the appends
    // to the table that the flush writes.
    HeldAppend = 16,
    // Logged by a flush, and forced, once the held appends since the flush before it are on
    // the file as they were appended (blank), counted, and forced to the disk: they count as
    // reached. Only then does the flush hand the later images of those records to the file.
    AppendsReached = 17,
};

constexpr char kMagic[4] = {'C', 'Q', 'W', 'U'};
// Version 8 holds appends back in a group too; version 7 marks the intents a group holds back
// and the start of each of its flushes; version 6 adds the entries of a group commit (held commits,
// "flushed", the group's end). Version 5 gives every unit a stamp entry (the start of the computer
// and the caller's evidence) and notes after its commit; version 4 (the units of a pass, without
// them), version 3 (one unit, chained checksums) and version 2 (one unit, unchained, written by
// builds that forced nothing to the disk) are still read. Versions 4 and 5 share the header's
// layout.
constexpr std::uint16_t kVersion = 8;
constexpr std::uint16_t kHeldWriteVersion = 7;
constexpr std::uint16_t kGroupVersion = 6;
constexpr std::uint16_t kNotedVersion = 5;
constexpr std::uint16_t kManyUnitsVersion = 4;
constexpr std::uint16_t kOneUnitVersion = 3;
constexpr std::uint16_t kUnchainedVersion = 2;
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kOneUnitHeaderSize = 16;
// The log is emptied (the anchor forced to the disk first) once it holds this many committed
// units or bytes, so that a long pass neither grows it without end nor leaves much to settle.
constexpr std::size_t kUnitsPerLog = 64;
constexpr std::uint64_t kBytesPerLog = 1u << 20;
// The caller's bytes of a unit (undo_rules.h): a tag of at least this many, evidence of this many.
constexpr std::size_t kSmallestTag = 5;
constexpr std::size_t kEvidenceSize = 12;

std::filesystem::path logPathFor(const std::filesystem::path& anchorFile) {
    return companionPath(anchorFile, "cqu");
}

// What tells the anchor's log from another anchor's with the same record length: the anchor's
// field descriptors (name, type, length, decimals), which moving the folder leaves as they are.
std::uint64_t anchorIdentity(const JournaledTable& anchor) {
    std::vector<char> bytes;
    for (const FieldInfo& f : anchor.schema().fields) {
        bytes.insert(bytes.end(), f.name.begin(), f.name.end());
        bytes.push_back('\0');
        bytes.push_back(f.type);
        putLe32(bytes, f.length);
        bytes.push_back(static_cast<char>(f.decimals));
    }
    return fnv64(bytes);
}

// The header of a log of `version`; `generation` (version 4) tells one content of the file from
// the next, so that entries left past the end of an earlier content never chain to a later one
// that happens to begin with the same tag.
std::vector<char> headerFor(const JournaledTable& anchor, std::uint16_t version,
                            std::uint64_t generation = 0) {
    std::vector<char> out(kMagic, kMagic + 4);
    putLe16(out, version);
    putLe16(out, 0);
    putLe32(out, anchor.schema().recordLength);
    if (version >= kManyUnitsVersion) {
        putLe64(out, anchorIdentity(anchor));
        putLe64(out, generation);
    }
    putLe32(out, static_cast<std::uint32_t>(fnv64(out)));
    return out;
}

struct Entry {
    EntryKind kind = EntryKind::Write;
    bool reached = false;  // an intent followed by its Reached entry
    std::string path;      // the table file's name, beside the log
    std::string logged;    // the name as the log holds it (an earlier build's: a whole path)
    std::uint32_t recordNumber = 0;
    std::uint32_t countBefore = 0;
    bool held = false;       // a write (version 7) or an append (version 8) a group held back
    bool unwritten = false;  // held, and no flush began after it: it never reached any file
    // A held append: the count before the first append to its table that the same flush wrote
    // (what the table counts until that flush's count is on the disk).
    std::uint32_t flushBase = 0;
    std::vector<char> before;  // an append: the blank record it added; a tag: its bytes
    std::vector<char> after;
    // A stamp: the start of the computer that wrote the log, and the caller's evidence.
    std::uint64_t boot = 0;
    std::array<char, kEvidenceSize> evidence{};
    bool followedUp = false;  // a group's end: every unit of the group was followed up
};

// The start of the computer as the log keeps it: 0 when the system does not say.
std::uint64_t bootStamp() {
    const std::string id = platform::bootIdentity();
    return id.empty() ? 0 : fnv64(std::span<const char>(id.data(), id.size())) | 1;
}

// The table file an intent names: the file of that name beside the log (the anchor's folder), never
// a path the log was written under.
std::string besideTheLog(const JournaledTable& anchor, const std::string& name) {
    return (anchor.path().parent_path() / name).string();
}

// Whether two file names are the same regardless of letter case (as the folder finds them).
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether an intent names the anchor itself.
bool namesTheAnchor(const JournaledTable& anchor, const std::string& name) {
    return sameName(anchor.path().filename().string(), name);
}

std::vector<char> payloadOf(EntryKind kind, const RecordFile& table, std::uint32_t recordNumber,
                            std::uint32_t countBefore, std::span<const char> first,
                            std::span<const char> second) {
    // The file's name only: recovery finds it beside the log, wherever the folder is now.
    const std::string path = table.path().filename().string();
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
    if (p.empty()) return false;
    e->kind = static_cast<EntryKind>(p[0]);
    if (e->kind == EntryKind::HeldWrite || e->kind == EntryKind::HeldAppend) {
        e->kind = e->kind == EntryKind::HeldWrite ? EntryKind::Write : EntryKind::Append;
        e->held = true;
    }
    if (e->kind == EntryKind::Reached || e->kind == EntryKind::Commit ||
        e->kind == EntryKind::Reverting || e->kind == EntryKind::Note ||
        e->kind == EntryKind::Flushed || e->kind == EntryKind::HeldCommit ||
        e->kind == EntryKind::FlushBegins || e->kind == EntryKind::AppendsReached)
        return p.size() == 1;
    if (e->kind == EntryKind::HeldNote || e->kind == EntryKind::HeldFollowUp) {
        if (p.size() != 5) return false;
        e->recordNumber = readLe32(p.data() + 1);  // the unit's number
        return true;
    }
    if (e->kind == EntryKind::GroupEnd) {
        if (p.size() != 2 || (p[1] != 0 && p[1] != 1)) return false;
        e->followedUp = p[1] == 1;
        return true;
    }
    if (e->kind == EntryKind::Stamp) {
        if (p.size() != 1 + 8 + kEvidenceSize) return false;
        e->boot = readLe64(p.data() + 1);
        std::copy(p.begin() + 9, p.end(), e->evidence.begin());
        return true;
    }
    if (e->kind == EntryKind::Tag) {
        if (p.size() < 1 + kSmallestTag) return false;
        e->before.assign(p.data() + 1, p.data() + p.size());
        return true;
    }
    if (p.size() < 15) return false;
    if (e->kind != EntryKind::Write && e->kind != EntryKind::Append) return false;
    e->recordNumber = readLe32(p.data() + 1);
    const std::uint32_t length = readLe32(p.data() + 5);
    e->countBefore = readLe32(p.data() + 9);
    const std::size_t pathLength = readLe16(p.data() + 13);
    const std::size_t images = e->kind == EntryKind::Write ? 2 : 1;
    if (e->recordNumber == 0 || p.size() != 15 + pathLength + images * std::size_t{length})
        return false;
    e->logged.assign(p.data() + 15, pathLength);
    // Earlier builds logged the whole path: the table is the one of that name beside the log.
    const std::size_t slash = e->logged.find_last_of("/\\");
    e->path = slash == std::string::npos ? e->logged : e->logged.substr(slash + 1);
    const char* image = p.data() + 15 + pathLength;
    e->before.assign(image, image + length);
    if (images == 2) e->after.assign(image + length, image + 2 * std::size_t{length});
    return true;
}

// What a log holds: its layout, and the whole entries from its start (Reached folded into the
// intent before it). `rest` counts the bytes after the last whole entry: a torn entry, or damage.
// A log of version 4 holds the units of a pass one after another, each opening with its tag
// entry; the earlier versions hold one unit.
struct LogContent {
    enum class Layout { Current, Earlier, Foreign } layout = Layout::Current;
    bool chained = false;  // version 3 on: written by a build that forces each intent to the disk
    std::uint16_t version = 0;
    std::vector<Entry> entries;
    std::vector<std::size_t> units;  // where each unit's tag entry stands in `entries`
    std::size_t rest = 0;
    std::size_t end = 0;                   // where the whole entries end
    std::uint64_t chain = 0;               // the checksum of the last whole entry (chained logs)
    bool reverting = false;                // a recovery began putting our bytes back
    LogFault foreign = LogFault::NotOurs;  // why a log is not one of this anchor's
};

LogContent readLog(const JournaledTable& anchor, std::span<const char> bytes) {
    LogContent log;
    std::size_t at = 0;
    bool manyUnits = false;
    if (bytes.size() >= 4 && std::equal(kMagic, kMagic + 4, bytes.begin())) {
        auto opens = [&](const std::vector<char>& h) {
            return bytes.size() >= h.size() && std::equal(h.begin(), h.end(), bytes.begin());
        };
        const std::uint16_t version = bytes.size() >= 6 ? readLe16(bytes.data() + 4) : 0;
        if ((version == kVersion || version == kGroupVersion || version == kNotedVersion ||
             version == kManyUnitsVersion) &&
            bytes.size() >= kHeaderSize) {
            const std::vector<char> header =
                headerFor(anchor, version, readLe64(bytes.data() + 20));
            // Same layout and record length, another anchor's field descriptors: another
            // anchor's log, whose record numbers and images mean nothing here.
            const bool otherAnchor =
                readLe32(bytes.data() + 8) == anchor.schema().recordLength &&
                readLe64(bytes.data() + 12) != anchorIdentity(anchor) &&
                readLe32(bytes.data() + 28) == static_cast<std::uint32_t>(fnv64(bytes.first(28)));
            if (!opens(header)) {
                log.layout = LogContent::Layout::Foreign;
                log.foreign = otherAnchor ? LogFault::OtherAnchor : LogFault::NotOurs;
                return log;
            }
            log.chain = fnv64(header);
            log.chained = manyUnits = true;
            log.version = version;
            at = kHeaderSize;
        } else if (const std::vector<char> one = headerFor(anchor, kOneUnitVersion); opens(one)) {
            log.chain = fnv64(one);
            log.chained = true;
            at = kOneUnitHeaderSize;
        } else if (opens(headerFor(anchor, kUnchainedVersion))) {
            at = kOneUnitHeaderSize;
        } else {
            log.layout = LogContent::Layout::Foreign;  // another version, or another anchor's
            return log;
        }
    } else {
        log.layout = LogContent::Layout::Earlier;
    }
    std::span<const char> payload;
    std::uint64_t chain = log.chain;
    for (std::size_t next = at; nextEntry(bytes, &next, &payload, log.chained ? &chain : nullptr);
         at = next) {
        Entry e;
        if (!parsePayload(payload, &e)) break;
        const bool current = log.layout == LogContent::Layout::Current;
        if (!current && e.kind != EntryKind::Write && e.kind != EntryKind::Append) break;
        if ((e.kind == EntryKind::Note || e.kind == EntryKind::Stamp) &&
            log.version < kNotedVersion)
            break;
        if ((e.kind == EntryKind::Flushed || e.kind == EntryKind::GroupEnd ||
             e.kind == EntryKind::HeldCommit || e.kind == EntryKind::HeldNote ||
             e.kind == EntryKind::HeldFollowUp) &&
            log.version < kGroupVersion)
            break;
        if ((e.held || e.kind == EntryKind::FlushBegins) && log.version < kHeldWriteVersion) break;
        if (((e.held && e.kind == EntryKind::Append) || e.kind == EntryKind::AppendsReached) &&
            log.version < kVersion)
            break;
        if (e.kind == EntryKind::Reached) {
            if (log.entries.empty()) break;
            log.entries.back().reached = true;
        } else if (e.kind == EntryKind::AppendsReached) {
            // Right after its flush's start: the held appends since the flush before are there.
            if (log.entries.empty() || log.entries.back().kind != EntryKind::FlushBegins) break;
            for (auto a = log.entries.rbegin() + 1;
                 a != log.entries.rend() && a->kind != EntryKind::FlushBegins; ++a) {
                if (a->held && a->kind == EntryKind::Append) a->reached = true;
            }
        } else if (e.kind == EntryKind::Reverting) {
            log.reverting = true;
        } else {
            if (e.kind == EntryKind::Tag) {
                if (!log.units.empty() && !manyUnits) break;  // a one-unit log holds one
                log.units.push_back(log.entries.size());
            }
            log.entries.push_back(std::move(e));
        }
        log.chain = chain;
    }
    // A log of the current layout that does not open with its tag is no log of ours.
    if (log.layout == LogContent::Layout::Current && !log.entries.empty() &&
        log.entries.front().kind != EntryKind::Tag) {
        log.layout = LogContent::Layout::Foreign;
        log.foreign = LogFault::NotOurs;
    }
    // A held write that no flush began after never reached any file.
    bool flushAfter = false;
    for (auto e = log.entries.rbegin(); e != log.entries.rend(); ++e) {
        if (e->kind == EntryKind::FlushBegins) flushAfter = true;
        if (e->held && !flushAfter) e->unwritten = true;
    }
    // The held appends that one flush writes to a table (those since the flush before) share
    // its count: each learns the count before the first of them.
    std::map<std::string, std::uint32_t> firstCountOfFlush;  // by table
    for (Entry& e : log.entries) {
        if (e.kind == EntryKind::FlushBegins) firstCountOfFlush.clear();
        if (e.held && e.kind == EntryKind::Append)
            e.flushBase = firstCountOfFlush.try_emplace(e.path, e.countBefore).first->second;
    }
    log.end = std::min(at, bytes.size());
    log.rest = bytes.size() - log.end;
    return log;
}

// The tables, locks and record images one recovery works with.
class Undo {
  public:
    explicit Undo(TableContext& code) : code_(code) {}
    ~Undo() {
        for (auto& [table, n] : lockedRecords_) {
            table->unlockRecord(n);
        }
        for (JournaledTable* table : appendLocked_) {
            table->unlockAppend();
        }
        for (JournaledTable* table : opened_) code_.closeTable(table);
    }

    // The table of an entry, opened in the anchor's context when it is not open yet.
    Status table(const std::string& path, JournaledTable** out) {
        const std::filesystem::path wanted(path);
        for (std::size_t i = 0; i < code_.openTableCount(); ++i) {
            JournaledTable* open = &code_.openTableAt(i);
            if (open->path().parent_path() == wanted.parent_path() &&
                sameName(open->path().filename().string(), wanted.filename().string())) {
                *out = open;
                return settleTable(*open, loc::kUnitRecoveryRepair);
            }
        }
        JournaledTable* t = code_.openTable(path);
        // The kit's open reports why it failed (the context is in its error state then).
        if (!t)
            return code_.inErrorState() ? Status::reported(code_.errorCode())
                                        : Status::of(Status::Kind::Locked);
        opened_.push_back(t);
        *out = t;
        return settleTable(*t, loc::kUnitRecoveryRepair);
    }

    // Drops the kept image of a record, so that the next image() reads it again.
    void forget(JournaledTable& t, std::uint32_t n) { images_.erase({&t, n}); }

    Status lockRecord(JournaledTable& t, std::uint32_t n) {
        if (t.holdsRecord(n)) return Status::ok();
        Status r = t.lockRecord(n, loc::kUnitRecoveryRecordLock);
        if (!r.isOk()) return r;
        lockedRecords_.emplace_back(&t, n);
        return Status::ok();
    }

    Status lockAppend(JournaledTable& t) {
        if (t.holdsAppend() || t.holdsWholeTable()) return Status::ok();
        Status r = t.lockAppend(loc::kUnitRecoveryAppendLock);
        if (!r.isOk()) return r;
        t.holdCount(static_cast<std::uint32_t>(std::max<std::int64_t>(0, t.countInHeader())));
        appendLocked_.push_back(&t);
        return Status::ok();
    }

    // The record as the undo has left it so far (read from the disk the first time); none
    // (*out null, 0 returned) when the table no longer has that record.
    Status image(JournaledTable& t, std::uint32_t n, std::vector<char>** out) {
        *out = nullptr;
        if (!images_.count({&t, n})) {
            const std::int64_t count = t.countInHeader();
            if (count < 0)
                return Status::of(Status::Kind::ReadFailed, loc::kUnitRecoveryImageCount,
                                  "unit recovery", {t.path().string()});
            if (n > count) return Status::ok();
        }
        auto [it, fresh] = images_.try_emplace({&t, n});
        if (fresh) {
            it->second.resize(t.schema().recordLength);
            const std::uint64_t at =
                t.schema().headerLength + std::uint64_t{n - 1} * t.schema().recordLength;
            if (t.file().readAt(at, it->second) != static_cast<std::int64_t>(it->second.size()))
                return Status::of(Status::Kind::ReadFailed, loc::kUnitRecoveryRecordRead,
                                  "unit recovery", {t.path().string()});
        }
        *out = &it->second;
        return Status::ok();
    }

  private:
    TableContext& code_;
    std::vector<JournaledTable*> opened_;
    std::vector<std::pair<JournaledTable*, std::uint32_t>> lockedRecords_;
    std::vector<JournaledTable*> appendLocked_;
    std::map<std::pair<JournaledTable*, std::uint32_t>, std::vector<char>> images_;
};

// Takes away record n, the last one, that an undone append had added: its tag entries, the
// count, the bytes. One session of the table's journal, so a kill in it is repaired.
Status removeLastRecord(JournaledTable& t, std::uint32_t n, std::span<const char> record) {
    Status r;
    if (t.index() && !(r = t.index()->beginWrites()).isOk()) return r;
    SessionMarker session;
    if (!(r = session.begin(t, loc::kUnitRecoveryRemoveSession)).isOk()) {
        if (t.index()) t.index()->releaseWrites();
        return r;
    }
    if (t.index()) r = t.index()->removeEntries(n, record);
    if (r.isOk()) {
        char count[4];
        writeLe32(count, n - 1);
        t.forgetImageUnderLock();
        if (!t.file().writeAt(kRecordCountOffset, count) || !cutAfterRecords(t, n - 1))
            r = Status::of(Status::Kind::WriteFailed, loc::kUnitRecoveryRemoveCount,
                           "unit recovery", {t.path().string()});
    }
    if (r.isOk() && t.index()) r = t.index()->bumpChangeCounter();
    if (r.isOk()) session.finish();
    if (t.index()) t.index()->releaseWrites();
    if (r.isOk()) t.holdCount(n - 1);
    return r;
}

}  // namespace

// Recovery: how a log left by a dead run (or a unit abandoned by this one) is settled.
//
//  1. The log is read (readLog): its header tells the layout (versions 4 and 5: the units of a
//     pass; 3 and 2: one unit; none: the earlier layout) and whether it is this anchor's; the
//     entries are read while they are whole and their chained checksums hold, "reached" folded
//     into the intent before it. What follows is never read: after a power cut it is what was
//     never forced to the disk, after a kill there is none. A header of another anchor or
//     version is handed to the rules (unreadable), which keep it aside, and nothing is written.
//  2. Every unit is handed to the rules in order (UndoRules::settle), as settling found it: its
//     tag and evidence, committed or not, noted or not, whether a later intent followed. Every
//     unit but the last was committed or left as it is (the next began after it); the rules
//     decide what becomes of the caller's own follow-ups (undo_rules.h).
//  3. For the last unit the rules have its tables opened in the anchor's context and every
//     record they name locked (lockLastUnit; with the append lock where a record was added), so
//     that no program of the installation changes them while they are compared.
//  4. Where the rules ask for it, intent by intent from the last (undoOwnBytes): each field the
//     write changed is compared with our bytes and the old ones; an appended record with our
//     blank. Every field ours (or old where the write was never reached, or torn at a sector
//     where it was never reached): the old bytes are put back, after a "reverting" entry is
//     forced to the disk. Any other field: nothing is written, and the rules hear that the unit
//     cannot be told ("undecided", with the reason).
//  5. What recovery wrote is forced to the disk, then the anchor, and only then is the log
//     emptied: a recovery cut short starts again from the same log.

namespace {

// A log that names nothing recovery can settle is kept under another name for the
// administrator and reported by that name (the kit's error box), in the words the rules give.
// Going on (the log is another anchor's), it is then emptied. Otherwise it stays as it is, and
// every run stops at it again, until the operator has looked at it and cleared it
// (discardUnitLog): going on could carry out a unit's work a second time.
Status keepLogAside(JournaledTable& anchor, std::span<const char> bytes, const std::string& why,
                    const std::string& tail, bool goOn) {
    const std::filesystem::path log = logPathFor(anchor.path());
    std::filesystem::path kept = log;
    kept += ".damaged";
    std::vector<char> content(bytes.begin(), bytes.end());
    if (content.empty()) {
        platform::Error error;
        platform::File file = platform::File::open(log, platform::OpenMode::ReadOnly, &error);
        const std::int64_t size = file.isOpen() ? file.size() : -1;
        content.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)));
        if (size > 0) file.readAt(0, content);
    }
    platform::Error error;
    platform::File copy =
        platform::File::create(kept, &error, platform::File::CreateMode::Truncate);
    if (!copy.isOpen() || !copy.writeAt(0, content))
        return Status::of(Status::Kind::WriteFailed, loc::kUnitRecoveryKeepAside, "unit recovery",
                          {kept.string()});
    const std::string copied = "; kept as " + kept.filename().string();
    if (goOn) {
        // Settled: the log may be emptied. The report is a notice the kit gives on the way.
        return Status::after(Status::of(Status::Kind::BadData, loc::kUnitLogOfAnotherAnchor,
                                        "unit recovery", {log.string(), why + copied + tail}),
                             Status::ok());
    }
    return Status::of(Status::Kind::BadData, loc::kUnitLogStopsTheCaller, "unit recovery",
                      {log.string(), why + copied + tail});
}

}  // namespace

UnitLog::~UnitLog() {
    if (anchor_.context().activeUnit == this) anchor_.context().activeUnit = nullptr;
    // The anchor closes: its committed units are ended (when that fails, the log stays and the
    // next recovery settles them from what they logged). An abandoned unit stays for recovery.
    // (d4close ends them first, and reports what that answers: nothing is left to end here.)
    // An empty log is not kept: the folder holds no file of ours between runs.
    if (file_.isOpen() && size_ == 0) platform::removeFile(logPathFor(anchor_.path()));
}

Status UnitLog::open(JournaledTable& anchor, std::unique_ptr<UnitLog>* out) {
    TableContext& code = anchor.context();
    const std::filesystem::path path = logPathFor(anchor.path());
    const std::int64_t budget =
        code.lockTries > 0 ? std::int64_t{code.lockTries} * code.lockDelay * 10 : -1;
    const std::int64_t start = platform::monotonicMilliseconds();
    for (;;) {
        platform::Error error;
        platform::File file =
            platform::File::create(path, &error, platform::File::CreateMode::Keep);
        if (!file.isOpen()) {
            if (creationRefused(error)) return Status::ok();
            return Status::of(Status::Kind::OpenFailed, loc::kUnitLogOpen, "write unit",
                              {path.string(), error.message()});
        }
        switch (file.lock(0, 1)) {
            case platform::LockOutcome::Granted: {
                const std::optional<platform::File::Status> status = file.status();
                if (!status)
                    return Status::of(Status::Kind::ReadFailed, loc::kUnitLogRead, "write unit",
                                      {path.string()});
                // Removed by the applier that held it before us: that name is a new file now.
                if (status->links == 0) continue;
                std::unique_ptr<UnitLog> log(new UnitLog(anchor, std::move(file)));
                log->size_ = static_cast<std::uint64_t>(status->size);
                *out = std::move(log);
                return Status::ok();
            }
            case platform::LockOutcome::Failed:
                return Status::of(Status::Kind::LockFailed, loc::kUnitLogLock, "write unit",
                                  {path.string()});
            case platform::LockOutcome::HeldElsewhere:
                break;
        }
        if (budget >= 0 && platform::monotonicMilliseconds() - start >= budget)
            return Status::of(Status::Kind::Locked);
        platform::sleepMilliseconds(code.lockDelay * 10);
    }
}

Status UnitLog::addEntry(std::span<const char> payload, int location) {
    const std::vector<char> entry = framedEntry(payload, chain_);
    return appendBytes(entry, entry, location);
}

Status UnitLog::appendBytes(std::span<const char> bytes, std::span<const char> lastEntry,
                            int location) {
    if (!file_.writeAt(size_, bytes)) {
        // Nothing of a failed entry may stay to be taken for damage later.
        file_.truncate(size_);
        return Status::of(Status::Kind::WriteFailed, location, "write unit",
                          {logPathFor(anchor_.path()).string()});
    }
    size_ += bytes.size();
    chain_ = readLe64(lastEntry.data() + 4);
    return Status::ok();
}

Status UnitLog::makeDurable(int location) {
    // The log's name in its folder once per open (it may just have been made), then its bytes.
    if (!folderSynced_ && !syncFolderOf(logPathFor(anchor_.path())))
        return Status::of(Status::Kind::WriteFailed, location, "write unit",
                          {logPathFor(anchor_.path()).parent_path().string()});
    folderSynced_ = true;
    if (!file_.sync())
        return Status::of(Status::Kind::WriteFailed, location, "write unit",
                          {logPathFor(anchor_.path()).string()});
    durableEnd_ = size_;
    return Status::ok();
}

Status UnitLog::forceAnchor(int location) {
    if (!anchorUnforced_) return Status::ok();
    if (!anchor_.file().sync())
        return Status::of(Status::Kind::WriteFailed, location, "write unit",
                          {anchor_.path().string()});
    anchorUnforced_ = false;
    return Status::ok();
}

Status UnitLog::logWrite(JournaledTable& table, std::uint32_t recordNumber,
                         std::span<const char> before, std::span<const char> after, int location) {
    // What the caller noted of the units before is on the disk before this intent is written: a
    // log that holds it shows that to be there. The intent, with the bytes it would take to undo
    // the write, is on the disk before the write.
    intentInUnit_ = true;
    Status r = forceAnchor(location);
    if (r.isOk())
        r = addEntry(payloadOf(EntryKind::Write, table, recordNumber, 0, before, after), location);
    return !r.isOk() ? r : makeDurable(location);
}

Status UnitLog::logAppend(JournaledTable& table, std::uint32_t recordNumber,
                          std::uint32_t countBefore, std::span<const char> blank, int location) {
    intentInUnit_ = true;
    Status r = forceAnchor(location);
    if (r.isOk())
        r = addEntry(payloadOf(EntryKind::Append, table, recordNumber, countBefore, blank, {}),
                     location);
    return !r.isOk() ? r : makeDurable(location);
}

Status UnitLog::logReached(int location) {
    const char kind = static_cast<char>(EntryKind::Reached);
    return addEntry(std::span(&kind, 1), location);
}

Status UnitLog::logCommit(int location) {
    // In a group its writes may still be held back: the group's flush logs when they are not.
    const char kind = static_cast<char>(holdCommits_ ? EntryKind::HeldCommit : EntryKind::Commit);
    Status r = addEntry(std::span(&kind, 1), location);
    if (holdCommits_) {
        if (r.isOk()) heldUnits_.push_back(tags_ - 1);
        groupUnended_ = true;
        return r;
    }
    // The units before this one are on the disk before what the caller does after its commit
    // can be: a unit that wrote no record forced nothing yet, and its follow-up must not outlive
    // a power cut that takes an earlier unit's commit with it.
    if (r.isOk() && committedEnd_ > durableEnd_) r = makeDurable(location);
    return r;
}

Status UnitLog::forgetUnitTakenBack(int location) {
    if (active_ || size_ == committedEnd_ || unitStart_ != committedEnd_)
        return Status::of(Status::Kind::Locked);
    intentInUnit_ = false;
    return forgetUnitWithoutIntents(location);
}

Status UnitLog::forgetUnitWithoutIntents(int location) {
    if (active_ || intentInUnit_ || size_ == committedEnd_ || unitStart_ != committedEnd_)
        return Status::of(Status::Kind::Locked);
    if (!file_.truncate(unitStart_))
        return Status::of(Status::Kind::WriteFailed, location, "write unit",
                          {logPathFor(anchor_.path()).string()});
    size_ = unitStart_;
    chain_ = chainAtUnitStart_;
    durableEnd_ = std::min(durableEnd_, size_);
    --tags_;
    return Status::ok();
}

Status UnitLog::logHeldWrite(const RecordFile& table, std::uint32_t recordNumber,
                             std::span<const char> before, std::span<const char> after,
                             int location) {
    // As logWrite, but not forced (the write itself waits for the group's flush).
    intentInUnit_ = true;
    Status r = forceAnchor(location);
    if (r.isOk())
        r = addEntry(payloadOf(EntryKind::HeldWrite, table, recordNumber, 0, before, after),
                     location);
    return r;
}

Status UnitLog::logHeldAppend(const RecordFile& table, std::uint32_t recordNumber,
                              std::uint32_t countBefore, std::span<const char> record,
                              int location) {
    intentInUnit_ = true;
    Status r = forceAnchor(location);
    if (r.isOk())
        r = addEntry(payloadOf(EntryKind::HeldAppend, table, recordNumber, countBefore, record, {}),
                     location);
    return r;
}

Status UnitLog::forceIntents(int location) {
    return size_ > durableEnd_ || !folderSynced_ ? makeDurable(location) : Status::ok();
}

Status UnitLog::logFlushBegins(int location) {
    return logFlushEntry(static_cast<char>(EntryKind::FlushBegins), location);
}

Status UnitLog::logAppendsReached(int location) {
    const Status r = logFlushEntry(static_cast<char>(EntryKind::AppendsReached), location);
    return r.isOk() ? makeDurable(location) : r;
}

Status UnitLog::logFlushed(int location) {
    return logFlushEntry(static_cast<char>(EntryKind::Flushed), location);
}

Status UnitLog::logFlushEntry(char kind, int location) {
    const bool atDone = size_ == committedEnd_;
    Status r = addEntry(std::span(&kind, 1), location);
    // Between done units it belongs to those before it: the log still ends with done ones.
    if (r.isOk() && atDone && !active_) committedEnd_ = size_;
    return r;
}

Status UnitLog::logHeldNote(std::size_t i, int location) {
    return logHeldEntry(static_cast<char>(EntryKind::HeldNote), i, location);
}

Status UnitLog::logHeldFollowUp(std::size_t i, int location) {
    return logHeldEntry(static_cast<char>(EntryKind::HeldFollowUp), i, location);
}

Status UnitLog::logHeldEntry(char kind, std::size_t i, int location) {
    assert(i < heldUnits_.size() && "a unit committed in the group");
    std::vector<char> entry = {kind};
    putLe32(entry, heldUnits_[i]);
    // As after a note: the follow-up wrote the anchor, forced before the next intent.
    anchorUnforced_ = true;
    const bool atDone = size_ == committedEnd_;
    Status r = addEntry(entry, location);
    if (r.isOk() && atDone && !active_) committedEnd_ = size_;
    return r;
}

Status UnitLog::logGroupEnd(bool followedUp, int location) {
    const char entry[2] = {static_cast<char>(EntryKind::GroupEnd), followedUp ? '\1' : '\0'};
    // The follow-ups wrote the anchor: forced before the next intent, as after a note.
    anchorUnforced_ = true;
    const bool atDone = size_ == committedEnd_;
    Status r = addEntry(entry, location);
    if (r.isOk() && atDone && !active_) committedEnd_ = size_;
    if (r.isOk()) groupUnended_ = false;
    if (r.isOk() && size_ == committedEnd_ && (units_ >= kUnitsPerLog || size_ >= kBytesPerLog))
        r = endUnits(loc::kGroupEndUnits);
    return r;
}

void UnitLog::stopLoggingAnchor() {
    anchorUnlogged_ = true;
}

Status UnitLog::logNote(int location) {
    const char kind = static_cast<char>(EntryKind::Note);
    anchorUnforced_ = true;
    return addEntry(std::span(&kind, 1), location);
}

namespace {

// What the rules may read of the anchor while a unit begins.
class Opening final : public UndoOpening {
  public:
    explicit Opening(JournaledTable& anchor) : anchor_(anchor) {}
    Status anchorCount(std::uint32_t* count) override {
        const std::int64_t n = anchor_.countInHeader();
        if (n < 0) return failed();
        *count = static_cast<std::uint32_t>(n);
        return Status::ok();
    }
    Status readAnchorRecord(std::uint32_t n, std::span<char> bytes) override {
        assert(n > 0 && bytes.size() == anchor_.schema().recordLength && "a whole record");
        const std::uint64_t at =
            anchor_.schema().headerLength + std::uint64_t{n - 1} * bytes.size();
        if (anchor_.file().readAt(at, bytes) != static_cast<std::int64_t>(bytes.size()))
            return failed();
        return Status::ok();
    }
    std::uint32_t anchorPosition() override {
        return anchor_.recordNumber() > 0 && !anchor_.atEnd()
                   ? static_cast<std::uint32_t>(anchor_.recordNumber())
                   : 0;
    }

  private:
    Status failed() {
        return Status::of(Status::Kind::ReadFailed, loc::kUnitEvidence, "write unit",
                          {anchor_.path().string()});
    }
    JournaledTable& anchor_;
};

}  // namespace

Status UnitLog::begin(int location) {
    UndoRules* rules = anchor_.context().undoRules;
    assert(rules && "the context holds the rules of its units");
    if (!rules) return Status::of(Status::Kind::Locked);
    if (size_ != committedEnd_) return Status::of(Status::Kind::Locked);  // recover() first
    // Inside a group the log is emptied only at the group's end (logGroupEnd): before it, the
    // group's units are not all followed up yet.
    if (!holdCommits_ && size_ != 0 && (units_ >= kUnitsPerLog || size_ >= kBytesPerLog)) {
        if (Status r = endUnits(location); !r.isOk()) return r;
    }
    // The tag in one write with the header when the log is empty: a log is either empty or
    // opens with a tag. Otherwise after the units before it, its checksum chained from theirs.
    std::vector<char> bytes;
    if (size_ == 0) {
        // Another generation than the content before (which an emptying that never reached
        // the disk may bring back), so that none of its entries chains to this one.
        std::vector<char> seed;
        putLe64(seed, chain_);
        putLe64(seed, static_cast<std::uint64_t>(platform::wallSeconds()));
        putLe64(seed, static_cast<std::uint64_t>(platform::monotonicMilliseconds()));
        putLe64(seed, ++generations_);
        bytes = headerFor(anchor_, kVersion, fnv64(seed));
        chain_ = fnv64(bytes);
    }
    // The tag and, in the same write, the stamp: the start of the computer, and the caller's
    // evidence of how the anchor stood.
    std::vector<char> tag;
    tag.push_back(static_cast<char>(EntryKind::Tag));
    std::vector<char> stamp;
    stamp.push_back(static_cast<char>(EntryKind::Stamp));
    putLe64(stamp, bootStamp());
    Opening opening(anchor_);
    if (Status r = rules->open(anchor_.handle(), opening, &tag, &stamp); !r.isOk()) return r;
    const std::vector<char> entry = framedEntry(tag, chain_);
    bytes.insert(bytes.end(), entry.begin(), entry.end());
    assert(tag.size() >= 1 + kSmallestTag && stamp.size() == 1 + 8 + kEvidenceSize &&
           "the rules give a tag and their evidence");
    const std::vector<char> stampEntry = framedEntry(stamp, readLe64(entry.data() + 4));
    bytes.insert(bytes.end(), stampEntry.begin(), stampEntry.end());
    const std::uint64_t start = size_;
    const std::uint64_t chainBefore = chain_;  // (an empty log begins again with its header)
    if (Status r = appendBytes(bytes, stampEntry, location); !r.isOk()) return r;
    unitStart_ = start;
    chainAtUnitStart_ = chainBefore;
    intentInUnit_ = false;
    ++tags_;
    active_ = true;
    anchorUnlogged_ = false;
    anchor_.context().activeUnit = this;
    changedBefore_.clear();
    for (std::size_t i = 0; i < anchor_.context().openTableCount(); ++i) {
        JournaledTable* t = &anchor_.context().openTableAt(i);
        if (t->changed()) changedBefore_.push_back(t);
    }
    return Status::ok();
}

void UnitLog::forgetTable(const JournaledTable* table) {
    changedBefore_.erase(std::remove(changedBefore_.begin(), changedBefore_.end(), table),
                         changedBefore_.end());
}

Status UnitLog::commit() {
    active_ = false;
    if (anchor_.context().activeUnit == this) anchor_.context().activeUnit = nullptr;
    // The unit stays in the log, done with: the next unit's first intent forces its last
    // entries to the disk with its own, and endUnits() forces its mark there before the log is
    // emptied.
    committedEnd_ = size_;
    ++units_;
    anchorToForce_ = anchorToForce_ || anchorUnlogged_;
    return Status::ok();
}

Status UnitLog::endUnits(int location) {
    if (active_ || size_ != committedEnd_)
        return Status::of(Status::Kind::Locked);  // a unit is open, or to be settled
    if (groupUnended_)
        return Status::of(
            Status::Kind::Locked);  // a group's units still to be followed up or settled
    if (size_ == 0) return Status::ok();
    // What the units wrote to the anchor outside the log (stopLoggingAnchor) is
    // on the disk before the log that would settle it is emptied. The emptying itself needs no
    // sync: a log that comes back after a power cut is settled by what the anchor holds.
    if (anchorToForce_ && !anchor_.file().sync())
        return Status::of(Status::Kind::WriteFailed, location, "write unit",
                          {anchor_.path().string()});
    if (!file_.truncate(0)) {
        // The log stays full: the next recovery settles the units from what it says.
        return Status::of(Status::Kind::WriteFailed, location, "write unit",
                          {logPathFor(anchor_.path()).string()});
    }
    size_ = committedEnd_ = durableEnd_ = 0;
    units_ = 0;
    tags_ = 0;
    anchorToForce_ = anchorUnforced_ = false;
    return Status::ok();
}

void UnitLog::abandon() {
    active_ = false;
    if (anchor_.context().activeUnit == this) anchor_.context().activeUnit = nullptr;
    // A change still in a record buffer belongs to the unit: written later, outside it, it
    // would escape the log.
    for (std::size_t i = 0; i < anchor_.context().openTableCount(); ++i) {
        JournaledTable* t = &anchor_.context().openTableAt(i);
        if (std::find(changedBefore_.begin(), changedBefore_.end(), t) == changedBefore_.end())
            t->markUnchanged();
    }
}

Status UnitLog::recover() {
    // Only the units this run committed: they stay until the log is emptied. A group left
    // unended (its pass failed) is settled by what the log shows, as a dead run's.
    if (size_ == committedEnd_ && (!groupUnended_ || holdCommits_)) return Status::ok();
    std::vector<char> bytes(static_cast<std::size_t>(size_));
    if (file_.readAt(0, bytes) != static_cast<std::int64_t>(bytes.size()))
        return Status::of(Status::Kind::ReadFailed, loc::kUnitRecoveryLogRead, "unit recovery",
                          {logPathFor(anchor_.path()).string()});
    Status r = settle(bytes);
    if (!r.isOk()) return r;  // the log stays: the next recovery finds the rest
    // Settled: what recovery wrote is on the disk (settleLog forced it there), and so are the
    // caller's follow-ups of the units before (the anchor is forced now), so the log is done with.
    committedEnd_ = size_;
    groupUnended_ = false;
    anchorToForce_ = true;
    return Status::after(std::move(r), endUnits(loc::kUnitRecoveryEnd));
}

namespace {

// The parts of a record that are compared on their own: the deletion flag and each field.
std::vector<std::pair<std::size_t, std::size_t>> partsOf(const JournaledTable& t) {
    std::vector<std::pair<std::size_t, std::size_t>> parts = {{0, 1}};
    for (const FieldInfo& f : t.schema().fields) parts.emplace_back(f.offset, f.length);
    return parts;
}

bool samePart(const std::vector<char>& a, const std::vector<char>& b, std::size_t at,
              std::size_t length) {
    return at + length <= a.size() && at + length <= b.size() &&
           std::equal(a.begin() + static_cast<long>(at), a.begin() + static_cast<long>(at + length),
                      b.begin() + static_cast<long>(at));
}

// Whether `now` is our write of `after` over `before` torn by a power cut. A torn write keeps a
// prefix of whole sectors: so it is torn only when one 512-byte boundary of the file, inside the
// record, splits it into bytes that are all ours before it and all the old ones after it. Any
// other mix (old before ours, a split inside a sector, ours and old bytes alternating) is no
// tear but someone's change, and `now` is not taken for ours.
bool tornBetween(const std::vector<char>& now, const std::vector<char>& before,
                 const std::vector<char>& after, std::uint64_t recordAt) {
    constexpr std::uint64_t kSector = 512;
    if (now.size() != before.size() || now.size() != after.size()) return false;
    // The longest prefix that is ours and the longest suffix that is old.
    const auto ours = static_cast<std::size_t>(
        std::mismatch(now.begin(), now.end(), after.begin()).first - now.begin());
    const auto old = static_cast<std::size_t>(
        std::mismatch(now.rbegin(), now.rend(), before.rbegin()).first - now.rbegin());
    // A boundary b with b <= ours and size - b <= old, strictly inside the record.
    const std::uint64_t first = (recordAt + now.size() - old + kSector - 1) / kSector * kSector;
    return first > recordAt && first < recordAt + now.size() && first - recordAt <= ours;
}

// Whether an appended record's slot holds, sector by sector, either the blank we wrote or
// nothing (zeros: a hole the file got where the write never reached the disk): what a power
// cut leaves of an append not yet forced. The slot was past the table's end before the append,
// so nothing else of anyone's was there.
bool tornAppend(const std::vector<char>& now, const std::vector<char>& blank,
                std::uint64_t recordAt) {
    constexpr std::uint64_t kSector = 512;
    if (now.size() != blank.size()) return false;
    for (std::uint64_t from = 0; from < now.size();) {
        const std::uint64_t to =
            std::min<std::uint64_t>(now.size(), ((recordAt + from) / kSector + 1) * kSector - recordAt);
        const auto begin = now.begin() + static_cast<long>(from);
        const auto end = now.begin() + static_cast<long>(to);
        const bool ours = std::equal(begin, end, blank.begin() + static_cast<long>(from));
        const bool none = std::all_of(begin, end, [](char c) { return c == '\0'; });
        if (!ours && !none) return false;
        from = to;
    }
    return true;
}

// Undone: every field the unit changed that still holds exactly what the unit wrote gets its
// old bytes back, last write first, while every other field keeps what is there now (another
// program's change to a field we did not write stays); an appended record still exactly the
// blank we wrote is taken away again. The caller may then do its work again on the tables as
// they now are. All or nothing: a field we wrote that holds neither our bytes nor the old ones,
// or holds the old ones although the log says our write reached the file (changed back since),
// makes the unit undecided and nothing is written; the rules decide (*ambiguous, with the
// reason). `reverting` says an earlier recovery began putting bytes back (then old bytes after a
// reached write are its work); markReverting() logs that this one begins.
//
// `earlier` (one list per entry, or none) gives, for a write of a unit that a group cut short,
// the before images of the earlier writes of the same record by the units settled with it: a
// group hands only the last image of each record to the file at its flush, and a recovery cut
// short may have put an earlier unit's bytes back already, so a record that holds one of them
// never took this write, or has had it taken back.
// An earlier append of the record among them counts as the unit's own (see below).
// A recovery cut short may also have taken away the records that earlier ones appended to the
// same table: the count then stands at or above the lowest count before those appends.
struct EarlierImages {
    std::vector<std::vector<const std::vector<char>*>> before;
    std::vector<bool> appended;
    std::vector<std::int64_t> lowestCountBefore;  // -1: no earlier append to the table
    // For an append: the record before it (its count before) was appended by an earlier one,
    // whose own settling judges it (its blank may equal this one's).
    std::vector<bool> previousIsTheirs;
};
Status undoOwnBytes(const std::vector<Entry>& entries, const std::vector<JournaledTable*>& tables,
                    Undo& undo, bool reverting, const std::function<Status()>& markReverting,
                    bool* ambiguous, std::string* reason, const EarlierImages& earlier = {}) {
    struct Step {
        std::size_t entry;
        std::vector<char> bytes;  // a write: the record with our fields put back
        bool removeRecord;        // an append: cut off (still the last record) or marked deleted
    };
    std::vector<Step> steps;
    *ambiguous = false;
    auto conflict = [&](const Entry& e, const char* what) {
        *ambiguous = true;
        *reason = "record " + std::to_string(e.recordNumber) + " of " + e.path + " " + what;
        return Status::ok();
    };
    for (std::size_t i = entries.size(); i-- > 0;) {
        const Entry& e = entries[i];
        if (e.kind != EntryKind::Write && e.kind != EntryKind::Append) continue;
        if (e.unwritten) continue;  // held by a group and never handed to a file
        JournaledTable& t = *tables[i];
        std::vector<char>* now = nullptr;
        if (Status r = undo.image(t, e.recordNumber, &now); !r.isOk()) return r;
        if (e.kind == EntryKind::Append) {
            const std::int64_t count = t.countInHeader();
            if (count < 0)
                return Status::of(Status::Kind::ReadFailed, loc::kUnitRecoveryAppendCount,
                                  "unit recovery", {e.path});
            // A group's flush writes one count for all its appends to the table: until that is
            // on the disk, the table counts what it counted before the first of them.
            const std::uint32_t countedBefore = e.held ? e.flushBase : e.countBefore;
            if (count <= static_cast<std::int64_t>(e.countBefore)) {
                // The slot is gone. Our record went with it only where the table counts what it
                // counted before the append (before the flush's first, when held) and its last
                // record holds nothing the unit logged of ours: a pack by another program moves
                // the records down, ours among them.
                bool oursLast = false;
                const bool previousIsTheirs =
                    i < earlier.previousIsTheirs.size() && earlier.previousIsTheirs[i];
                if (count == countedBefore && count > 0 && !previousIsTheirs) {
                    std::vector<char>* last = nullptr;
                    if (Status r = undo.image(t, countedBefore, &last); !r.isOk()) return r;
                    oursLast =
                        last && std::any_of(entries.begin(), entries.end(), [&](const Entry& a) {
                            return a.recordNumber == e.recordNumber && a.path == e.path &&
                                   (a.before == *last ||
                                    (a.kind == EntryKind::Write && a.after == *last));
                        });
                }
                const bool takenBackSince =
                    reverting && i < earlier.lowestCountBefore.size() &&
                    earlier.lowestCountBefore[i] >= 0 && count >= earlier.lowestCountBefore[i];
                // Any other count below this append's is none that we wrote: a recovery of
                // ours cut short took records away, or another program did.
                if (count != countedBefore && takenBackSince) continue;
                if (count != countedBefore || oursLast)
                    return conflict(e,
                                    "is no longer where this run added it (the table was packed)");
                // Never added (the kill came before the count), or taken away again by a
                // recovery of ours that logged so first. One logged as on the disk that the table
                // no longer counts, with no such recovery, was taken away by another program.
                if (e.reached && !reverting)
                    return conflict(e, "was taken away by another program after this run added it");
                continue;
            }
            // Our blank, or (never logged as on the disk) what a power cut left of it.
            if (now && (*now == e.before ||
                        (!e.reached &&
                         tornAppend(*now, e.before,
                                    t.schema().headerLength +
                                        std::uint64_t{e.recordNumber - 1} * t.schema().recordLength)))) {
                steps.push_back({i, {}, count == static_cast<std::int64_t>(e.recordNumber)});
                continue;
            }
            // Not logged as on the file, and not our blank: our append, or another program's in
            // the same slot after the kill. Which, nothing tells.
            if (!e.reached)
                return conflict(e, "holds a record appended by this run or by another program");
            // A recovery of ours that began taking the unit back may have taken its record away
            // already, and the slot may hold another program's append since.
            if (reverting && (*now)[0] == e.before[0])
                return conflict(e,
                                "holds a record that may be another program's, appended after "
                                "this run's recovery took its own away");
            // Ours, with another program's change in it: it stays, marked deleted, their bytes
            // kept (unless they deleted it themselves).
            if ((*now)[0] == e.before[0]) {
                std::vector<char> deleted = *now;
                deleted[0] = '*';
                steps.push_back({i, deleted, false});
                *now = std::move(deleted);
            }
            continue;
        }
        if (e.after == e.before) continue;
        if (!now) {
            // A record the unit added itself goes with its append, which is judged below.
            const bool addedByTheUnit = std::any_of(
                entries.begin(), entries.begin() + static_cast<long>(i), [&](const Entry& a) {
                    return a.kind == EntryKind::Append && a.recordNumber == e.recordNumber &&
                           a.path == e.path;
                });
            if (addedByTheUnit || (i < earlier.appended.size() && earlier.appended[i])) continue;
            return conflict(e, "is gone");
        }
        bool ours = true, old = true;
        std::vector<char> restored = *now;
        for (const auto& [at, length] : partsOf(t)) {
            if (samePart(e.before, e.after, at, length)) continue;  // a field we did not change
            ours = ours && samePart(*now, e.after, at, length);
            old = old && samePart(*now, e.before, at, length);
            std::copy_n(e.before.begin() + static_cast<long>(at), length,
                        restored.begin() + static_cast<long>(at));
        }
        // A write never logged as reached that a power cut tore at a sector: in the fields it
        // changed, ours where it reached the disk, the old bytes elsewhere (the other fields
        // are another program's business and keep what they hold).
        if (!ours && !old && !e.reached) {
            std::vector<char> changedOnly = *now;
            for (const auto& [at, length] : partsOf(t)) {
                if (samePart(e.before, e.after, at, length))
                    std::copy_n(e.before.begin() + static_cast<long>(at), length,
                                changedOnly.begin() + static_cast<long>(at));
            }
            ours = tornBetween(changedOnly, e.before, e.after,
                               t.schema().headerLength +
                                   std::uint64_t{e.recordNumber - 1} * t.schema().recordLength);
        }
        // Held back by a group and never handed to the file, or taken back already: the record
        // as an earlier unit found it. Whole, or (another program may have changed other fields
        // since) in every field this write changed and every field an earlier unit of the group
        // changed: a field of ours alone may hold those bytes by chance.
        const auto asFound = [&](const std::vector<char>& image) {
            for (const auto& [at, length] : partsOf(t)) {
                const bool ourField = !samePart(e.before, e.after, at, length) ||
                                      !samePart(image, e.after, at, length);
                if (ourField && !samePart(*now, image, at, length)) return false;
            }
            return true;
        };
        if ((!e.reached || reverting) && i < earlier.before.size() &&
            std::any_of(earlier.before[i].begin(), earlier.before[i].end(),
                        [&](const std::vector<char>* image) { return asFound(*image); }))
            continue;
        // Held by a group over an earlier unit's write of the same record and torn at the
        // flush: in the fields the group changed, the record holds a prefix of our image over
        // what it held on the disk before (an earlier unit's before image: the group wrote only
        // the last image); the other fields are another program's business. The unit puts its
        // own bytes back in those fields, and the earlier units put theirs back after it.
        if (!ours && !old && !e.reached && i < earlier.before.size() &&
            std::any_of(earlier.before[i].begin(), earlier.before[i].end(),
                        [&](const std::vector<char>* image) {
                            std::vector<char> groupFields = *now;
                            for (const auto& [at, length] : partsOf(t)) {
                                if (samePart(*image, e.after, at, length))
                                    std::copy_n(image->begin() + static_cast<long>(at), length,
                                                groupFields.begin() + static_cast<long>(at));
                            }
                            return tornBetween(groupFields, *image, e.after,
                                               t.schema().headerLength +
                                                   std::uint64_t{e.recordNumber - 1} *
                                                       t.schema().recordLength);
                        })) {
            // Every field the group changed back to this unit's before image; the rest as is.
            std::vector<char> back = *now;
            for (const std::vector<char>* image : earlier.before[i]) {
                for (const auto& [at, length] : partsOf(t)) {
                    if (!samePart(*image, e.after, at, length) ||
                        !samePart(e.before, e.after, at, length))
                        std::copy_n(e.before.begin() + static_cast<long>(at), length,
                                    back.begin() + static_cast<long>(at));
                }
            }
            steps.push_back({i, back, false});
            *now = std::move(back);
            continue;
        }
        if (ours) {
            steps.push_back({i, restored, false});
            *now = std::move(restored);
        } else if (!old || (e.reached && !reverting)) {
            return conflict(e, "was changed by another program after this run wrote it");
        }
    }
    if (steps.empty()) return Status::ok();
    if (Status r = markReverting(); !r.isOk()) return r;
    for (const Step& step : steps) {
        const Entry& e = entries[step.entry];
        JournaledTable& t = *tables[step.entry];
        Status r;
        if (e.kind == EntryKind::Write) {
            r = replaceRecordBytes(t, e.recordNumber, step.bytes, loc::kUnitRecoveryPutBack);
        } else if (step.removeRecord) {
            r = removeLastRecord(t, e.recordNumber, e.before);
            undo.forget(t, e.recordNumber);
        } else {
            std::vector<char> deleted = step.bytes.empty() ? e.before : step.bytes;
            deleted[0] = '*';
            r = replaceRecordBytes(t, e.recordNumber, deleted, loc::kUnitRecoveryMarkAdded);
        }
        if (!r.isOk()) return r;  // the log stays: the next recovery finds the rest
    }
    // On the disk before the log that says what they were is emptied.
    std::vector<JournaledTable*> synced;
    for (const Step& step : steps) {
        JournaledTable* t = tables[step.entry];
        if (std::find(synced.begin(), synced.end(), t) != synced.end()) continue;
        synced.push_back(t);
        if (Status r = syncTableFiles(*t, loc::kUnitRecoverySync); !r.isOk()) return r;
    }
    return Status::ok();
}

// Whether the change of the unit's last intent is on the file: the record it appended is
// there, or every field its write changed holds our bytes. A unit with no intent counts as on
// the file (it may have been committed without a change).
Status lastChangeOnFile(const std::vector<Entry>& entries,
                        const std::vector<JournaledTable*>& tables, Undo& undo, bool* on) {
    *on = true;
    for (std::size_t i = entries.size(); i-- > 0;) {
        const Entry& e = entries[i];
        if (e.kind != EntryKind::Write && e.kind != EntryKind::Append) continue;
        if (e.unwritten) {
            *on = false;  // held by a group and never handed to a file
            return Status::ok();
        }
        JournaledTable& t = *tables[i];
        std::vector<char>* now = nullptr;
        if (Status r = undo.image(t, e.recordNumber, &now); !r.isOk()) return r;
        if (!now || e.kind == EntryKind::Append) {
            *on = now != nullptr;
            return Status::ok();
        }
        for (const auto& [at, length] : partsOf(t)) {
            if (!samePart(e.before, e.after, at, length) && !samePart(*now, e.after, at, length))
                *on = false;
        }
        return Status::ok();
    }
    return Status::ok();
}

// A unit the rules leave as it is keeps the tables as they are, except a record it appended that
// is still exactly its blank and the table's last record: a blank holds nothing of the unit's
// work, nor of anyone's, and is taken away (last append first).
Status takeAwayOwnBlanks(const std::vector<Entry>& entries,
                         const std::vector<JournaledTable*>& tables, Undo& undo,
                         const std::function<Status()>& markReverting) {
    bool began = false;
    for (std::size_t i = entries.size(); i-- > 0;) {
        const Entry& e = entries[i];
        if (e.kind != EntryKind::Append) continue;
        JournaledTable& t = *tables[i];
        const std::int64_t count = t.countInHeader();
        std::vector<char>* now = nullptr;
        if (count != static_cast<std::int64_t>(e.recordNumber)) continue;
        if (Status r = undo.image(t, e.recordNumber, &now); !r.isOk()) return r;
        if (!now || *now != e.before) continue;
        if (!began) {
            if (Status r = markReverting(); !r.isOk()) return r;
            began = true;
        }
        if (Status r = removeLastRecord(t, e.recordNumber, e.before); !r.isOk()) return r;
        undo.forget(t, e.recordNumber);
        if (Status r = syncTableFiles(t, loc::kUnitRecoverySync); !r.isOk()) return r;
    }
    return Status::ok();
}

// One settling of a log: its tables, locks and record images (Undo), as the rules see it.
class Settling final : public UndoSettling {
  public:
    Settling(JournaledTable& anchor, std::span<const char> bytes, const LogContent& log,
             UndoRules& rules, const std::function<Status()>& markReverting)
        : anchor_(anchor),
          bytes_(bytes),
          log_(log),
          rules_(rules),
          markReverting_(markReverting),
          undo_(anchor.context()) {
        // The last unit may have been cut short anywhere: settled by what it logged.
        selectUnit(log.units.empty() ? 0 : log.units.size() - 1);
    }

    std::size_t cutShortFrom() override {
        if (log_.layout != LogContent::Layout::Current || log_.units.empty()) return 0;
        std::size_t first = log_.units.size() - 1;
        while (first > 0) {
            const std::size_t held = heldCommitOf(first - 1);
            if (held == kNone || heldDone(first - 1, held)) break;
            --first;
        }
        return first;
    }
    void selectUnit(std::size_t i) override {
        assert((log_.units.empty() ? i == 0 : i < log_.units.size()) && "a unit of the log");
        const std::size_t from = log_.units.empty() ? 0 : log_.units[i];
        selectedFrom_ = from;
        entries_.assign(log_.entries.begin() + static_cast<long>(from),
                        log_.entries.begin() + static_cast<long>(unitEnd(i)));
        tables_.assign(entries_.size(), nullptr);
    }

    Data4& anchor() override { return anchor_.handle(); }
    std::size_t unitCount() override {
        return log_.layout == LogContent::Layout::Current ? log_.units.size() : 1;
    }
    UndoUnitView unit(std::size_t i) override;
    bool thisStart(std::uint64_t stamp) override { return stamp != 0 && stamp == bootStamp(); }
    Status anchorRecord(std::uint32_t n, const std::vector<char>** image) override {
        std::vector<char>* now = nullptr;
        Status r = undo_.image(anchor_, n, &now);
        *image = now;
        return r;
    }
    Status rereadAnchorRecord(std::uint32_t n, const std::vector<char>** image) override {
        undo_.forget(anchor_, n);
        return anchorRecord(n, image);
    }
    Status anchorCount(std::uint32_t* count) override {
        const std::int64_t n = anchor_.countInHeader();
        if (n < 0)
            return Status::of(Status::Kind::ReadFailed, loc::kUnitRecoveryImageCount,
                              "unit recovery", {anchor_.path().string()});
        *count = static_cast<std::uint32_t>(n);
        return Status::ok();
    }
    Status lockAnchorRecord(std::uint32_t n) override { return undo_.lockRecord(anchor_, n); }
    Status writeAnchorRecord(std::uint32_t n, std::span<const char> bytes) override {
        if (Status r = replaceRecordBytes(anchor_, n, bytes, loc::kUnitRecoveryAnchorWrite);
            !r.isOk())
            return r;
        std::vector<char>* now = nullptr;
        if (Status r = undo_.image(anchor_, n, &now); !r.isOk()) return r;
        if (now) now->assign(bytes.begin(), bytes.end());
        return syncTableFiles(anchor_, loc::kUnitRecoveryAnchorSync);
    }

    Status lockLastUnit() override {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            if (e.kind != EntryKind::Write && e.kind != EntryKind::Append) continue;
            Status r = undo_.table(besideTheLog(anchor_, e.path), &tables_[i]);
            if (!r.isOk()) return r;
            JournaledTable& t = *tables_[i];
            if (t.schema().recordLength != e.before.size())
                return rules_.unreadable(*this, LogFault::LengthDiffers, e.path);
            if (e.kind == EntryKind::Append && !(r = undo_.lockAppend(t)).isOk()) return r;
            if (!(r = undo_.lockRecord(t, e.recordNumber)).isOk()) return r;
        }
        return Status::ok();
    }
    std::size_t anchorWriteCount() override {
        return static_cast<std::size_t>(
            std::count_if(entries_.begin(), entries_.end(), [this](const Entry& e) {
                return e.kind == EntryKind::Write && namesTheAnchor(anchor_, e.path);
            }));
    }
    AnchorWrite anchorWrite(std::size_t i) override {
        for (const Entry& e : entries_) {
            if (e.kind != EntryKind::Write || !namesTheAnchor(anchor_, e.path)) continue;
            if (i-- == 0) return {e.recordNumber, e.before, e.after};
        }
        assert(false && "an anchor write of the last unit");
        return {};
    }
    Status undoLastUnit(bool* undecided, std::string* reason) override {
        *undecided = false;
        // A chained log forces every intent to the disk before the change it describes, so what
        // follows its last whole entry is what a power cut left of entries never forced there:
        // their changes never began, or they were "reached" or commit entries, which the tables
        // tell again. Anywhere else it is damage where evidence may be lost.
        if (log_.rest != 0 && log_.layout == LogContent::Layout::Current && !log_.chained) {
            // Bytes that are no whole entry, where a kill leaves none: evidence may be lost.
            *undecided = true;
            *reason =
                logPathFor(anchor_.path()).string() + " is damaged after its last whole entry";
            return Status::ok();
        }
        return undoOwnBytes(
            entries_, tables_, undo_, log_.reverting,
            log_.layout == LogContent::Layout::Current ? markReverting_
                                                       : [] { return Status::ok(); },
            undecided, reason, foundByTheGroup());
    }
    Status takeAwayOwnBlanks() override {
        return store::takeAwayOwnBlanks(entries_, tables_, undo_, markReverting_);
    }
    Status lastChangeOnFile(bool* on) override {
        return store::lastChangeOnFile(entries_, tables_, undo_, on);
    }
    bool shareRecords(std::size_t i, std::size_t j) override {
        if (log_.layout != LogContent::Layout::Current || i >= log_.units.size() ||
            j >= log_.units.size())
            return false;
        auto changes = [](const Entry& e) {
            return (e.kind == EntryKind::Write || e.kind == EntryKind::Append) && !e.unwritten;
        };
        for (std::size_t a = log_.units[i]; a < unitEnd(i); ++a) {
            const Entry& x = log_.entries[a];
            if (!changes(x)) continue;
            for (std::size_t b = log_.units[j]; b < unitEnd(j); ++b) {
                const Entry& y = log_.entries[b];
                if (changes(y) && y.recordNumber == x.recordNumber && y.path == x.path)
                    return true;
            }
        }
        return false;
    }
    Status keepLogAside(const std::string& why, const std::string& tail, bool goOn) override {
        return store::keepLogAside(anchor_, bytes_, why, tail, goOn);
    }

  private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // For each write of the selected unit, the before images of the earlier writes of the same
    // record by the units settled as cut short with it (undoOwnBytes).
    EarlierImages foundByTheGroup() {
        EarlierImages found{std::vector<std::vector<const std::vector<char>*>>(entries_.size()),
                            std::vector<bool>(entries_.size(), false),
                            std::vector<std::int64_t>(entries_.size(), -1),
                            std::vector<bool>(entries_.size(), false)};
        if (log_.layout != LogContent::Layout::Current || log_.units.empty()) return found;
        const std::size_t from = log_.units[cutShortFrom()];
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Entry& mine = entries_[i];
            if (mine.kind == EntryKind::Append) {
                for (std::size_t e = from; e < selectedFrom_ && e < log_.entries.size(); ++e) {
                    const Entry& other = log_.entries[e];
                    if (other.kind != EntryKind::Append || !sameName(other.path, mine.path))
                        continue;
                    std::int64_t& lowest = found.lowestCountBefore[i];
                    if (lowest < 0 || other.countBefore < lowest) lowest = other.countBefore;
                    // The record the table last counts before this append (before the first
                    // of its flush, when held).
                    if (other.recordNumber == (mine.held ? mine.flushBase : mine.countBefore))
                        found.previousIsTheirs[i] = true;
                }
            }
            if (mine.kind != EntryKind::Write) continue;
            // The unit's own earlier writes too: a recovery cut short between two of them.
            for (std::size_t e = from; e < selectedFrom_ + i && e < log_.entries.size(); ++e) {
                const Entry& other = log_.entries[e];
                if (other.recordNumber != mine.recordNumber || !sameName(other.path, mine.path))
                    continue;
                if (other.kind == EntryKind::Write) found.before[i].push_back(&other.before);
                if (other.kind == EntryKind::Append) found.appended[i] = true;
            }
        }
        return found;
    }
    // Where unit i's entries end in the log's.
    std::size_t unitEnd(std::size_t i) const {
        return i + 1 < log_.units.size() ? log_.units[i + 1] : log_.entries.size();
    }
    // Where unit i's held commit stands in the log's entries (kNone: it has none).
    std::size_t heldCommitOf(std::size_t i) const {
        if (log_.units.empty()) return kNone;
        for (std::size_t e = log_.units[i]; e < unitEnd(i); ++e) {
            if (log_.entries[e].kind == EntryKind::HeldCommit) return e;
        }
        return kNone;
    }
    // The first entry of a kind after entry `at` (kNone: none).
    std::size_t nextOfKind(std::size_t at, EntryKind kind) const {
        for (std::size_t e = at + 1; e < log_.entries.size(); ++e) {
            if (log_.entries[e].kind == kind) return e;
        }
        return kNone;
    }
    bool flushedAfter(std::size_t at) const { return nextOfKind(at, EntryKind::Flushed) != kNone; }
    // Whether unit i, committed as held at entry `held`, is done: "flushed" follows its commit,
    // and its follow-up began or may have (a log of this start of the computer holds every
    // entry written: without the follow-up's entry, the follow-up never began, and the unit is
    // settled as cut short, its request still in the queue).
    bool heldDone(std::size_t i, std::size_t held) {
        if (!flushedAfter(held)) return false;
        std::uint64_t stamp = 0;
        for (std::size_t e = log_.units[i]; e < unitEnd(i); ++e) {
            if (log_.entries[e].kind == EntryKind::Stamp) stamp = log_.entries[e].boot;
        }
        if (!thisStart(stamp)) return true;
        for (std::size_t e = held + 1; e < log_.entries.size(); ++e) {
            if (log_.entries[e].kind == EntryKind::HeldFollowUp && log_.entries[e].recordNumber == i)
                return true;
        }
        return false;
    }

    JournaledTable& anchor_;
    std::span<const char> bytes_;
    const LogContent& log_;
    UndoRules& rules_;
    const std::function<Status()>& markReverting_;
    Undo undo_;
    std::vector<Entry> entries_;  // the selected unit's (the last one's at first)
    std::size_t selectedFrom_ = 0;  // where they stand in the log's
    std::vector<JournaledTable*> tables_;  // the table of each of them (lockLastUnit)
};

// Unit i of the log as the rules see it (the earlier layout: one, named by no tag).
UndoUnitView Settling::unit(std::size_t i) {
    assert(i < unitCount() && "a unit of the log");
    UndoUnitView view;
    if (log_.layout != LogContent::Layout::Current) return view;
    const auto first = log_.entries.begin() + static_cast<long>(log_.units[i]);
    const auto end = i + 1 < log_.units.size()
                         ? log_.entries.begin() + static_cast<long>(log_.units[i + 1])
                         : log_.entries.end();
    view.tag = first->before;
    // A unit of a group commit: done once "flushed" follows its commit, followed up as its
    // group's end says, and an intent after that end was written after the anchor was forced.
    if (const std::size_t held = heldCommitOf(i); held != kNone) {
        for (auto e = first; e != end; ++e) {
            if (e->kind != EntryKind::Stamp) continue;
            view.evidence = e->evidence;
            view.stamped = true;
            view.stamp = e->boot;
        }
        view.committed = heldDone(i, held);
        view.noFollowUp = !flushedAfter(held);
        std::size_t note = kNone;
        for (std::size_t e = held + 1; e < log_.entries.size() && note == kNone; ++e) {
            if (log_.entries[e].kind == EntryKind::HeldNote && log_.entries[e].recordNumber == i)
                note = e;
        }
        view.noted = view.committed && note != kNone;
        view.laterIntent =
            note != kNone &&
            std::any_of(log_.entries.begin() + static_cast<long>(note), log_.entries.end(),
                        [](const Entry& e) {
                            return e.kind == EntryKind::Write || e.kind == EntryKind::Append;
                        });
        return view;
    }
    for (auto e = first; e != end; ++e) {
        view.committed = view.committed || e->kind == EntryKind::Commit;
        view.noted = view.noted || e->kind == EntryKind::Note;
        if (e->kind == EntryKind::Stamp) {
            view.evidence = e->evidence;
            view.stamped = true;
            view.stamp = e->boot;
        }
    }
    // An intent of a later unit was written after the anchor was forced with this unit's
    // follow-up.
    view.laterIntent = std::any_of(end, log_.entries.end(), [](const Entry& e) {
        return e.kind == EntryKind::Write || e.kind == EntryKind::Append;
    });
    // Cut short before its commit inside a group: the last commit or group end before it is a
    // held commit.
    if (!view.committed) {
        for (auto e = first; e != log_.entries.begin();) {
            --e;
            if (e->kind == EntryKind::GroupEnd || e->kind == EntryKind::Commit) break;
            if (e->kind == EntryKind::HeldCommit) {
                view.noFollowUp = true;
                break;
            }
        }
    }
    return view;
}

// Settles what the log in `bytes` says (see the top of write_unit.h), by the context's rules.
Status settleLog(JournaledTable& anchor, std::span<const char> bytes,
                 const std::function<Status()>& markReverting) {
    TableContext& code = anchor.context();
    // Without the rules of its units nothing in a log can be decided: it stays as it is.
    if (!code.undoRules) return Status::of(Status::Kind::Locked);
    const LogContent log = readLog(anchor, bytes);
    // The undo's own writes belong to no unit.
    struct NoUnit {
        explicit NoUnit(TableContext& c) : code(c), kept(std::exchange(c.activeUnit, nullptr)) {}
        ~NoUnit() { code.activeUnit = kept; }
        TableContext& code;
        RecordWriteLog* kept;
    } noUnit(code);
    Settling settling(anchor, bytes, log, *code.undoRules, markReverting);

    if (log.layout == LogContent::Layout::Foreign)
        return code.undoRules->unreadable(settling, log.foreign, {});
    if (log.entries.empty()) {
        // Cut short before its first whole entry: of the current layout, its tag entry was
        // never whole, and nothing is written before it; of the earlier one, it names nothing
        // that could be settled. A log that opens with zeros is what a power cut leaves of a
        // header never forced to the disk (no layout opens so): nothing it protects began.
        const bool zeros = bytes.size() >= 4 && std::all_of(bytes.begin(), bytes.begin() + 4,
                                                            [](char c) { return c == 0; });
        if (log.rest == 0 || log.layout == LogContent::Layout::Current || zeros)
            return Status::ok();
        return code.undoRules->unreadable(settling, LogFault::NoWholeEntry, {});
    }
    return code.undoRules->settle(settling);
}

}  // namespace

namespace {

// The fields in which two images of a record differ, as NAME "before" -> "after"; the bytes
// changed when the table's fields are not known.
std::string changedFields(const TableSchema* schema, const std::vector<char>& before,
                          const std::vector<char>& after) {
    std::string out;
    auto text = [](const std::vector<char>& image, std::size_t at, std::size_t length) {
        std::string t(image.begin() + static_cast<long>(at),
                      image.begin() + static_cast<long>(at + length));
        for (char& c : t)
            if (static_cast<unsigned char>(c) < 0x20) c = '.';
        return "\"" + t.substr(0, t.find_last_not_of(' ') + 1) + "\"";
    };
    if (!schema || schema->recordLength != before.size()) {
        std::size_t changed = 0;
        for (std::size_t i = 0; i < before.size() && i < after.size(); ++i)
            changed += before[i] != after[i] ? 1 : 0;
        return std::to_string(changed) + " bytes changed";
    }
    if (!after.empty() && before[0] != after[0])
        out += " deletion flag " + text(before, 0, 1) + " -> " + text(after, 0, 1) + ";";
    for (const FieldInfo& f : schema->fields) {
        if (samePart(before, after, f.offset, f.length)) continue;
        out += " " + f.name + " " + text(before, f.offset, f.length) + " -> " +
               text(after, f.offset, f.length) + ";";
    }
    return out.empty() ? "nothing changed" : out.substr(1);
}

// How an intent's line begins: held back by a group or not, and then never handed to a file.
std::string intentWords(const Entry& e) {
    if (!e.held) return "  intent: ";
    return std::string("  intent (held back by a group") +
           (e.unwritten ? ", never handed to the file" : "") + "): ";
}

}  // namespace

std::vector<std::string> describeUnitLog(
    JournaledTable& anchor, std::span<const char> bytes,
    const std::function<const TableSchema*(const std::string& path)>& schemaOf) {
    UndoRules* rules = anchor.context().undoRules;
    assert(rules && "the context holds the rules of its units");
    // The path an earlier build logged, for information: the table settled is the one beside.
    const auto wasLogged = [](const Entry& e) {
        return e.logged == e.path ? std::string() : " (logged as " + e.logged + ")";
    };
    std::vector<std::string> lines;
    std::size_t at = 0;
    std::uint64_t chain = 0;
    bool chained = false;
    if (bytes.size() >= 12 && std::equal(kMagic, kMagic + 4, bytes.begin())) {
        const std::uint16_t version = readLe16(bytes.data() + 4);
        const std::size_t header = version >= kManyUnitsVersion ? kHeaderSize : kOneUnitHeaderSize;
        const std::uint32_t recordLength = readLe32(bytes.data() + 8);
        const int identity = version >= kManyUnitsVersion && bytes.size() >= kHeaderSize
                                 ? (readLe64(bytes.data() + 12) == anchorIdentity(anchor) ? 1 : 0)
                                 : -1;
        const std::string line = "header: version " + std::to_string(version) + ", record length " +
                                 std::to_string(recordLength) +
                                 rules->headerWords(anchor.handle(), recordLength, identity);
        lines.push_back(line);
        at = std::min(header, bytes.size());
        chained = version >= kOneUnitVersion;
        chain = fnv64(bytes.first(at));
    } else {
        lines.push_back("no header: the earlier layout, or bytes of no layout");
    }
    std::span<const char> payload;
    int unit = 0;
    for (std::size_t next = at; nextEntry(bytes, &next, &payload, chained ? &chain : nullptr);
         at = next) {
        Entry e;
        if (!parsePayload(payload, &e)) {
            lines.push_back(payload.empty() ? std::string("an empty entry")
                                            : "an entry of no known kind or layout (kind " +
                                                  std::to_string(int(payload[0])) + ")");
            break;
        }
        switch (e.kind) {
            case EntryKind::Tag:
                lines.push_back(rules->tagWords(anchor.handle(), ++unit, e.before));
                break;
            case EntryKind::Write:
                lines.push_back(
                    intentWords(e) + "write record " + std::to_string(e.recordNumber) + " of " +
                    e.path + wasLogged(e) + ": " +
                    changedFields(schemaOf(besideTheLog(anchor, e.path)), e.before, e.after));
                break;
            case EntryKind::Append:
                lines.push_back(intentWords(e) + "append record " + std::to_string(e.recordNumber) +
                                " to " + e.path + wasLogged(e) + " (" +
                                std::to_string(e.countBefore) + " records before)");
                break;
            case EntryKind::Reached:
                lines.push_back("  reached: the change is on the file");
                break;
            case EntryKind::Reverting:
                lines.push_back("  reverting: a recovery began putting bytes back");
                break;
            case EntryKind::Commit:
                lines.push_back(rules->commitWords());
                break;
            case EntryKind::Note:
                lines.push_back(rules->noteWords());
                break;
            case EntryKind::Stamp:
                lines.push_back(
                    rules->evidenceWords(e.evidence, e.boot == bootStamp() && e.boot != 0));
                break;
            case EntryKind::HeldCommit:
                lines.push_back(rules->commitWords() + " (held back in a group: done once "
                                                       "\"flushed\" follows)");
                break;
            case EntryKind::HeldNote:
                lines.push_back(rules->noteWords() + " (unit " +
                                std::to_string(e.recordNumber + 1) + ")");
                break;
            case EntryKind::HeldFollowUp:
                lines.push_back("  follow-up of unit " + std::to_string(e.recordNumber + 1) +
                                " begins");
                break;
            case EntryKind::Flushed:
                lines.push_back("flushed: every write logged before is on the disk");
                break;
            case EntryKind::FlushBegins:
                lines.push_back("flush begins: the group's held writes go to the files after it");
                break;
            case EntryKind::AppendsReached:
                lines.push_back(
                    "appends reached: the group's held appends are on the file, "
                    "blank and counted");
                break;
            case EntryKind::HeldWrite:   // read as a Write (held)
            case EntryKind::HeldAppend:  // read as an Append (held)
                break;
            case EntryKind::GroupEnd:
                lines.push_back(e.followedUp ? "group end: " + rules->noteWords().substr(2) +
                                                   ", for every unit of the group"
                                             : "group end: not every unit of the group was "
                                               "followed up");
                break;
        }
    }
    if (at < bytes.size())
        lines.push_back(std::to_string(bytes.size() - at) +
                        " bytes after the last whole entry, not read");
    return lines;
}

Status UnitLog::settle(std::span<const char> bytes) {
    const LogContent content = readLog(anchor_, bytes);
    return settleLog(anchor_, bytes, [this, &content] {
        // After the last whole entry, chained from it: a torn tail is written over.
        size_ = content.end;
        chain_ = content.chain;
        const char kind = static_cast<char>(EntryKind::Reverting);
        Status r = addEntry(std::span(&kind, 1), loc::kUnitLogEntry);
        // On the disk before the first byte goes back: a recovery cut short is finished.
        return !r.isOk() ? r : makeDurable(loc::kUnitLogDurable);
    });
}

Status openUnitLog(JournaledTable& anchor) {
    if (anchor.unitLog()) return Status::ok();
    std::unique_ptr<UnitLog> log;
    Status r = UnitLog::open(anchor, &log);
    if (log) anchor.holdUnitLog(std::move(log));
    return r;
}

Status recoverWriteUnit(JournaledTable* anchor) {
    if (anchor->unitLog()) {
        if (anchor->unitLog()->active()) return Status::ok();
        Status r = anchor->unitLog()->recover();
        return !r.isOk() ? r
                         : Status::after(std::move(r),
                                         anchor->unitLog()->endUnits(loc::kUnitLogEndUnits));
    }
    if (anchor->readOnly()) return Status::ok();
    platform::Error error;
    switch (platform::pathState(logPathFor(anchor->path()), &error)) {
        case platform::PathState::Absent:
            return Status::ok();
        case platform::PathState::Unknown:
            return Status::of(Status::Kind::OpenFailed, loc::kUnitLogLookup, "unit recovery",
                              {logPathFor(anchor->path()).string(), error.message()});
        case platform::PathState::Present:
            break;
    }
    Status r = openUnitLog(*anchor);
    if (!r.isOk() || !anchor->unitLog()) return r;
    return anchor->unitLog()->recover();
}

Status discardUnitLog(JournaledTable* anchor, std::span<const char> expected) {
    Status r = openUnitLog(*anchor);
    if (!r.isOk() || !anchor->unitLog()) return r;
    return anchor->unitLog()->discard(expected);
}

Status UnitLog::discard(std::span<const char> expected) {
    if (active_) return Status::of(Status::Kind::Locked);
    std::vector<char> bytes(static_cast<std::size_t>(size_));
    if (file_.readAt(0, bytes) != static_cast<std::int64_t>(bytes.size()))
        return Status::of(Status::Kind::ReadFailed, loc::kUnitLogDiscardRead, "write unit",
                          {logPathFor(anchor_.path()).string()});
    // Only the content the operator looked at: a log written since is a live one.
    if (!std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end()))
        return Status::ok();
    if (!file_.truncate(0))
        return Status::of(Status::Kind::WriteFailed, loc::kUnitLogDiscard, "write unit",
                          {logPathFor(anchor_.path()).string()});
    size_ = committedEnd_ = durableEnd_ = 0;
    units_ = 0;
    tags_ = 0;
    return Status::ok();
}

Status endWriteUnits(JournaledTable* anchor) {
    if (!anchor->unitLog() || anchor->unitLog()->active()) return Status::ok();
    return anchor->unitLog()->endUnits(loc::kUnitLogEndWriteUnits);
}

}  // namespace store
