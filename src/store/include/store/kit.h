// The kit operations through which the system reads and changes the shared tables.
//
// Results: 0 success; 2 a seek did not find its key (on the next greater key); 3 end of the
// table; 50 another holder keeps a lock; 60 this engine refuses a write that would change a tag
// it cannot compute keys for (no error state; see Code4::reportRefusal); 80 no index tag;
// negative values are kit errors, reported through the context's error box (see code4.h).
// A write that answers 50 or 60 leaves the record changed in the buffer; an append that fails
// leaves the current record (number, bytes, changed flag) as it was. Handles (Data4*, Field4*,
// Tag4*) belong to the context; a table handle is valid until d4close or code4initUndo.
//
// Appends, record writes whose tag entries change, packs and reindexes are journaled
// (table_journal.h): what a killed process of this engine left half done is repaired before the
// table is used again, at the open of a table with an index (which yields no table when the
// repair cannot have its locks) or before the first read, lock or write of one without. Record
// writes and appends can also be grouped into write units that are undone whole
// (undo_log.h).
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/date4.h"
#include "store/schema.h"
#include "store/code4.h"

namespace store {

// The handles: a table, a field of it, a tag of its index. Their insides are the engine's own
// (data4.h); callers hold pointers and pass them to the operations below.
class Data4;
struct Field4;
struct Tag4;

int code4init(Code4& code, int version = kKitVersion);
int code4initUndo(Code4& code);

Data4* d4open(Code4& code, std::string_view name);
int d4close(Data4* table);

long d4recCount(Data4* table);
long d4recNo(Data4* table);
int d4top(Data4* table);
int d4skip(Data4* table, long count = 1);
int d4deleted(Data4* table);
int d4delete(Data4* table);
int d4recall(Data4* table);
int d4blank(Data4* table);
int d4appendBlank(Data4* table);
// This engine's own: d4appendBlank of a record filled beforehand (the table's record length,
// deletion flag first), so that the record reaches the disk whole, before the header counts it;
// an append cut short by a kill leaves nothing half filled behind. The operator's tool queues
// requests this way.
int appendFilledRecord(Data4* table, std::span<const char> record);
int d4lock(Data4* table, long recordNumber);
int d4unlock(Data4* table);
int d4pack(Data4* table);

Tag4* d4tag(Data4* table, std::string_view name);
int d4tagSelect(Data4* table, Tag4* tag);
int d4seek(Data4* table, std::string_view key);
int d4seekDouble(Data4* table, double key);

// Rebuilds every tag of the table's index under the whole-table lock (held until unlock/close).
int d4reindex(Data4* table);
// A table's index file as a rebuild from nothing finds it: none there; there but its header,
// tag directory or a tag header do not read (the tags' definitions must come from another
// index file); or the definitions read (the tags' pages may still be damaged).
enum class IndexDefinitions { Missing, Unreadable, Readable };
IndexDefinitions d4indexDefinitions(std::string_view table);
// Rebuilds a table's index from nothing, whatever the old file holds: a new index file with
// the tags that `definitions` defines (another index file: a backup, or the same table's of
// another installation; empty: the table's own index, whose definitions must still read) is
// laid out beside the table under a name of ours (extension .cqi), filled from the records under
// the whole-table lock, forced to the disk and renamed over the table's index. The table is
// opened, locked and closed here. 0 (with *tags the number of tags built); r4locked when another
// program holds a lock of the table, nothing changed; r4refused when a tag has a collation;
// else a kit error (reported), the old index left as it was.
int d4rebuildIndex(Code4& code, std::string_view table, const std::filesystem::path& definitions,
                   int* tags);
// The table's header against its file, then every tag's structure and content against the
// records: one line per fault, empty when everything holds.
std::vector<std::string> d4check(Data4* table);
// Whether d4reindex puts right a fault that d4check reported.
bool d4reindexRepairs(std::string_view fault);

Field4* d4field(Data4* table, std::string_view name);
const char* f4str(Field4* field);
// The field's bytes in the record buffer as stored (f4len of them, not terminated: a NUL among
// them is a byte like any other), valid until the buffer changes.
const char* f4ptr(Field4* field);
unsigned f4len(Field4* field);
// The field's type letter as stored ("C", "N", "D", "I", "B" ...) and the table it belongs to.
char f4type(const Field4* field);
Data4* f4table(const Field4* field);
void f4assign(Field4* field, std::string_view text);
int f4int(Field4* field);
long f4long(Field4* field);
double f4double(Field4* field);
void f4assignInt(Field4* field, int value);
void f4assignDouble(Field4* field, double value);
int f4true(Field4* field);

// What a caller may read of a table handle; its members are the engine's own.
// The record buffer: the current record's bytes, deletion flag first (record length bytes).
std::span<const char> d4record(const Data4* table);
const TableSchema& d4schema(const Data4* table);
const std::filesystem::path& d4path(const Data4* table);
bool d4readOnly(const Data4* table);
// Whether the record buffer holds a change not yet written.
bool d4changed(const Data4* table);
Code4& d4context(Data4* table);
// The field of that number (1 to the field count), or none.
Field4* d4fieldJ(Data4* table, int number);
// Positions the table on record n (1 to the count), read from the disk; unlike a move, a change
// in the buffer is dropped, not written. 0, or a kit error when the record cannot be read.
int d4readRecord(Data4* table, long recordNumber);
// The tags of the table's production index (none when it has no index open).
bool d4hasIndex(const Data4* table);
int d4tagCount(const Data4* table);
std::string d4tagName(const Data4* table, int tag);       // tag from 0
std::string d4tagCollation(const Data4* table, int tag);  // empty for machine order
// Why this engine writes nothing that would change the tag (see result 60), else empty: "has
// the collation GENERAL", or "maps letter case by code page mark 0x65, which this program has
// no table for".
std::string d4tagKeptBack(const Data4* table, int tag);
// A record filled before it is appended (appendFilledRecord): the buffer is blanked, filled
// with f4assign & co, then taken; taking it leaves the buffer unchanged, since it belongs to no
// record yet.
void d4startFilledRecord(Data4* table);
std::vector<char> d4takeFilledRecord(Data4* table);

// Closes a table when it leaves scope, unless released.
class OpenTable {
  public:
    OpenTable() = default;
    explicit OpenTable(Data4* table) : table_(table) {}
    ~OpenTable() { reset(); }
    OpenTable(OpenTable&& other) noexcept : table_(other.release()) {}
    OpenTable& operator=(OpenTable&& other) noexcept {
        if (this != &other) {
            reset();
            table_ = other.release();
        }
        return *this;
    }
    OpenTable(const OpenTable&) = delete;
    OpenTable& operator=(const OpenTable&) = delete;

    Data4* get() const { return table_; }
    explicit operator bool() const { return table_ != nullptr; }
    Data4* release() {
        Data4* t = table_;
        table_ = nullptr;
        return t;
    }
    void reset() {
        if (table_) d4close(release());
    }

  private:
    Data4* table_ = nullptr;
};

}  // namespace store
