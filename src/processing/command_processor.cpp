#include "processing/command_processor.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "store/date4.h"
#include "store/field_access.h"
#include "store/kit.h"

namespace processing {

using store::d4field;
using store::Data4;
using store::f4str;

namespace {

// Switches the context's field name reporting off for the optional-field steps and on again
// on every way out of them.
class FieldNameReportOff {
  public:
    explicit FieldNameReportOff(store::Code4& code) : code_(code) { code_.fieldNameReport = false; }
    ~FieldNameReportOff() { code_.fieldNameReport = true; }
    FieldNameReportOff(const FieldNameReportOff&) = delete;
    FieldNameReportOff& operator=(const FieldNameReportOff&) = delete;

  private:
    store::Code4& code_;
};

// A field's text, copied out of the context's shared buffer.
std::string text(Data4* table, std::string_view name) {
    return f4str(d4field(table, name));
}

int intValue(Data4* table, std::string_view name) {
    return store::f4int(d4field(table, name));
}

// The request's card number for the seek: leading blanks skipped, the longest leading decimal
// number taken (the request names a card: namesCard).
double cardNumberForSeek(Data4* queue) {
    const std::string number = text(queue, "card_no");
    std::size_t at = number.find_first_not_of(' ');
    if (at == std::string::npos) return 0.0;
    if (number[at] == '+') ++at;
    double value = 0.0;
    const auto parsed = std::from_chars(number.data() + at, number.data() + number.size(), value,
                                        std::chars_format::general);
    return parsed.ec == std::errc() ? value : 0.0;
}

long dayOfCalendar(double date) {
    return static_cast<long>(std::floor(date)) + store::kDayOfCalendarZero;
}

struct YearMonth {
    int year = 0;
    int month = 0;
};

YearMonth yearMonthOf(long day) {
    YearMonth ym;
    int dayOfMonth = 0;
    store::ymdFromDay(day, &ym.year, &ym.month, &dayOfMonth);
    return ym;
}

// Fields whose text the kit can read and store as an integer.
bool holdsNumber(const store::Field4& field) {
    switch (store::f4type(&field)) {
        case 'N':
        case 'F':
        case 'I':
        case 'Y':
        case 'C':
            return true;
        case 'B':
            return store::d4schema(store::f4table(&field)).isVisualFoxPro();
        default:
            return false;
    }
}

void storeLong(Data4* card, std::string_view name, std::int64_t value) {
    store::setFieldLong(card, name, static_cast<int>(static_cast<std::int32_t>(value)));
}

// The card expires on the last day of the request's month, of this year or the next; a renewal
// that does not follow on from the old expiry month starts the card on the first of that month.
int renewMonthly(Data4* card, Data4* queue, long today) {
    YearMonth now = yearMonthOf(today);
    double old = store::getFieldDate(card, "exp_iry");
    if (old == 0.0) old = store::calendarFromDay(today);

    const auto month = static_cast<std::uint16_t>(intValue(queue, "add_value"));
    int year = now.year;
    if (month < now.month) ++year;
    auto following = static_cast<std::uint16_t>(month + 1);
    if (following > 12) {
        following %= 12;
        ++year;
    }
    // A month number of -1, 23, 35, ... leads to month 0, which has no date.
    if (following == 0) return StatusCardTypeError;

    const long newExpiry = store::dayFromYmd(year, following, 1) - 1;
    const double newExpiryDate = store::calendarFromDay(newExpiry);
    if (!isNextMonth(old, newExpiryDate)) {
        const YearMonth start = yearMonthOf(newExpiry);
        store::setFieldDate(card, "STRT_date",
                            store::calendarFromDay(store::dayFromYmd(start.year, start.month, 1)));
        store::f4assignInt(d4field(card, "STRT_TIME"), 0);
    }
    store::setFieldDate(card, "EXP_IRY", newExpiryDate);
    store::f4assignInt(d4field(card, "EXP_TIME"), 2359);
    return 0;
}

// The request's value by the rules of the card's type; 0, or StatusCardTypeError when the type
// is unknown, takes no value, or the value makes no date.
int applyValueRule(Data4* card, Data4* cardType, Data4* queue, long today) {
    store::d4tagSelect(cardType, store::d4tag(cardType, "card_type"));
    if (store::d4seek(cardType, text(queue, "card_type")) != 0) return StatusCardTypeError;
    const bool debit = store::f4true(d4field(cardType, "debit_flag")) != 0;
    const bool monthly = store::f4true(d4field(cardType, "MONTHLY")) != 0;
    const bool globalExpiry = store::f4true(d4field(cardType, "global_exp")) != 0;
    const int value = intValue(queue, "add_value");

    if (debit) {
        storeLong(card, "debit_left", std::int64_t{intValue(card, "debit_left")} + value);
    } else if (monthly && value == kFixedPeriodMarker && !globalExpiry) {
        for (const std::string_view name : {"STRT_DATE", "STRT_TIME", "EXP_IRY", "EXP_TIME"})
            store::setFieldStr(card, name, text(queue, name));
    } else if (monthly && !globalExpiry) {
        return renewMonthly(card, queue, today);
    } else if (globalExpiry) {
        return StatusCardTypeError;
    } else {
        const std::string expiry = text(card, "exp_iry");
        const long base = store::isBlank(expiry.c_str()) ? today : long{store::Date4(expiry)};
        char newExpiry[8];
        store::date4assign(newExpiry, base + store::f4long(d4field(queue, "add_value")));
        store::setFieldStr(card, "exp_iry", std::string_view(newExpiry, sizeof newExpiry));
    }
    return 0;
}

int addOrChange(Data4* card, Data4* cardType, Data4* queue, long today) {
    if (store::d4seekDouble(card, cardNumberForSeek(queue)) != 0) {
        // A card that cannot be appended is not applied: no other record may take its values.
        if (store::d4appendBlank(card) != 0) return StatusLockError;
    } else if (store::d4deleted(card)) {
        store::d4recall(card);
        store::d4blank(card);
    }
    if (store::d4lock(card, store::d4recNo(card)) == store::r4locked) return StatusLockError;

    const int requestType = intValue(queue, "card_type");
    if (requestType != intValue(card, "card_type")) {
        store::d4blank(card);
        store::setFieldLong(card, "card_type", requestType);
    }
    store::setFieldDouble(card, "card_no", store::f4double(d4field(queue, "card_no")));
    store::setFieldLong(card, "group_no", intValue(queue, "group_no"));

    if (!store::isBlank(text(queue, "add_value").c_str())) {
        const int result = applyValueRule(card, cardType, queue, today);
        if (result != 0) return result;
    }
    for (const std::string_view name : requestCopyFields) {
        const std::string value = text(queue, name);
        if (!store::isBlank(value.c_str())) store::setFieldStr(card, name, value);
    }
    // The holder details go in under the same lock, so they cannot be dropped by a lock that
    // another program takes between two steps.
    copyHolderDetails(queue, card);
    store::d4unlock(card);
    return 0;
}

int deleteCard(Data4* card, Data4* queue) {
    if (store::d4seekDouble(card, cardNumberForSeek(queue)) != 0) return 0;
    if (store::d4lock(card, store::d4recNo(card)) == store::r4locked) return StatusLockError;
    store::d4delete(card);
    return 0;
}

int increment(Data4* card, Data4* queue) {
    if (store::d4seekDouble(card, cardNumberForSeek(queue)) != 0) return 0;
    if (store::d4deleted(card)) return 0;
    return addToNamedField(queue, card);
}

}  // namespace

bool namesCard(std::string_view cardNoText) {
    std::size_t at = cardNoText.find_first_not_of(' ');
    if (at == std::string_view::npos) return false;
    if (cardNoText[at] == '+' || cardNoText[at] == '-') ++at;
    return at < cardNoText.size() && cardNoText[at] >= '0' && cardNoText[at] <= '9';
}

std::string nothingToApply(Data4* queue, Data4* card) {
    // Looked up without the kit's field name report: a field the queue lacks is the
    // processor's to report, as it always was.
    const auto fieldText = [](Data4* table, std::string_view name) -> std::optional<std::string> {
        const int index = store::d4schema(table).findField(name);
        if (index < 0) return std::nullopt;
        return std::string(f4str(store::d4fieldJ(table, index + 1)));
    };
    const auto trimmed = [](const std::string& value) {
        const std::size_t first = value.find_first_not_of(' ');
        if (first == std::string::npos) return std::string();
        return value.substr(first, value.find_last_not_of(' ') - first + 1);
    };
    const std::optional<std::string> command = fieldText(queue, "command");
    if (!command) return {};
    const char letter = command->empty() ? ' ' : (*command)[0];
    if (letter != 'A' && letter != 'C' && letter != 'D' && letter != 'I')
        return "unknown command '" + std::string(1, letter) + "'";
    const std::optional<std::string> cardNo = fieldText(queue, "card_no");
    if (!cardNo) return {};
    if (!namesCard(*cardNo)) {
        const std::string shown = trimmed(*cardNo);
        return shown.empty() ? std::string("it names no card: \"card_no\" is blank")
                             : "it names no card: \"card_no\" is \"" + shown + "\"";
    }
    if (letter == 'I') {
        // The name as the processor looks it up: trailing blanks do not count, leading ones do.
        const std::string named = fieldText(queue, "DESC").value_or("");
        const int index = store::d4schema(card).findField(named);
        if (index < 0) return "the card table has no field \"" + trimmed(named) + "\"";
        if (!holdsNumber(*store::d4fieldJ(card, index + 1)))
            return "the card field \"" + trimmed(named) + "\" holds no number";
    }
    return {};
}

int processCommand(Data4* card, Data4* cardType, Data4* queue, CycleHost& host) {
    const long today = host.todayDayNumber();
    if (!nothingToApply(queue, card).empty()) return 0;
    store::d4tagSelect(card, store::d4tag(card, "card_no"));
    const std::string command = text(queue, "command");
    switch (command.empty() ? ' ' : command[0]) {
        case 'A':
        case 'C':
            return addOrChange(card, cardType, queue, today);
        case 'D':
            return deleteCard(card, queue);
        case 'I':
            return increment(card, queue);
        default:
            return 0;
    }
}

void copyHolderDetails(Data4* queue, Data4* card) {
    FieldNameReportOff quiet(store::d4context(queue));
    for (const std::string_view name : holderFields) {
        store::Field4* field = d4field(queue, name);
        if (!field) continue;
        const std::string value = f4str(field);
        if (!store::isBlank(value.c_str())) store::setFieldStr(card, name, value);
    }
}

int addToNamedField(Data4* queue, Data4* card) {
    FieldNameReportOff quiet(store::d4context(card));
    if (store::d4lock(card, store::d4recNo(card)) == store::r4locked) return StatusLockError;
    store::Field4* target = d4field(card, text(queue, "DESC"));
    if (target && holdsNumber(*target)) {
        const std::int64_t sum = std::int64_t{intValue(queue, "ADD_VALUE")} + store::f4int(target);
        store::f4assignInt(target, static_cast<std::int32_t>(sum));
    }
    store::d4unlock(card);
    return 0;
}

bool isNextMonth(double first, double second) {
    const int a = yearMonthOf(dayOfCalendar(first)).month;
    const int b = yearMonthOf(dayOfCalendar(second)).month;
    return (b - a + 12) % 12 == 1;
}

}  // namespace processing
