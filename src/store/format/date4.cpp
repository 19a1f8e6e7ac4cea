#include "store/date4.h"

#include <cstring>

#include "platform/os/clock.h"

namespace store {

namespace {
constexpr int kDaysBeforeMonth[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int monthLength(int year, int month) {
    static constexpr int kLengths[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kLengths[month];
}

// Reads a part of a date text as a decimal integer: leading spaces skipped, reading stops at
// the first character that is not a digit; a blank part reads as 0, which no valid date has.
int readPart(std::string_view part) {
    std::size_t i = 0;
    while (i < part.size() && part[i] == ' ') ++i;
    int result = 0;
    for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i)
        result = result * 10 + (part[i] - '0');
    return result;
}
}  // namespace

bool isValidYmd(int year, int month, int day) {
    return month >= 1 && month <= 12 && day >= 1 && day <= monthLength(year, month);
}

long dayFromYmd(int year, int month, int day) {
    const long y = year - 1;
    long dayOfYear = kDaysBeforeMonth[month] + day;
    if (month > 2 && isLeapYear(year)) ++dayOfYear;
    return dayOfYear + y * 365 + y / 4 - y / 100 + y / 400 + 1721425;
}

void ymdFromDay(long dayNumber, int* year, int* month, int* day) {
    // Days since 1 January of year 1 (0-based), then whole 400/100/4/1-year cycles.
    long n = dayNumber - 1721426;
    const long c400 = n / 146097;
    n %= 146097;
    long c100 = n / 36524;
    if (c100 == 4) c100 = 3;
    n -= c100 * 36524;
    const long c4 = n / 1461;
    n %= 1461;
    long c1 = n / 365;
    if (c1 == 4) c1 = 3;
    n -= c1 * 365;
    const int y = static_cast<int>(c400 * 400 + c100 * 100 + c4 * 4 + c1 + 1);
    int m = 1;
    while (m < 12 && n >= monthLength(y, m)) {
        n -= monthLength(y, m);
        ++m;
    }
    *year = y;
    *month = m;
    *day = static_cast<int>(n) + 1;
}

long dateTextToDay(std::string_view text) {
    if (text.size() < 8) return -1;
    text = text.substr(0, 8);
    bool allSpaces = true;
    for (const char c : text) {
        if (c != ' ' && (c < '0' || c > '9')) return -1;
        if (c != ' ') allSpaces = false;
    }
    if (allSpaces) return 0;
    const int year = readPart(text.substr(0, 4));
    const int month = readPart(text.substr(4, 2));
    const int day = readPart(text.substr(6, 2));
    if (!isValidYmd(year, month, day)) return -1;
    return dayFromYmd(year, month, day);
}

void date4assign(char* out, long day) {
    // Day numbers of 1 January of year 1 to 31 December 9999 only.
    if (day <= 1721425 || day > 5373484) {
        std::memset(out, ' ', 8);
        return;
    }
    int y = 0, m = 0, d = 0;
    ymdFromDay(day, &y, &m, &d);
    const int digits[8] = {y / 1000, y / 100 % 10, y / 10 % 10, y % 10,
                           m / 10,   m % 10,       d / 10,      d % 10};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>('0' + digits[i]);
}

Date4::Date4() {
    std::memset(text_, ' ', 8), text_[8] = '\0';
}

Date4::Date4(std::string_view text) : Date4() {
    std::memcpy(text_, text.data(), text.size() < 8 ? text.size() : 8);
}

void Date4::today() {
    const platform::LocalDate now = platform::localToday();
    date4assign(text_, dayFromYmd(now.year, now.month, now.day));
}

Date4::operator long() const {
    return dateTextToDay(std::string_view(text_, 8));
}

}  // namespace store
