// The framing shared by the files of ours beside the queue (the write-unit log and the queue
// ledger): little-endian integers, and entries of the form
//   u32 payload length | u64 FNV-1a 64 of the payload | payload
// so that a torn or damaged entry is told from a whole one. A chained file (the write-unit log
// from version 3 on) starts each entry's FNV-1a from the checksum of the entry before it (the
// first from the hash of the header), so that entries left past the end of an earlier content
// of the file are never read as entries of the present one. Layouts: docs/recovery.md.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "store/coding.h"

namespace store {

constexpr std::size_t kEntryFrameSize = 12;
constexpr std::uint32_t kLargestEntryPayload = 1u << 24;

// chain: where the entry's checksum starts (kFnvBasis for a file that is not chained).
inline std::vector<char> framedEntry(std::span<const char> payload,
                                     std::uint64_t chain = kFnvBasis) {
    std::vector<char> out;
    out.reserve(kEntryFrameSize + payload.size());
    putLe32(out, static_cast<std::uint32_t>(payload.size()));
    putLe64(out, fnv64(payload, chain));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The entry at *at, when it is whole and its checksum holds: its payload, and *at moved past it.
// With `chain`, the checksum starts from *chain, which then becomes this entry's checksum.
inline bool nextEntry(std::span<const char> bytes, std::size_t* at, std::span<const char>* payload,
                      std::uint64_t* chain = nullptr) {
    if (*at + kEntryFrameSize > bytes.size()) return false;
    const std::uint32_t length = readLe32(bytes.data() + *at);
    if (length > kLargestEntryPayload || *at + kEntryFrameSize + length > bytes.size())
        return false;
    const std::span<const char> p = bytes.subspan(*at + kEntryFrameSize, length);
    const std::uint64_t sum = fnv64(p, chain ? *chain : kFnvBasis);
    if (sum != readLe64(bytes.data() + *at + 4)) return false;
    if (chain) *chain = sum;
    *payload = p;
    *at += kEntryFrameSize + length;
    return true;
}

// A file of ours beside a table: the table's name with `extension`, in the letter case of the
// table's own extension (CARDQUIL.DBF has CARDQUIL.CQU, cardquil.dbf has cardquil.cqu).
inline std::filesystem::path companionPath(const std::filesystem::path& tableFile,
                                           std::string extension) {
    const std::string own = tableFile.extension().string();
    const bool upper =
        std::any_of(own.begin(), own.end(), [](unsigned char c) { return std::isupper(c) != 0; });
    for (char& c : extension)
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
    std::filesystem::path path = tableFile;
    path.replace_extension("." + extension);
    return path;
}

}  // namespace store
