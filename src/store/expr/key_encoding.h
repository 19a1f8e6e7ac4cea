// Key bytes of an expression result, ordered so that unsigned byte comparison (memcmp) sorts
// them as the values sort.
//
// Character: the text padded with 0x20 or cut to the key length. Numeric and Date: 8 bytes of
// the IEEE double big-endian, with the top bit set for values >= 0 (-0 counted as +0) and all
// bits inverted for negatives; a date by its Julian day number, no date as 0.0. A bare integer
// field (integerKey) in a tag of key length 4, as Visual FoxPro makes them: big-endian value
// XOR 0x80000000; other engines give such tags 8 bytes, and those take the double. Logical: 'T'
// or 'F'. Non-character keys are filled with 0x00 or cut to any other key length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "store/expr/expression.h"

namespace store::expr {

std::string encodeKey(const Value& value, std::size_t keyLength, bool integerKey);

// The same bytes written to out (its size is the key length), allocating nothing; text is the
// character result, number the numeric or date one.
void writeKeyBytes(ValueType type, std::string_view text, double number, bool logical,
                   bool integerKey, std::span<char> out);

// The 8 ordered bytes of a number, also what a numeric seek looks for.
std::string encodeDoubleKey(double value);
// The inverse; a key shorter than 8 bytes is taken as filled with 0x00 (leaves drop them).
double decodeDoubleKey(std::string_view key8);

// The 4 ordered bytes of a 32-bit integer key.
std::string encodeIntegerKey(std::int32_t value);

}  // namespace store::expr
