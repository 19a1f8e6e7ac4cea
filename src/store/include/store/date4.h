// Dates as the tables store them ("CCYYMMDD", eight blanks for none), as day numbers (the
// Julian day number; 0 for no date, -1 for a text that is no date) and as calendar dates
// (days counted from 30 December 1899, the time of day as the fraction).
#pragma once

#include <string_view>

namespace store {

// Day number of a date text of 8 characters: -1 when a character is neither a digit nor a
// space or the date does not exist, 0 when all are spaces. Parts may hold leading spaces.
long dateTextToDay(std::string_view text);

// Writes the date text of a day number into out[0..7]; 0 or less gives eight spaces.
void date4assign(char* out, long day);

// Julian day number of a date, no checks.
long dayFromYmd(int year, int month, int day);
void ymdFromDay(long dayNumber, int* year, int* month, int* day);
bool isValidYmd(int year, int month, int day);

// Calendar date (days from 30 December 1899) and day number, both ways.
constexpr long kDayOfCalendarZero = 2415019;  // 30 December 1899
inline double calendarFromDay(long day) {
    return static_cast<double>(day - kDayOfCalendarZero);
}

// A date text held by value, as the kit's date object.
class Date4 {
  public:
    Date4();
    explicit Date4(std::string_view text);
    // Sets the text to today's local date.
    void today();
    // Day number of the text (see dateTextToDay).
    operator long() const;
    const char* str() const { return text_; }

  private:
    char text_[9];
};

}  // namespace store
