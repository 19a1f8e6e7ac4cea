// Text forms of stored numbers: how numeric fields are written and read.
//
// Written numbers are right-aligned, blank-padded on the left, with a minus sign directly
// before the first digit and exactly the field's number of decimals (rounded half away from
// zero on the decimal value); a value too wide for the field fills it with '*'.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace store {

void formatInteger(std::span<char> out, long long value);
void formatDecimal(std::span<char> out, double value, int decimals);

// Leading blanks skipped, an optional sign, digits up to the first non-digit; blank gives 0.
// Values beyond the 32-bit range are clamped to it.
std::int32_t parseInteger(std::string_view text);
// Leading blanks skipped, an optional sign, digits with one optional point; anything after the
// longest such number is ignored; no number gives 0.
double parseDecimal(std::string_view text);

}  // namespace store
