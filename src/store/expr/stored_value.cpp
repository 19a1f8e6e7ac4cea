#include "store/expr/stored_value.h"

#include "store/expr/number_text.h"
#include "store/date4.h"

namespace store::expr {

namespace {
constexpr long kFirstDay = 1721426;  // 1 January of year 1
constexpr long kLastDay = 5373484;   // 31 December 9999

int digitsValue(std::string_view digits) {
    int value = 0;
    for (const char c : digits) value = value * 10 + (c - '0');
    return value;
}
}  // namespace

long dayInCalendarRange(long day) {
    return day >= kFirstDay && day <= kLastDay ? day : 0;
}

long storedDateDay(std::string_view bytes) {
    if (bytes.size() < 8) return 0;
    for (std::size_t i = 0; i < 8; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9') return 0;
    }
    const int year = digitsValue(bytes.substr(0, 4));
    const int month = digitsValue(bytes.substr(4, 2));
    const int day = digitsValue(bytes.substr(6, 2));
    if (year < 1 || !isValidYmd(year, month, day)) return 0;
    return dayFromYmd(year, month, day);
}

double storedNumber(std::string_view bytes) {
    const double value = readDecimalText(bytes);
    return value == 0 ? 0 : value;  // "-" and "-0" are no negative zero
}

}  // namespace store::expr
