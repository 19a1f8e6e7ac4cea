// The field access unit: plain functions over a table's current record, for the command
// processor. The setters store only once the current record is locked; a record held
// elsewhere for longer than the retry window leaves the field unchanged, without a message.
#pragma once

#include <string_view>

#include "store/kit.h"

namespace store {

constexpr int kLockRetrySeconds = 10;

// Requests the current record's lock until it is held or 10 whole seconds have passed.
bool lockCurrentRecord(Data4* table);
void setFieldStr(Data4* table, std::string_view name, std::string_view text);
void setFieldLong(Data4* table, std::string_view name, long value);
void setFieldDouble(Data4* table, std::string_view name, double value);
// Stores the calendar date (days from 30 December 1899) as "CCYYMMDD"; takes no lock.
void setFieldDate(Data4* table, std::string_view name, double date);
// The calendar date of the field's text; the zero date when the text holds no valid date.
double getFieldDate(Data4* table, std::string_view name);
// True when the text is empty or holds only space characters.
bool isBlank(const char* text);

}  // namespace store
