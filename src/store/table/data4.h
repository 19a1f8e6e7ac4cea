// An open table of a database context: its record file (record_file.h) and what the layers
// above keep of it on the same handle: the index (index/), the journal state and the write-unit
// log (recovery/), the field and tag handles, the tag order and place (kit/). When a changed
// record reaches the disk, kit/write_back.h.
#pragma once

#include <cassert>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "store/table/record_file.h"

namespace store {

class Data4;
class TableIndex;
class UnitLog;

struct Field4 {
    Data4* table = nullptr;
    const FieldInfo* info = nullptr;
};

struct Tag4 {
    Data4* table = nullptr;
    int number = -1;  // tag number in the table's index
};

// A part of an open table that a layer above owns (its index, its write-unit log): the table
// holds it and lets it go through the function that layer gave when it made the part, so this
// layer needs only the part's name. holdPart() is called where the part's type is whole.
template <typename Part>
struct PartRelease {
    void (*release)(Part*) = nullptr;
    void operator()(Part* part) const { release(part); }
};
template <typename Part>
using HeldPart = std::unique_ptr<Part, PartRelease<Part>>;
template <typename Part>
HeldPart<Part> holdPart(std::unique_ptr<Part> part) {
    return HeldPart<Part>(part.release(), PartRelease<Part>{[](Part* p) { delete p; }});
}

class Data4 : public RecordFile {
  public:
    // A closed table of the file at `path`, whose journal (recovery/table_journal.h) is at
    // `journal`; reopen() opens it. The context keeps closed ones and reuses each for the next
    // open of the same file (kit/code4.h).
    Data4(TableContext& code, std::filesystem::path path, std::filesystem::path journal);
    ~Data4();

    // The record file, whose calls answer a Status.
    RecordFile& records() { return *this; }
    const RecordFile& records() const { return *this; }

    // Makes this object the open table of `file`, whose header d4open has just parsed into
    // `schema`: every other member starts as after a first open, whatever an earlier open of
    // this object left (locks, changes, record, index, tags, journal state, write-unit log).
    void reopen(platform::File file, bool readOnly, platform::FileIdentity identity);
    // What the end of an open table releases besides its locks and index: its write-unit log,
    // tags and file handle; the vectors keep their capacity for the next reopen().
    void closeDown();

    // This engine's journal of the table (recovery/table_journal.h).
    const std::filesystem::path& journalPath() const { return journal_; }

    // The field handles, in the order of the schema's fields (made at reopen()).
    std::span<Field4> fields() { return fields_; }
    std::span<const Field4> fields() const { return fields_; }

    // The production index (index/table_index.h), none when the table has no index open. The
    // kit hands over the one it opened; the table holds it until dropIndex() or the next open.
    TableIndex* index() { return index_.get(); }
    const TableIndex* index() const { return index_.get(); }
    void holdIndex(HeldPart<TableIndex> index) { index_ = std::move(index); }
    void dropIndex() { index_.reset(); }
    // The tag handles of the index, numbered from 0. makeTags() makes `count` of them for the
    // index being opened, in the capacity an earlier open left.
    std::span<Tag4> tags() { return tags_; }
    std::span<const Tag4> tags() const { return tags_; }
    void makeTags(int count);
    // The tag whose order moves follow; -1 for the record order.
    int selectedTag() const { return selectedTag_; }
    void selectTag(int number) {
        assert(number >= -1 && number < static_cast<int>(tags_.size()) && "a tag of this index");
        selectedTag_ = number;
    }

    // Where the last move in tag order (top, skip, seek) left the table: the entry's key and
    // record number as the tag stores them, and the key the record's bytes gave then. A skip
    // goes on from the stored entry as long as the record still gives that key, however the
    // tag keys it or whoever changed the index since; once this table has changed the record,
    // from the entry its write stored.
    struct TagPlace {
        int tag = -1;
        long recordNumber = 0;
        std::string storedKey;
        std::string recordKey;
    };
    const TagPlace& tagPlace() const { return tagPlace_; }
    // The table has just read the record the entry `storedKey` of `tag` leads to (it stands on
    // it); `recordKey` is the key the record's bytes give in that tag.
    void noteTagPlace(int tag, const std::string& storedKey, std::string recordKey);
    // The record stood on was read again (under its lock): the key its bytes give now.
    void rekeyTagPlace(std::string recordKey) { tagPlace_.recordKey = std::move(recordKey); }

    // Whether the journal has been looked at since the open (recovery/table_journal.h);
    // markSettled() once it has, and nothing of this engine's is left to repair.
    bool settled() const { return settled_; }
    void markSettled() { settled_ = true; }
    // The log of the write units anchored here (recovery/write_unit.h), none until recovery
    // opens it; the table holds it until closeDown() or the next open.
    UnitLog* unitLog() { return unitLog_.get(); }
    const UnitLog* unitLog() const { return unitLog_.get(); }
    void holdUnitLog(HeldPart<UnitLog> log) { unitLog_ = std::move(log); }

    // The record file's calls answering the kit's codes, the status reported through the
    // context: for the recovery steps and the pack, which answer in those codes still.
    int readRecord(std::uint32_t n) { return context().report(RecordFile::readRecord(n)); }
    int lockRecord(std::uint32_t n, int location) {
        return context().report(RecordFile::lockRecord(n, location));
    }
    int lockAppend(int location) { return context().report(RecordFile::lockAppend(location)); }
    int lockWholeTable(int location) {
        return context().report(RecordFile::lockWholeTable(location));
    }
    long recordCount() {
        long count = 0;
        const int r = context().report(RecordFile::recordCount(&count));
        return r != 0 ? r : count;
    }
    long countOnDisk() {
        long count = 0;
        const int r = context().report(RecordFile::countOnDisk(&count));
        return r != 0 ? r : count;
    }

  private:
    std::vector<Field4> fields_;
    HeldPart<TableIndex> index_;
    std::vector<Tag4> tags_;
    int selectedTag_ = -1;
    TagPlace tagPlace_;

    const std::filesystem::path journal_;
    bool settled_ = false;
    HeldPart<UnitLog> unitLog_;
};

}  // namespace store
