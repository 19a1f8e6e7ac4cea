// Table operations of the kit: open and close, moving, marking, appending, locking, seeking,
// reindexing (the pack has its own file, pack.cpp).
#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/os/clock.h"
#include "platform/os/paths.h"
#include "store/error_locations.h"
#include "store/format/dbf_header.h"
#include "store/index/table_index.h"
#include "store/kit.h"
#include "store/kit/data4.h"
#include "store/kit/status_report.h"
#include "store/kit/write_back.h"
#include "store/recovery/group_commit.h"
#include "store/recovery/record_write.h"
#include "store/recovery/table_journal.h"
#include "store/recovery/unit_log.h"
#include "store/recovery/write_unit.h"

namespace store {

namespace {

int openErrorFor(const platform::Error& error) {
    switch (error.kind) {
        case platform::ErrorKind::NotPermitted:
            return e4::permission;
        case platform::ErrorKind::AccessDenied:
            return e4::access;
        case platform::ErrorKind::TooManyOpenFiles:
            return e4::numFiles;
        default:
            return e4::open;
    }
}

// An open that fails for want of a file: silent with openErrorReport off.
Data4* failOpen(Code4& code, int error, const std::filesystem::path& path) {
    if (code.openErrorReport) {
        code.reportError(error, loc::kOpenTableFile, "d4open", {path.string()});
    } else {
        code.noteFailedOpen(error, path.string());
    }
    return nullptr;
}

}  // namespace

int code4init(Code4& code, int version) {
    code4initUndo(code);
    code.openErrorReport = true;
    code.lockTries = kLockTriesForever;
    code.lockDelay = 100;
    code.fieldNameReport = true;
    code.tagNameReport = true;
    code.autoOpen = true;
    code.errorBoxShown = true;
    code.readOnly = false;
    code.status_ = 0;
    code.refusals_ = 0;
    code.refusedTagsShown_.clear();
    code.initialized_ = true;
    setCurrentContext(&code);
    if (version != kKitVersion)
        return code.reportError(e4::version, loc::kCode4InitVersion, "code4init");
    return 0;
}

int code4initUndo(Code4& code) {
    while (!code.tables_.empty()) d4close(code.tables_.back().get());
    code.closed_.clear();
    code.mappedNames_.clear();
    code.nextReplaced_ = 0;
    code.headerBuffer_.clear();
    code.headerBuffer_.shrink_to_fit();
    code.initialized_ = false;
    code.fieldBuffer_.clear();
    code.fieldBuffer_.shrink_to_fit();
    return code.status_;
}

namespace {

// Closed tables kept for reuse: the poll opens the same three files, one at a time.
constexpr std::size_t kClosedTablesKept = 8;

// The closed table of this file when the context kept one, else a new one.
std::unique_ptr<Data4> closedTableFor(Code4& code, std::vector<std::unique_ptr<Data4>>& closed,
                                      const std::filesystem::path& path) {
    for (auto it = closed.begin(); it != closed.end(); ++it) {
        if ((*it)->path().native() == path.native()) {
            std::unique_ptr<Data4> table = std::move(*it);
            closed.erase(it);
            return table;
        }
    }
    return std::make_unique<Data4>(code, path, journalPathFor(path));
}

void keepClosedTable(std::vector<std::unique_ptr<Data4>>& closed, std::unique_ptr<Data4> table) {
    table->closeDown();
    if (closed.capacity() < kClosedTablesKept) closed.reserve(kClosedTablesKept);
    if (closed.size() == kClosedTablesKept) closed.erase(closed.begin());  // the oldest goes
    closed.push_back(std::move(table));
}

}  // namespace

Data4* d4open(Code4& code, std::string_view name) {
    if (code.inErrorState()) return nullptr;
    if (code.errorCode() == r4failedOpen) code.status_ = 0;
    code.forgetFailedOpen();

    // The usual case costs one open: the name as mapped. Only a miss looks for the file
    // without regard to letter case.
    const std::filesystem::path& mapped = code.mappedTablePath(name);
    const std::filesystem::path* pathUsed = &mapped;
    std::filesystem::path found;
    platform::Error error;
    const platform::OpenMode mode =
        code.readOnly ? platform::OpenMode::ReadOnly : platform::OpenMode::ReadWrite;
    platform::File file = platform::File::open(mapped, mode, &error);
    if (!file.isOpen() && error.kind == platform::ErrorKind::NotFound) {
        found = platform::resolveTableFile(name, "dbf");
        if (found != mapped) {
            pathUsed = &found;
            file = platform::File::open(found, mode, &error);
        }
    }
    const std::filesystem::path& path = *pathUsed;
    // A file the system refuses to open for writing (permissions, a read-only share or file
    // system) is no table, as any file that cannot be opened: only the read-only attribute
    // opens a table for reading only. A mark or a change could not be written to it.
    if (!file.isOpen()) return failOpen(code, openErrorFor(error), path);
    const std::optional<platform::File::Status> status = file.status();
    if (!status) return failOpen(code, e4::open, path);
    // A file nobody may write is opened for reading only, even by a user the system lets write.
    const bool readOnly = status->readOnlyAttribute || code.readOnly;

    for (const auto& open : code.tables()) {
        if (open->identity() == status->identity) {
            code.reportError(e4::instance, loc::kOpenSecondInstance, "d4open", {path.string()});
            return nullptr;
        }
    }

    // One read takes the whole header in the usual case, into the context's buffer.
    constexpr std::size_t kFirstRead = 4096;
    std::vector<char>& header = code.headerBuffer_;
    header.resize(kFirstRead);
    std::int64_t got = file.readAt(0, header);
    if (got < static_cast<std::int64_t>(kFixedHeaderSize)) {
        header.clear();
        code.reportError(e4::data, loc::kOpenShortHeader, "d4open",
                         {path.string(), "file shorter than a header"});
        return nullptr;
    }
    const HeaderLengths lengths = peekHeaderLengths(header);
    if (lengths.headerLength > got && got == static_cast<std::int64_t>(kFirstRead)) {
        header.resize(lengths.headerLength);
        const std::int64_t more = file.readAt(kFirstRead, std::span(header).subspan(kFirstRead));
        got = kFirstRead + (more < 0 ? 0 : more);
    }
    header.resize(static_cast<std::size_t>(got));
    if (lengths.headerLength < header.size())
        header.resize(std::max<std::size_t>(lengths.headerLength, kFixedHeaderSize));
    // The header is parsed at every open; a kept table only lends its vectors' capacity.
    std::unique_ptr<Data4> table = closedTableFor(code, code.closed_, path);
    std::string reason;
    const bool parsed = table->readHeader(header, status->size, &reason);
    header.clear();  // the capacity stays; no byte of the file outlives the open
    if (!parsed) {
        code.reportError(e4::data, loc::kOpenBadHeader, "d4open", {path.string(), reason});
        return nullptr;
    }
    table->reopen(std::move(file), readOnly, status->identity);
    if (table->schema().hasProductionIndex() && code.autoOpen) {
        // Opened under the name derived from the table's; looked for further only when missing.
        const std::filesystem::path indexPath = platform::companionName(path, "cdx");
        std::unique_ptr<TableIndex> index;
        const int opened = reportIndexOpen(code, TableIndex::open(*table, indexPath, &index));
        if (index) table->makeTags(index->tagCount());
        table->holdIndex(std::move(index));
        if (opened != 0) return nullptr;
        if (code.inErrorState()) return nullptr;
        // What a killed writer left is put right before any tag answers a seek.
        const int settled = reportStatus(table->code(), settleTable(*table, loc::kOpenRepair));
        if (settled == r4locked) return failOpen(code, e4::lock, path);
        if (settled != 0) return nullptr;
    }
    code.tables_.push_back(std::move(table));
    return code.tables_.back().get();
}

JournaledTable* Code4::openTable(std::string_view path) {
    return d4open(*this, path);
}

int Code4::closeTable(JournaledTable* table) {
    return d4close(static_cast<Data4*>(table));  // every table of the kit's context is a Data4
}

int d4close(Data4* t) {
    if (!t) return 0;
    Code4& code = static_cast<Code4&>(t->context());  // the kit's context is the only one
    const int written = flush(*t, loc::kCloseFlush);  // a change that cannot be locked is lost here
    // The file's close lets every lock of ours on it go: what a group holds back goes first.
    // A failure stays with the group, whose end answers it again.
    if (t->context().heldWrites) (void)t->context().heldWrites->flushHeld();
    releaseAllLocks(*t);
    t->dropIndex();
    // The object may serve a later open: an open write unit must not take that for this table.
    if (t->context().activeUnit) t->context().activeUnit->forgetTable(t);
    auto& tables = code.tables_;
    for (auto it = tables.begin(); it != tables.end(); ++it) {
        if (it->get() == t) {
            std::unique_ptr<Data4> closed = std::move(*it);
            tables.erase(it);
            // The anchor's committed units end with it: the anchor forced to the disk, the log
            // emptied (a failure is reported, and the next recovery settles them).
            if (UnitLog* log = closed->unitLog(); log && !log->active())
                (void)reportStatus(code, log->endUnits(loc::kUnitLogEndAtClose));
            keepClosedTable(code.closed_, std::move(closed));
            break;
        }
    }
    return written < 0 ? written : 0;
}

namespace {

// Reads the record a tag leads to, or goes to the end of the table (answering atEndResult),
// and notes where in the tag the table stands (Data4::tagPlace).
int goTo(Data4& t, const TagPosition& position, int atEndResult) {
    if (position.atEnd) {
        t.moveToEnd(recordCount(t));
        return atEndResult;
    }
    const int r = reportStatus(t.code(), t.records().readRecord(position.recordNumber));
    if (r == 0 && t.index() && position.tag >= 0) {
        t.noteTagPlace(position.tag, position.key, t.index()->recordKey(position.tag, t.record()));
    }
    return r;
}

}  // namespace

long d4recCount(Data4* t) {
    return recordCount(*t);
}

long d4recNo(Data4* t) {
    return t->recordNumber();
}

int d4top(Data4* t) {
    if (t->context().inErrorState()) return -1;
    if (const int settled = reportStatus(t->code(), settleTable(*t, loc::kTopRepair)); settled != 0)
        return settled;
    const int r = flush(*t, loc::kTopFlush);
    if (r != 0) return r;
    if (t->selectedTag() >= 0) {
        TagPosition position;
        const int moved = reportStatus(t->code(), t->index()->first(t->selectedTag(), &position));
        return moved != 0 ? moved : goTo(*t, position, r4eof);
    }
    const long count = recordCount(*t);
    if (count < 0) return static_cast<int>(count);
    if (count == 0) {
        t->moveToEnd(0);
        return r4eof;
    }
    return reportStatus(t->code(), t->records().readRecord(1));
}

int d4skip(Data4* t, long count) {
    Code4& code = t->code();
    if (code.inErrorState()) return code.errorCode();
    if (t->recordNumber() <= 0)
        return code.reportError(e4::info, loc::kSkipUnpositioned, "d4skip", {t->path().string()});
    if (const int settled = reportStatus(t->code(), settleTable(*t, loc::kSkipRepair));
        settled != 0)
        return settled;
    const int r = flush(*t, loc::kSkipFlush);
    if (r != 0) return r;
    if (t->selectedTag() >= 0 && count > 0) {
        const long records = recordCount(*t);
        if (t->recordNumber() > records) return r4eof;  // already past the last entry
        for (long step = 0; step < count; ++step) {
            const int tag = t->selectedTag();
            const auto n = static_cast<std::uint32_t>(t->recordNumber());
            const Data4::TagPlace& place = t->tagPlace();
            std::string key = t->index()->recordKey(tag, t->record());
            TagPosition from;
            if (place.tag == tag && place.recordNumber == t->recordNumber() &&
                place.recordKey == key) {
                from = TagPosition{false, n, place.storedKey, tag};  // the entry stood on
            } else if (const int r = reportStatus(code, t->index()->placeOf(tag, key, n, &from));
                       r != 0) {
                return r;
            }
            TagPosition position;
            const int moved = reportStatus(code, t->index()->next(tag, from, &position));
            if (moved != 0) return moved;
            const int landed = goTo(*t, position, r4eof);
            if (landed != 0) return landed;
        }
        return 0;
    }
    const long records = recordCount(*t);
    if (records < 0) return static_cast<int>(records);
    const long target = t->recordNumber() + count;
    if (target > records) {
        t->moveToEnd(records);
        return r4eof;
    }
    if (target < 1) {
        const int first = records > 0 ? reportStatus(t->code(), t->records().readRecord(1)) : 0;
        return first != 0 ? first : r4bof;
    }
    return reportStatus(t->code(), t->records().readRecord(static_cast<std::uint32_t>(target)));
}

int d4deleted(Data4* t) {
    return t->record()[0] != ' ' ? 1 : 0;
}

int d4delete(Data4* t) {
    if (t->record()[0] != '*') {
        t->recordBuffer()[0] = '*';
        t->markChanged();
    }
    return 0;
}

int d4recall(Data4* t) {
    if (t->record()[0] != ' ') {
        t->recordBuffer()[0] = ' ';
        t->markChanged();
    }
    return 0;
}

int d4blank(Data4* t) {
    t->blankRecord();
    t->markChanged();
    return 0;
}

int d4lock(Data4* t, long recordNumber) {
    Code4& code = t->code();
    if (code.inErrorState()) return e4::unacknowledged;
    if (recordNumber <= 0) {
        return code.reportError(e4::parameter, loc::kLockRecordNumber, "d4lock",
                                {t->path().string(), "record number 0 or less"});
    }
    // A table opened for reading only takes no lock, and says so: a caller must not take the
    // answer for a lock under which it could write.
    if (t->readOnly())
        return code.reportError(e4::write, loc::kLockReadOnly, "d4lock",
                                {t->path().string(), "opened for reading only"});
    const auto n = static_cast<std::uint32_t>(recordNumber);
    if (t->holdsRecord(n))  // kept: no new lock
        return reportStatus(t->code(), t->records().lockRecord(n, loc::kLockRecord));
    if (const int settled = reportStatus(t->code(), settleTable(*t, loc::kLockRepair));
        settled != 0)
        return settled;
    unlockAuto(code);
    const int r = reportStatus(t->code(), t->records().lockRecord(n, loc::kLockRecord));
    // The current record, unchanged here, may have been changed by another program since it
    // was read: it is read again under the lock, so that a write of it keeps that change.
    // A walk in tag order goes on from the entry it stood on (Data4::tagPlace).
    if (r == 0 && n == static_cast<std::uint32_t>(t->recordNumber()) && !t->changed() &&
        !t->atEnd()) {
        const bool placed =
            t->tagPlace().tag >= 0 && t->tagPlace().recordNumber == t->recordNumber();
        const int read = reportStatus(t->code(), t->records().readRecord(n));
        if (read == 0 && placed && t->index())
            t->rekeyTagPlace(t->index()->recordKey(t->tagPlace().tag, t->record()));
        return read;
    }
    return r;
}

int d4unlock(Data4* t) {
    // A change to a table opened for reading only is never written: said here, not dropped
    // in silence at the close.
    if (t->readOnly() && t->changed()) return flush(*t, loc::kUnlockReadOnly);
    if (!t->holdsAnyLock()) return 0;
    const int r = writeHeldRecord(*t);
    releaseAllLocks(*t);
    return r;
}

namespace {
// The new record n (the buffer, with the end-of-file mark after it unless the table is Visual
// FoxPro's) and then the header's count: false when a write fails.
bool writeAppended(Data4* t, std::uint32_t n) {
    std::vector<char> bytes(t->record().begin(), t->record().end());
    if (!t->schema().isVisualFoxPro()) bytes.push_back('\x1A');
    const std::uint64_t at =
        t->schema().headerLength + static_cast<std::uint64_t>(n - 1) * t->schema().recordLength;
    return t->file().writeAt(at, bytes) && writeHeaderCount(*t, n);
}

// An append of a unit inside a group commit (recovery/group_commit.h): the record, its entries
// and the new count are held by the group until its flush, under the index lock and the append
// lock it keeps, so no other program sees the record before its entries nor appends in its
// slot. The three locks (the append byte, the new record, the index) are first tried once
// each: none may be waited for while the group holds anything. When one is refused, what this
// append took goes back, the group is flushed (its locks released), and they are waited for as
// any append waits, the group then holding nothing that a wait could flush.
int appendInGroup(Data4* t, WriteGroup& group, std::span<const char> filled) {
    Code4& code = t->code();
    TableIndex& index = *t->index();
    bool indexTaken = false, appendTaken = false;
    std::uint32_t recordTaken = 0;
    auto giveBack = [&] {
        if (recordTaken) t->unlockRecord(recordTaken);
        if (appendTaken) t->unlockAppend();
        if (indexTaken) index.releaseWrites();
        indexTaken = appendTaken = false;
        recordTaken = 0;
    };
    std::uint32_t count = 0;
    // In the order every append of the installation takes them: the append byte, the new
    // record, then the index.
    auto takeLocks = [&](bool once) {
        Status s;
        if (const std::int64_t held = group.heldCount(*t); held >= 0) {
            count = static_cast<std::uint32_t>(held);  // the slots after it are the group's
        } else {
            s = once ? t->records().tryLockAppend(loc::kAppendLock)
                     : t->records().lockAppend(loc::kAppendLock);
            if (!s.isOk()) return s;
            appendTaken = true;
            const std::int64_t onFile = t->records().countInHeader();
            if (onFile < 0)
                return Status::of(Status::Kind::ReadFailed, loc::kAppendCountRead, "d4appendBlank",
                                  {t->path().string()});
            count = static_cast<std::uint32_t>(onFile);
        }
        s = once ? t->records().tryLockRecord(count + 1, loc::kAppendRecordLock)
                 : t->records().lockRecord(count + 1, loc::kAppendRecordLock);
        if (!s.isOk()) return s;
        recordTaken = count + 1;
        if (!index.holdsLock()) {
            if (!(s = once ? index.tryBeginWrites() : index.beginWrites()).isOk()) return s;
            indexTaken = true;
        }
        return s;
    };
    Status s = takeLocks(/*once=*/true);
    if (s.kind() == Status::Kind::Locked) {
        giveBack();
        if (!(s = group.flush(/*always=*/false)).isOk()) return reportStatus(code, s);
        s = takeLocks(/*once=*/false);
    }
    if (!s.isOk()) {
        giveBack();
        return reportStatus(code, s);
    }
    const std::uint32_t n = count + 1;
    t->holdCount(count);
    // As outside a group, a failed append puts back the record the table was on.
    const Data4::BufferState previous = t->keptBuffer();
    t->blankRecord();
    if (!filled.empty()) std::copy(filled.begin(), filled.end(), t->recordBuffer().begin());
    int r = reportStatus(code, index.checkNew(t->record()));
    if (r == 0)
        r = reportStatus(code, group.holdAppend(*t, n, count, t->record(), loc::kAppendIntent));
    if (r != 0) {
        giveBack();  // what the group took over stays with it
        t->restoreBuffer(previous);
        return r;
    }
    t->holdCount(n);
    t->positionOn(n);
    return 0;
}

// The append of d4appendBlank, of a blank record or of the one given (filled beforehand).
int appendWith(Data4* t, std::span<const char> filled) {
    Code4& code = t->code();
    if (code.inErrorState()) return code.errorCode();
    if (t->readOnly())
        return code.reportError(e4::write, loc::kAppendReadOnly, "d4appendBlank",
                                {t->path().string()});
    int r = reportStatus(t->code(), settleTable(*t, loc::kAppendRepair));
    if (r != 0) return r;
    // A changed record that cannot be written (its lock kept elsewhere, a write refused) stops
    // the append as it stops a move: the change stays in the buffer.
    r = writeHeldRecord(*t);
    if (r != 0) return r;
    releaseAllLocks(*t);
    unlockAuto(code);
    // In a group, a unit's append joins it (appendInGroup below); any other append is seen by
    // other programs with its entries at once, so what a group holds back goes first.
    WriteGroup* group = WriteGroup::of(t->context());
    const bool inGroup =
        group && t->index() && t->context().activeUnit && t->context().activeUnit->logs(*t);
    if (group && !inGroup && (r = reportStatus(code, group->flushHeld())) != 0) return r;
    if (inGroup) return appendInGroup(t, *group, filled);

    r = reportStatus(t->code(), t->records().lockAppend(loc::kAppendLock));
    if (r != 0) return r;
    char countBytes[4];
    if (t->file().readAt(kRecordCountOffset, countBytes) != 4) {
        releaseAllLocks(*t);
        return code.reportError(e4::read, loc::kAppendCountRead, "d4appendBlank",
                                {t->path().string()});
    }
    const std::uint32_t count = readLe32(countBytes);
    const std::uint32_t n = count + 1;
    t->holdCount(count);
    r = reportStatus(t->code(), t->records().lockRecord(n, loc::kAppendRecordLock));
    if (r != 0) {
        releaseAllLocks(*t);
        return r;
    }
    // The new record is made in the buffer; an append that fails from here on puts back the
    // record the table was on (number, bytes, changed flag), so that nothing written later
    // through the buffer lands on that record as blanks.
    const Data4::BufferState previous = t->keptBuffer();
    auto fail = [&](int error) {
        releaseAllLocks(*t);
        t->restoreBuffer(previous);
        return error;
    };
    t->blankRecord();
    if (!filled.empty()) std::copy(filled.begin(), filled.end(), t->recordBuffer().begin());
    if (t->index() && (r = reportStatus(code, t->index()->checkNew(t->record()))) != 0)
        return fail(r);
    if (t->context().activeUnit &&
        (r = reportStatus(code, t->context().activeUnit->logAppend(*t, n, count, t->record(),
                                                                   loc::kAppendIntent))) != 0)
        return fail(r);

    // Keys, record, count: one session under the index lock (or, without an index, the append
    // lock), so that a kill anywhere in it is repaired at the next open.
    if (t->index() && (r = reportStatus(code, t->index()->beginWrites())) != 0) return fail(r);
    SessionMarker session;
    if ((r = reportStatus(code, session.begin(*t, loc::kAppendSession))) != 0) return fail(r);
    auto undo = [&](int error) {
        // Nothing of the append may stay: the file is cut back and the tags rebuilt, now if the
        // files allow it, else at the next open.
        if (cutAfterRecords(*t, count) &&
            reportStatus(t->code(), repairTable(*t, /*cutTrailing=*/true, loc::kAppendUndo)) == 0)
            session.finish();
        return fail(error);
    };
    if (t->index() && (r = reportStatus(code, t->index()->insertEntries(n, t->record()))) != 0)
        return undo(r);
    // The record goes to the disk before the header counts it.
    if (!writeAppended(t, n))
        return undo(
            code.reportError(e4::write, loc::kAppendWrite, "d4appendBlank", {t->path().string()}));
    if (t->index()) r = reportStatus(code, t->index()->bumpChangeCounter());
    const bool onDisk = session.finish();
    if (t->index()) t->index()->releaseWrites();
    // "Reached" only once the new record is on the disk.
    if (r == 0 && t->context().activeUnit && !onDisk)
        r = reportStatus(code, syncTableFiles(*t, loc::kAppendSync));
    if (r == 0 && t->context().activeUnit)
        r = reportStatus(code, t->context().activeUnit->logReached(loc::kAppendReached));
    t->unlockAppend();
    t->positionOn(n);
    return r;
}
}  // namespace

int d4appendBlank(Data4* t) {
    return appendWith(t, {});
}

int appendFilledRecord(Data4* t, std::span<const char> record) {
    if (record.size() != t->record().size())
        return t->code().reportError(e4::parameter, loc::kAppendRecordLength, "d4appendBlank",
                                     {t->path().string()});
    return appendWith(t, record);
}

Tag4* d4tag(Data4* t, std::string_view name) {
    const int number = t->index() ? t->index()->findTag(name) : -1;
    if (number < 0) {
        if (t->context().tagNameReport)
            t->code().reportError(e4::tagName, loc::kTagName, "d4tag", {t->path().string(), name});
        return nullptr;
    }
    return &t->tags()[static_cast<std::size_t>(number)];
}

int d4tagSelect(Data4* t, Tag4* tag) {
    t->selectTag(tag ? tag->number : -1);
    return 0;
}

namespace {
// Shared by both seeks: the changed record is written first, then the tag is searched.
template <typename Search>
int seekWith(Data4* t, int location, Search search) {
    if (t->context().inErrorState()) return -1;
    if (const int settled = reportStatus(t->code(), settleTable(*t, location)); settled != 0)
        return settled;
    const int r = flush(*t, location);
    if (r != 0) return r;
    if (t->selectedTag() < 0 || !t->index()) return r4noTag;
    SeekHit hit = SeekHit::End;
    TagPosition position;
    const int found = reportStatus(t->code(), search(&hit, &position));
    if (found != 0) return found;
    const int landed = goTo(*t, position, r4eof);
    if (landed != 0) return landed;
    return hit == SeekHit::Found ? 0 : r4after;
}
}  // namespace

int d4seek(Data4* t, std::string_view key) {
    return seekWith(t, loc::kSeek, [&](SeekHit* hit, TagPosition* position) {
        return t->index()->seekText(t->selectedTag(), key, hit, position);
    });
}

int d4seekDouble(Data4* t, double key) {
    return seekWith(t, loc::kSeekDouble, [&](SeekHit* hit, TagPosition* position) {
        return t->index()->seekNumber(t->selectedTag(), key, hit, position);
    });
}

int d4reindex(Data4* t) {
    Code4& code = t->code();
    if (code.inErrorState()) return code.errorCode();
    if (!t->index()) return 0;
    if (t->readOnly())
        return code.reportError(e4::write, loc::kReindexReadOnly, "d4reindex",
                                {t->path().string()});
    int r = reportStatus(t->code(), settleTable(*t, loc::kReindexRepair));
    if (r != 0) return r;
    // A tag this engine cannot rebuild is refused before anything is touched.
    if ((r = reportStatus(code, t->index()->checkRebuildable("d4reindex"))) != 0) return r;
    r = flush(*t, loc::kReindexFlush);
    if (r != 0) return r;
    if (!t->holdsWholeTable()) {
        unlockAuto(code);
        r = reportStatus(t->code(), t->records().lockWholeTable(loc::kReindexLock));
        if (r != 0) return r;
        // The count is read while the lock is held, as the table's count until it is released.
        const long count = countOnDisk(*t);
        if (count < 0) {
            t->unlockWholeTable();
            return static_cast<int>(count);
        }
        t->holdCount(static_cast<std::uint32_t>(count));
    }
    if ((r = reportStatus(code, t->index()->beginWrites())) != 0) return r;
    SessionMarker session;
    if ((r = reportStatus(code, session.begin(*t, loc::kReindexSession))) != 0) {
        t->index()->releaseWrites();
        return r;
    }
    r = reportStatus(code, t->index()->rebuildTags());
    if (r != 0) {
        if (reportStatus(t->code(), repairTable(*t, /*cutTrailing=*/true, loc::kReindexRebuild)) ==
            0)
            session.finish();
    } else {
        r = reportStatus(code, t->index()->bumpChangeCounter());
        session.finish();
    }
    t->index()->releaseWrites();
    t->forgetPosition();
    t->blankRecord();
    return r;
}

std::vector<std::string> d4check(Data4* t) {
    std::vector<std::string> faults;
    if (const int settled = reportStatus(t->code(), settleTable(*t, loc::kCheckRepair));
        settled != 0) {
        faults.push_back(settled == r4locked
                             ? "table: a write that did not finish cannot be repaired now (locked)"
                             : "table: a write that did not finish cannot be repaired");
        return faults;
    }
    char first[32];
    const std::int64_t size = t->file().size();
    if (t->file().readAt(0, first) == 32) {
        const std::int64_t count = static_cast<std::int32_t>(readLe32(first + 4));
        const std::int64_t end = t->schema().headerLength + count * t->schema().recordLength;
        if (size < end)
            faults.push_back("table: the header counts " + std::to_string(count) +
                             " records but the file ends before the last one");
        else if (size > end + 1)
            faults.push_back("table: " + std::to_string(size - end) +
                             " bytes after the last counted record (an end mark takes one)");
    } else {
        faults.push_back("table: the header cannot be read");
    }
    if (t->index()) {
        std::vector<std::string> more = t->index()->verify();
        faults.insert(faults.end(), more.begin(), more.end());
    }
    return faults;
}

}  // namespace store
