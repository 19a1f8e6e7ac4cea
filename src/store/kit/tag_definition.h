// A tag's definition as the index file stores it, made from its key and FOR texts over a
// table's fields: the key length and key type follow from the key expression. The kit's own
// header, shared by creating a table and rebuilding an index from nothing.
#pragma once

#include <optional>
#include <string>

#include "store/cdx/index_file.h"
#include "store/schema.h"

namespace store {

// nullopt with *why when the expressions cannot make a key this engine keeps exact (not
// compiled, a length that changes from record to record, empty or too long, texts too long).
// `tag` holds the name, the key and FOR texts and the unique and descending flags; its key
// length and key type are filled in.
std::optional<cdx::TagDefinition> tagDefinitionFor(cdx::TagDefinition tag,
                                                   const TableSchema& schema, std::string* why);

}  // namespace store
