#include "store/expr/key_encoding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace store::expr {

namespace {

std::int32_t toInt32(double value) {
    if (std::isnan(value)) return 0;
    if (value <= std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (value >= std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(value);
}

std::uint64_t orderedDoubleBits(double value) {
    if (value == 0) value = 0;  // -0 sorts with +0
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    return (bits >> 63) == 0 ? bits | (std::uint64_t{1} << 63) : ~bits;
}

// The top `size` bytes of bits, big-endian, into out; what out has beyond them gets fill.
void putBigEndian(std::uint64_t bits, int size, std::span<char> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<int>(i) < size
                     ? static_cast<char>((bits >> (8 * (size - 1 - static_cast<int>(i)))) & 0xFF)
                     : '\0';
    }
}

}  // namespace

std::string encodeDoubleKey(double value) {
    std::string key(8, '\0');
    putBigEndian(orderedDoubleBits(value), 8, key);
    return key;
}

double decodeDoubleKey(std::string_view key8) {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const auto byte = i < key8.size() ? static_cast<unsigned char>(key8[i]) : 0u;
        bits = (bits << 8) | byte;
    }
    bits = (bits >> 63) != 0 ? bits & ~(std::uint64_t{1} << 63) : ~bits;
    return std::bit_cast<double>(bits);
}

std::string encodeIntegerKey(std::int32_t value) {
    const std::uint32_t bits = static_cast<std::uint32_t>(value) ^ 0x80000000u;
    std::string key(4, '\0');
    for (int i = 0; i < 4; ++i) key[i] = static_cast<char>((bits >> (24 - 8 * i)) & 0xFF);
    return key;
}

void writeKeyBytes(ValueType type, std::string_view text, double number, bool logical,
                   bool integerKey, std::span<char> out) {
    switch (type) {
        case ValueType::Character: {
            const std::size_t n = std::min(text.size(), out.size());
            std::copy_n(text.data(), n, out.data());
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), ' ');
            return;
        }
        case ValueType::Numeric:
            if (integerKey && out.size() == 4) {
                putBigEndian(static_cast<std::uint32_t>(toInt32(number)) ^ 0x80000000u, 4, out);
                return;
            }
            putBigEndian(orderedDoubleBits(number), 8, out);
            return;
        case ValueType::Date:
            putBigEndian(orderedDoubleBits(number), 8, out);
            return;
        case ValueType::Logical:
            break;
    }
    putBigEndian(logical ? 'T' : 'F', 1, out);
}

std::string encodeKey(const Value& value, std::size_t keyLength, bool integerKey) {
    std::string key(keyLength, '\0');
    writeKeyBytes(value.type, value.text, value.number, value.logical, integerKey, key);
    return key;
}

}  // namespace store::expr
