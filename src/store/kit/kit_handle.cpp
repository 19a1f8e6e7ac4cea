// The read-only view of a table handle that callers outside the engine use (kit.h).
#include "store/index/table_index.h"
#include "store/kit/data4.h"
#include "store/kit.h"
#include "store/kit/status_report.h"

namespace store {

std::span<const char> d4record(const Data4* table) {
    return table->record();
}

const TableSchema& d4schema(const Data4* table) {
    return table->schema();
}

const std::filesystem::path& d4path(const Data4* table) {
    return table->path();
}

bool d4readOnly(const Data4* table) {
    return table->readOnly();
}

bool d4changed(const Data4* table) {
    return table->changed();
}

Code4& d4context(Data4* table) {
    return table->code();
}

Field4* d4fieldJ(Data4* table, int number) {
    if (number < 1 || static_cast<std::size_t>(number) > table->fields().size()) return nullptr;
    return &table->fields()[static_cast<std::size_t>(number - 1)];
}

int d4readRecord(Data4* table, long recordNumber) {
    return reportStatus(table->code(),
                        table->records().readRecord(static_cast<std::uint32_t>(recordNumber)));
}

bool d4hasIndex(const Data4* table) {
    return table->index() != nullptr;
}

int d4tagCount(const Data4* table) {
    return table->index() ? table->index()->tagCount() : 0;
}

std::string d4tagName(const Data4* table, int tag) {
    return table->index() ? table->index()->tagName(tag) : std::string();
}

std::string d4tagCollation(const Data4* table, int tag) {
    return table->index() ? table->index()->tagCollation(tag) : std::string();
}

std::string d4tagKeptBack(const Data4* table, int tag) {
    return table->index() ? table->index()->tagKeptBack(tag) : std::string();
}

char f4type(const Field4* field) {
    return field->info->type;
}

Data4* f4table(const Field4* field) {
    return field->table;
}

bool d4reindexRepairs(std::string_view fault) {
    return TableIndex::reindexRepairs(fault);
}

void d4startFilledRecord(Data4* table) {
    table->blankRecord();
}

std::vector<char> d4takeFilledRecord(Data4* table) {
    const std::span<const char> bytes = table->record();
    std::vector<char> filled(bytes.begin(), bytes.end());
    table->markUnchanged();
    return filled;
}

}  // namespace store
