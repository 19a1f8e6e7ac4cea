// The kit's handle of an open table, which kit.h hands out as Data4*: the table as recovery
// keeps it (recovery/journaled_table.h: record file, index, journal state, undo log) and the
// kit's own parts: the field and tag handles, the tag whose order moves follow and where in it
// the table stands. When a changed record reaches the disk, write_back.h.
#pragma once

#include <cassert>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "store/recovery/journaled_table.h"

namespace store {

class Code4;
class Data4;

struct Field4 {
    Data4* table = nullptr;
    const FieldInfo* info = nullptr;
};

struct Tag4 {
    Data4* table = nullptr;
    int number = -1;  // tag number in the table's index
};

class Data4 final : public JournaledTable {
  public:
    // A closed table of the file at `path`, whose journal is at `journal`; reopen() opens it.
    // The context keeps closed ones and reuses each for the next open of the same file
    // (code4.h).
    Data4(Code4& code, std::filesystem::path path, std::filesystem::path journal);
    Data4& handle() override { return *this; }
    // The kit's context the table belongs to: every table's context is a Code4 (code4.cpp).
    Code4& code() const;

    // Makes this object the open table of `file`, whose header d4open has just parsed: every
    // member starts as after a first open, whatever an earlier open of this object left (locks,
    // changes, record, index, tags, journal state, undo log).
    void reopen(platform::File file, bool readOnly, platform::FileIdentity identity);
    // What the end of an open table releases besides its locks: its tags, undo log, index and
    // file handle; the vectors keep their capacity for the next reopen().
    void closeDown();

    // The field handles, in the order of the schema's fields (made at reopen()).
    std::span<Field4> fields() { return fields_; }
    std::span<const Field4> fields() const { return fields_; }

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

  private:
    std::vector<Field4> fields_;
    std::vector<Tag4> tags_;
    int selectedTag_ = -1;
    TagPlace tagPlace_;
};

}  // namespace store
