#include "store/expr/key_encoding.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace store::expr {

namespace {

std::string fitted(std::string bytes, std::size_t keyLength, char fill) {
    bytes.resize(keyLength, fill);
    return bytes;
}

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

}  // namespace

std::string encodeDoubleKey(double value) {
    if (value == 0) value = 0;  // -0 sorts with +0
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    bits = (bits >> 63) == 0 ? bits | (std::uint64_t{1} << 63) : ~bits;
    std::string key(8, '\0');
    for (int i = 0; i < 8; ++i) key[i] = static_cast<char>((bits >> (56 - 8 * i)) & 0xFF);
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

std::string encodeKey(const Value& value, std::size_t keyLength, bool integerKey) {
    switch (value.type) {
        case ValueType::Character:
            return fitted(value.text, keyLength, ' ');
        case ValueType::Numeric:
            if (integerKey && keyLength == 4)
                return fitted(encodeIntegerKey(toInt32(value.number)), keyLength, '\0');
            return fitted(encodeDoubleKey(value.number), keyLength, '\0');
        case ValueType::Date:
            return fitted(encodeDoubleKey(value.number), keyLength, '\0');
        case ValueType::Logical:
            break;
    }
    return fitted(std::string(1, value.logical ? 'T' : 'F'), keyLength, '\0');
}

}  // namespace store::expr
