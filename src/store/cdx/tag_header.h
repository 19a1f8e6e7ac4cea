// The 1024-byte tag header, and the file header at offset 0 that has the same layout and heads
// the tag directory.
//
// Fields owned here: root offset (0), key length (12), options (14), descending flag (502),
// the expression positions and lengths (504..511) and the expression pool (512..1023). The
// free-list head (4), the change counter (8, big-endian) and every other byte belong to whoever
// wrote them: headers are updated by read-modify-write, never rebuilt from scratch.
//
// Collation (494..501): a name of 3 to 8 capital letters, NUL-padded, is a collation name.
// "MACHINE" and "GENERAL" are accepted, any other such name makes the header Corrupt; bytes
// that do not form a name (zeros, flags other programs keep there) mean machine order.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "store/cdx/cdx_types.h"

namespace store::cdx {

inline constexpr std::uint32_t kRootField = 0;
inline constexpr std::uint32_t kFreeListField = 4;
inline constexpr std::uint32_t kChangeCounterField = 8;
inline constexpr std::uint32_t kCollationField = 494;
inline constexpr std::uint32_t kPoolSize = 512;

inline constexpr std::uint8_t kOptionUnique = 0x01;
inline constexpr std::uint8_t kOptionHasFor = 0x08;
inline constexpr std::uint8_t kOptionCompact = 0x20;
inline constexpr std::uint8_t kOptionCompound = 0x40;
inline constexpr std::uint8_t kOptionStructure = 0x80;
// Option bits whose meaning this layer maintains; a tag with any other bit is read only.
inline constexpr std::uint8_t kWritableOptions =
    kOptionUnique | kOptionHasFor | kOptionCompact | kOptionCompound;

struct TagHeader {
    std::uint32_t root = 0;
    std::uint16_t keyLength = 0;
    std::uint8_t options = 0;
    bool descending = false;
    std::string collation;  // "" for machine order, else "MACHINE" or "GENERAL"
    std::string keyExpression;
    std::string forExpression;
};

// fileSize bounds the root offset.
Status parseTagHeader(std::span<const char, kHeaderSize> bytes, std::uint64_t fileSize,
                      TagHeader* out, std::string* problem);

// Writes the owned fields into bytes and leaves the rest as it is. InvalidArgument when the
// expressions (each with its NUL) do not fit the 512-byte pool or a field is out of range.
Status storeTagHeader(const TagHeader& header, std::span<char, kHeaderSize> bytes);

bool isMachineCollation(const std::string& collation);

}  // namespace store::cdx
