// Leaf and interior nodes of a compact index tree: exact decoding and encoding of one page.
//
// Leaf: 24-byte header (attribute, key count, siblings, free space, masks, bit widths, bytes
// per entry), packed (recno, dup, trail) entries from byte 24 upward and the stored key bytes
// from the page end downward; keys are rebuilt from the previous key's first `dup` bytes, the
// stored bytes and `trail` fill bytes. Interior: 12-byte header, then full keys each followed
// by the record number and child offset, both big-endian; entry i is child i's last entry.
// Decoding validates everything it relies on and returns Corrupt with a one-line reason; it
// never reads outside the page. Encoding writes every byte of the page (unused bytes zero).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/cdx/cdx_types.h"

namespace store::cdx {

inline constexpr std::uint16_t kAttrRoot = 0x01;
inline constexpr std::uint16_t kAttrLeaf = 0x02;
inline constexpr std::size_t kLeafHeaderSize = 24;
inline constexpr std::size_t kLeafSpace = kPageSize - kLeafHeaderSize;  // 488
inline constexpr std::size_t kInteriorHeaderSize = 12;

struct KeyFormat {
    std::uint16_t keyLength = 0;
    char fill = ' ';  // 0x20 for character keys, 0x00 for every other key type
};

struct LeafWidths {
    std::uint8_t bytesPerEntry = 3;
    std::uint8_t recnoBits = 16;
    std::uint8_t dupBits = 4;
    std::uint8_t trailBits = 4;
    std::uint32_t recnoMask() const;
};

// The widths this layer writes: dup and trail get as many bits as the key length has,
// 3 bytes per entry to start with, one more byte while maxRecno does not fit the record number
// bits. nullopt when no width up to 32 record number bits holds maxRecno.
std::optional<LeafWidths> standardLeafWidths(std::uint16_t keyLength, std::uint32_t maxRecno);

struct LeafNode {
    std::uint16_t attribute = kAttrLeaf | kAttrRoot;
    std::uint32_t left = kNoPage;
    std::uint32_t right = kNoPage;
    LeafWidths widths;
    std::uint32_t storedFirstDup = 0;  // as found on the page; readers take it as 0
    std::vector<Entry> entries;
};

struct ChildRef {
    std::string key;
    std::uint32_t recno = 0;
    std::uint32_t child = 0;
    bool operator==(const ChildRef&) const = default;
};

struct InteriorNode {
    std::uint16_t attribute = kAttrRoot;
    std::uint32_t left = kNoPage;
    std::uint32_t right = kNoPage;
    std::vector<ChildRef> entries;
};

inline std::uint16_t pageAttribute(const Page& page) {
    return readLe16(page.data());
}
inline bool isLeafPage(const Page& page) {
    return (pageAttribute(page) & kAttrLeaf) != 0;
}

inline std::size_t maxInteriorEntries(std::uint16_t keyLength) {
    return (kPageSize - kInteriorHeaderSize) / (keyLength + 8u);
}

// fileSize bounds sibling and child offsets (0: not known, only alignment is checked).
Status decodeLeaf(const Page& page, const KeyFormat& format, std::uint64_t fileSize, LeafNode* out,
                  std::string* problem);
Status decodeInterior(const Page& page, const KeyFormat& format, std::uint64_t fileSize,
                      InteriorNode* out, std::string* problem);

// Trailing fill bytes of a key, and the leading bytes a key may take from its predecessor:
// the common prefix, kept out of the trailing region of both keys.
std::size_t trailCount(std::string_view key, char fill);
std::size_t dupCount(std::string_view previous, std::size_t previousTrail, std::string_view key,
                     std::size_t keyTrail);

// Bytes of the 488-byte area that entries[0..n) take with the given entry size.
std::size_t leafBytesUsed(std::span<const Entry> entries, const KeyFormat& format,
                          std::size_t bytesPerEntry);

// InvalidArgument when a key has the wrong length, a record number outgrows the widths or the
// entries do not fit the page.
Status encodeLeaf(const LeafNode& node, const KeyFormat& format, Page* out);
// The same from a header (its entries ignored) and a span of entries.
Status encodeLeaf(const LeafNode& head, std::span<const Entry> entries, const KeyFormat& format,
                  Page* out);
Status encodeInterior(const InteriorNode& node, const KeyFormat& format, Page* out);

}  // namespace store::cdx
