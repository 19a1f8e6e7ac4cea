#include "store/field_access.h"

#include <cmath>

#include "platform/os/clock.h"

namespace store {

bool lockCurrentRecord(Data4* table) {
    const std::int64_t start = platform::wallSeconds();
    for (;;) {
        const int r = d4lock(table, d4recNo(table));
        if (r == 0) return true;
        // A kit error (a table opened for reading only, among others) is not waited out.
        if (d4context(table).inErrorState()) return false;
        if (platform::wallSeconds() - start >= kLockRetrySeconds) return false;
        // A lock held elsewhere has already waited inside d4lock; an error answers at once,
        // so wait one lock delay rather than spin.
        if (r != r4locked) d4context(table).waitBetweenLockAttempts();
    }
}

void setFieldStr(Data4* table, std::string_view name, std::string_view text) {
    if (!lockCurrentRecord(table)) return;
    f4assign(d4field(table, name), text);
}

void setFieldLong(Data4* table, std::string_view name, long value) {
    if (!lockCurrentRecord(table)) return;
    f4assignInt(d4field(table, name), static_cast<int>(value));
}

void setFieldDouble(Data4* table, std::string_view name, double value) {
    if (!lockCurrentRecord(table)) return;
    f4assignDouble(d4field(table, name), value);
}

void setFieldDate(Data4* table, std::string_view name, double date) {
    char text[8];
    date4assign(text, static_cast<long>(std::floor(date)) + kDayOfCalendarZero);
    f4assign(d4field(table, name), std::string_view(text, 8));
}

namespace {
// A part of a date text as a decimal number: leading blanks allowed, then digits only.
bool readDecimalPart(std::string_view part, int* value) {
    std::size_t i = 0;
    while (i < part.size() && part[i] == ' ') ++i;
    if (i == part.size()) return false;
    int result = 0;
    for (; i < part.size(); ++i) {
        if (part[i] < '0' || part[i] > '9') return false;
        result = result * 10 + (part[i] - '0');
    }
    *value = result;
    return true;
}
}  // namespace

double getFieldDate(Data4* table, std::string_view name) {
    const std::string_view text(f4str(d4field(table, name)));
    int year = 0, month = 0, day = 0;
    if (text.size() < 8 || !readDecimalPart(text.substr(0, 4), &year) ||
        !readDecimalPart(text.substr(4, 2), &month) || !readDecimalPart(text.substr(6, 2), &day))
        return 0.0;
    if (year < 1 || !isValidYmd(year, month, day)) return 0.0;
    return calendarFromDay(dayFromYmd(year, month, day));
}

bool isBlank(const char* text) {
    while (*text == ' ') ++text;
    return *text == '\0';
}

}  // namespace store
