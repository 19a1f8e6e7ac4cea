// Basic vocabulary of the compound index layer: the kinds of status it answers, index entries,
// page constants and the byte-order helpers of the on-disk structures.
//
// An entry is a key (exactly the tag's key length in bytes) and a record number. Entries are
// ordered by their key bytes compared as unsigned bytes, then by record number. No function of
// this layer throws; every failure is a Status.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "store/coding.h"
#include "store/status.h"

namespace store::cdx {

// Every call answers with a store::Status of one of these kinds, without a place or words (the
// caller names the place): Ok; EndOfTag (no entry in the asked direction); NotFound (the (key,
// record number) to remove is not in the tag); Corrupt (the file breaks a structural rule that
// reading depends on); ReadFailed, WriteFailed (the operating system refused a read or a write);
// CollationNotSupported, UnsupportedTag, KeyTypeUnknown (a write this layer does not make: to a
// tag whose keys are collation weights, with option bits it does not maintain, before the key
// type was declared); InvalidArgument (wrong key length, unsorted bulk input, bad tag number or
// name); FileTooLarge (a new page would lie beyond the 32-bit offsets of the format).
using Status = store::Status;
using Kind = Status::Kind;

// What a kind of this layer means, in the words the index layer's error reports give it.
std::string_view faultText(Kind kind);

// "0x1a00": how offsets appear in fault reports.
std::string hexOffset(std::uint32_t offset);

inline constexpr std::uint32_t kPageSize = 512;
inline constexpr std::uint32_t kHeaderSize = 1024;
inline constexpr std::uint32_t kNoPage = 0xFFFFFFFFu;
inline constexpr std::uint16_t kMaxKeyLength = 240;
// Key and FOR expression texts together, in the header's 512-byte pool with their two NULs.
inline constexpr std::size_t kMaxExpressionText = 510;
inline constexpr std::size_t kTagNameLength = 10;

using Page = std::array<char, kPageSize>;

struct Entry {
    std::string key;
    std::uint32_t recno = 0;
    bool operator==(const Entry&) const = default;
};

// Unsigned byte order of two keys over their common length, then the shorter first.
inline int compareKeys(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

inline int compareEntries(std::string_view aKey, std::uint32_t aRecno, std::string_view bKey,
                          std::uint32_t bRecno) {
    const int c = compareKeys(aKey, bKey);
    if (c != 0) return c;
    if (aRecno == bRecno) return 0;
    return aRecno < bRecno ? -1 : 1;
}

inline bool operator<(const Entry& a, const Entry& b) {
    return compareEntries(a.key, a.recno, b.key, b.recno) < 0;
}

// A key's leading prefix.size() bytes against prefix: how a short search text compares.
inline int comparePrefix(std::string_view key, std::string_view prefix) {
    return compareKeys(key.substr(0, prefix.size()), prefix);
}

// A node may only live on a page boundary past the 1024-byte file header.
inline bool isNodeOffset(std::uint32_t offset) {
    return offset != kNoPage && offset % kPageSize == 0 && offset >= kHeaderSize;
}

}  // namespace store::cdx
