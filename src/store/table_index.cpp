#include "store/table_index.h"

#include "store/code4.h"
#include "store/data4.h"

namespace store {

struct TableIndex::State {};

TableIndex::TableIndex() = default;
TableIndex::~TableIndex() = default;

int TableIndex::open(Data4& table, const std::filesystem::path& indexPath,
                     std::unique_ptr<TableIndex>*) {
    // Compound indexes are read by the index layer; until it is wired in, a table that has one
    // is refused rather than opened without it.
    return table.code.reportError(e4::index, 93101, "d4open", {indexPath.string()});
}

int TableIndex::tagCount() const { return 0; }
int TableIndex::findTag(std::string_view) const { return -1; }
int TableIndex::recordAppended(std::uint32_t, std::span<const char>) { return 0; }
int TableIndex::recordChanged(std::uint32_t, std::span<const char>, std::span<const char>) {
    return 0;
}

}  // namespace store
