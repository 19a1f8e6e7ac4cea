// The production index of an open table: its compound index file, the compiled key and FOR
// expressions of every tag, and the index lock. Keeps every tag up to date with the records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

namespace store {

class Data4;

class TableIndex {
public:
    ~TableIndex();
    // Opens the index file of a table; 0, or the kit error code after reporting it.
    static int open(Data4& table, const std::filesystem::path& indexPath,
                    std::unique_ptr<TableIndex>* out);

    int tagCount() const;
    // Tag number by name (letter case ignored, at most 10 characters); -1 when none.
    int findTag(std::string_view name) const;

    // Adds the keys of a new record (under the index lock).
    int recordAppended(std::uint32_t recordNumber, std::span<const char> record);
    // Brings every tag from `before` to `after` for one record (under the index lock).
    int recordChanged(std::uint32_t recordNumber, std::span<const char> before,
                      std::span<const char> after);

private:
    TableIndex();
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace store
