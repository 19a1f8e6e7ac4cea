// Numbers as xBase text: reading the decimal text of numeric fields and VAL(), and writing the
// fixed-width text of STR().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace store::expr {

// Leading blanks skipped, an optional sign, digits with an optional '.' and decimals; reading
// stops at the first other character. Blank or no digits gives 0.
double readDecimalText(std::string_view text);

// Exactly `width` characters: right-aligned, `decimals` digits after a point (none when 0),
// rounded half away from zero, '-' directly before the first digit, no sign on a result that
// rounds to zero. A value that does not fit, or is not finite, gives `width` '*'.
std::string formatFixed(double value, std::size_t width, std::size_t decimals);
// The same text written to out[0..width), allocating nothing.
void formatFixedInto(double value, std::size_t width, std::size_t decimals, char* out);

// value rounded to `decimals` places (negative: to tens, hundreds...), half away from zero, as
// ROUND() and STR() round: a few ulps toward the larger magnitude first, so 1.005 (stored as
// 1.00499999...) rounds to 1.01 as a reader of the decimal text expects.
double roundDecimal(double value, int decimals);

}  // namespace store::expr
