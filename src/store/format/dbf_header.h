// Reading and checking a table file's header and field descriptors, as bytes.
//
// A header is refused ("File is not a Data File") when the record length is 0, the header
// length is 32 or less, the record count is negative, the file holds fewer than
// (record count - 1) whole records, the descriptors do not fit the header or the record, or a
// field type is not one the variant allows. Pure functions: no I/O, safe on any bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "store/coding.h"
#include "store/schema.h"

namespace store {

constexpr std::size_t kFixedHeaderSize = 32;
constexpr std::size_t kBacklinkSize = 263;  // Visual FoxPro tables only
constexpr std::uint32_t kRecordCountOffset = 4;

// Lengths the fixed 32 bytes announce, read before the whole header is.
struct HeaderLengths {
    std::uint16_t headerLength = 0;
    std::uint16_t recordLength = 0;
};
HeaderLengths peekHeaderLengths(std::span<const char> first32);

// Parses the whole header (header.size() == the header length the first 32 bytes give).
// fileSize is the table file's length on the disk. The field list of *schema is reused (its
// capacity kept). On refusal returns false with a reason; *schema's fields may then be gone.
bool parseTableHeader(std::span<const char> header, std::int64_t fileSize, TableSchema* schema,
                      std::string* reason);

// Header length and descriptor bytes for a new table of the given fields (offsets filled in).
std::string buildTableHeader(TableSchema* schema);

}  // namespace store
