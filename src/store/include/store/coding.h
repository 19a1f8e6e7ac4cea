// Byte order and hashing for every file this engine reads or writes: little-endian integers
// (the tables, the index files and our own logs), the big-endian integers of the index files,
// and the FNV-1a 64-bit hash that guards our own logs and journals.
//
// read… decode from a raw pointer that has at least the integer's width behind it; write…
// encode in place; put… append to a growing buffer. Nothing here checks bounds: the callers
// know their layouts.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace store {

template <typename Unsigned>
inline Unsigned readLe(const char* p) {
    Unsigned v = 0;
    for (int i = static_cast<int>(sizeof(Unsigned)) - 1; i >= 0; --i)
        v = static_cast<Unsigned>((v << 8) | static_cast<unsigned char>(p[i]));
    return v;
}
template <typename Unsigned>
inline void writeLe(char* p, Unsigned v) {
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i)
        p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
template <typename Unsigned>
inline void putLe(std::vector<char>& out, Unsigned v) {
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::uint16_t readLe16(const char* p) {
    return readLe<std::uint16_t>(p);
}
inline std::uint32_t readLe32(const char* p) {
    return readLe<std::uint32_t>(p);
}
inline std::uint64_t readLe64(const char* p) {
    return readLe<std::uint64_t>(p);
}
inline void writeLe16(char* p, std::uint16_t v) {
    writeLe(p, v);
}
inline void writeLe32(char* p, std::uint32_t v) {
    writeLe(p, v);
}
inline void writeLe64(char* p, std::uint64_t v) {
    writeLe(p, v);
}
inline void putLe16(std::vector<char>& out, std::uint16_t v) {
    putLe(out, v);
}
inline void putLe32(std::vector<char>& out, std::uint32_t v) {
    putLe(out, v);
}
inline void putLe64(std::vector<char>& out, std::uint64_t v) {
    putLe(out, v);
}

inline std::uint32_t readBe32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}
inline void writeBe32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * (3 - i))) & 0xFF);
}

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;

// FNV-1a, 64 bits, fed in pieces: the same value as fnv64 of the pieces joined.
class Fnv64 {
  public:
    Fnv64() = default;
    // Starts from `start` rather than the basis: a chained checksum goes on from the one before.
    explicit Fnv64(std::uint64_t start) : value_(start) {}
    void add(std::span<const char> bytes) {
        for (const char c : bytes) {
            value_ ^= static_cast<unsigned char>(c);
            value_ *= 0x100000001b3ull;
        }
    }
    std::uint64_t value() const { return value_; }

  private:
    std::uint64_t value_ = kFnvBasis;
};

inline std::uint64_t fnv64(std::span<const char> bytes, std::uint64_t start = kFnvBasis) {
    Fnv64 hash(start);
    hash.add(bytes);
    return hash.value();
}

}  // namespace store
