// What a key or FOR expression takes a stored field to be, whatever bytes the field holds.
//
// Other programs write the card table too, and some of them store what no clean writer would:
// "00000000" where a date could not be represented, NUL bytes, letters in a number. A tag entry
// must come out the same every time the same bytes are keyed (or a later change cannot find it
// to take it out), and the same as the other engines key those bytes. One rule, by type:
//
// - Date (D): a date only when all 8 bytes are digits "CCYYMMDD" naming a day of the Gregorian
//   calendar from 1 January of year 1 to 31 December 9999; anything else (8 blanks, "00000000",
//   NUL bytes, letters, blanks inside, year 0000, 30 February) is the empty date: day number 0,
//   DTOS 8 blanks, date key 0.0, EMPTY() true. Every date function sees that one value.
// - Numeric and float (N, F): the decimal number at the start of the field: leading blanks
//   skipped, an optional sign, digits with an optional point and decimals; reading stops at the
//   first other byte. A field with no digit there (blank, letters, a lone sign or point, NUL
//   bytes, the "*" of an overflowed value) is 0; a lone "-" is 0 too, never a negative zero.
// - Binary fields of the Visual FoxPro variant: I the 32-bit integer, Y the 64-bit count of
//   ten-thousandths, B the double exactly as stored (its key comes from its bits, so even a NaN
//   is keyed the same each time); T its day part, which outside the range above is the empty
//   date as for D.
//
// This is only how expressions see fields. The kit's own readings keep their rules: f4long of a
// date gives -1 for a text that is no date, and the poll cycle's due-date check counts such a
// text as -1 (date4.h).
#pragma once

#include <cstdint>
#include <string_view>

namespace store::expr {

// The Julian day number a stored date field stands for; 0 for the empty date.
long storedDateDay(std::string_view bytes);

// A day number kept when it names a day from 1 January 1 to 31 December 9999; else 0.
long dayInCalendarRange(long day);

// The number a stored numeric or float field stands for.
double storedNumber(std::string_view bytes);

}  // namespace store::expr
