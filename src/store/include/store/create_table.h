// Creating a new table file, with a production index when tags are given. Used by the
// operator's tool to set up a data folder; the utility itself never creates tables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/schema.h"
#include "store/code4.h"

namespace store {

struct TagSpec {
    std::string name;        // at most 10 characters
    std::string expression;  // key expression over the table's fields
    std::string filter;      // FOR condition, or empty
    bool unique = false;
    bool descending = false;
};

// Writes `name` (the kit's table name; ".dbf" is added when it has no extension) and, when
// tags are given, its index file. Refuses to overwrite an existing file. 0, or a kit error
// code after reporting it; nothing is left behind on failure.
int createTable(Code4& code, std::string_view name, const std::vector<FieldInfo>& fields,
                const std::vector<TagSpec>& tags, TableVariant variant = TableVariant::Classic);

}  // namespace store
