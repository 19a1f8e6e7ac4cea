// Running a compiled program on record bytes.
//
// The value stack is an array of slots, and the texts of the values on it live in one text
// buffer, in stack order and without gaps: a value's text starts where the one below it ends.
// So joining two texts costs nothing (the right one already follows the left one), an
// operation writes its result where its first operand started, and an operation that needs
// room to build a text uses the buffer after the last operand. The compiler has bounded the
// text each value can hold and sized the buffer for the fullest point of the program; results
// whose width comes from the data are cut at kMaxTextWidth, which that bound allows for.
#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "store/expr/expression.h"
#include "store/expr/key_encoding.h"
#include "store/expr/number_text.h"
#include "store/expr/program.h"
#include "store/expr/stored_value.h"
#include "store/date4.h"

namespace store::expr {

using detail::Comparison;
using detail::FieldRef;
using detail::Op;

namespace {

// One value on the stack; its text is text[start, start + length).
struct Slot {
    // Says which members hold the value: logical for Logical, number for Numeric, number and
    // millis (plus eight characters of text) for Date, and the text alone for Character. The other
    // members may keep leftovers of an operand whose slot was reused, so test the type before
    // reading them.
    ValueType type = ValueType::Logical;
    bool logical = false;
    // An offset into the text buffer, not a pointer. A value without text has length 0, so the
    // value above it starts at the same offset.
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    double number = 0;        // numbers; for dates the day number, 0 for no date
    std::int32_t millis = 0;  // a date-time's time of day
};

constexpr std::size_t kLocalSlots = 32;
constexpr std::size_t kMaxFieldBytes = 256;  // of a non-text field, the most that is read

// Whole part of a numeric argument, held to [low, high]; NaN gives low.
long clampToLong(double value, long low, long high) {
    // The test is negated because every comparison with NaN is false, which sends NaN to low here.
    // Both bounds are checked before the cast, since converting a double that does not fit in a
    // long is undefined. With [0, 10], 2.9 gives 2, -3 gives 0 and 50 gives 10.
    if (!(value > static_cast<double>(low))) return low;
    if (value >= static_cast<double>(high)) return high;
    return static_cast<long>(value);
}

// For lengths and counts: a negative argument becomes 0 and one beyond high becomes high, so
// callers can subtract the result from high without wrapping round.
std::size_t clampToSize(double value, std::size_t high) {
    return static_cast<std::size_t>(clampToLong(value, 0, static_cast<long>(high)));
}

bool isBinaryField(char type) {
    return type == 'I' || type == 'B' || type == 'Y' || type == 'T';
}

// The field's bytes. When the record is too short, what it lacks reads as a blank field: the
// bytes are then put together in spare, which holds `length` bytes.
std::string_view fieldBytes(std::span<const char> record, const FieldRef& field, std::size_t length,
                            char* spare) {
    const std::size_t offset = field.offset;
    // The usual case copies nothing: the view points into the record itself and is good only as
    // long as those bytes are.
    if (offset + length <= record.size()) return std::string_view(record.data() + offset, length);
    // Binary fields are filled with zero bytes because blanks would read as a value: four bytes of
    // 0x20 make the integer 538976288. A text field at offset 10 of length 5 in a 12-byte record
    // gets its first 2 bytes from the record and 3 blanks.
    std::memset(spare, isBinaryField(field.type) ? '\0' : ' ', length);
    if (offset < record.size()) std::memcpy(spare, record.data() + offset, record.size() - offset);
    return std::string_view(spare, length);
}

// Builds the number from the last byte down, so the result does not depend on the byte order of
// the machine: 01 02 00 00 gives 513. The final cast to T brings the sign back, FF FF FF FF as an
// int32 giving -1. The view must hold at least sizeof(T) bytes; that is not checked here.
template <typename T>
T readLittleEndian(std::string_view bytes) {
    std::uint64_t bits = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
        bits = (bits << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return static_cast<T>(bits);
}

// Setting the length to 0 gives up whatever text the slot had, so the next value pushed starts at
// this slot's own start. The start itself stays as it was. Arguments computed from the slot's text
// are evaluated before the call, so passing them in directly is fine.
void setNumber(Slot* slot, double number) {
    slot->type = ValueType::Numeric;
    slot->number = number;
    slot->length = 0;
}

void setLogical(Slot* slot, bool logical) {
    slot->type = ValueType::Logical;
    slot->logical = logical;
    slot->length = 0;
}

// A date value: the day number and, as its text, the 8 characters DTOS gives.
void setDate(Slot* slot, char* text, long day) {
    // The eight bytes at text must be free to write. Days of 0 or below are stored as 0, which is
    // why later steps can recognise a real date by number > 0.
    slot->type = ValueType::Date;
    slot->number = day > 0 ? static_cast<double>(day) : 0;
    slot->millis = 0;
    slot->length = 8;
    date4assign(text, day);
}

// Reads one field of the record into a new value; texts (and a date's DTOS text) go to text.
// Every way a stored field becomes a value is here.
void loadField(std::span<const char> record, const FieldRef& field, Slot* slot, char* text) {
    slot->number = 0;
    slot->logical = false;
    slot->millis = 0;
    if (field.type == 'C') {
        // The value's own place in the buffer doubles as the spare area, so a field cut off by a
        // short record is put together where it belongs. Source and destination are then the same
        // bytes, which memmove allows and memcpy does not.
        const std::string_view bytes = fieldBytes(record, field, field.length, text);
        std::memmove(text, bytes.data(), bytes.size());
        slot->type = ValueType::Character;
        slot->length = field.length;
        return;
    }
    // Other types use a separate area instead of the text buffer, because a number or a logical
    // leaves no text and the buffer need not have room for the raw field bytes.
    char spare[kMaxFieldBytes];
    const std::string_view bytes =
        fieldBytes(record, field, std::min<std::size_t>(field.length, kMaxFieldBytes), spare);
    switch (field.type) {
        case 'N':
        case 'F':
            setNumber(slot, storedNumber(bytes));
            return;
        case 'D':
            setDate(slot, text, storedDateDay(bytes));  // no valid date: the empty date
            return;
        case 'L': {
            // A field of length 0 has no first byte to look at and reads as false, like a blank
            // one.
            const char c = bytes.empty() ? ' ' : bytes[0];
            setLogical(slot, c == 'T' || c == 't' || c == 'Y' || c == 'y');
            return;
        }
        case 'I':
            setNumber(slot, readLittleEndian<std::int32_t>(bytes));
            return;
        case 'B':
            setNumber(slot, std::bit_cast<double>(readLittleEndian<std::uint64_t>(bytes)));
            return;
        case 'Y':
            // The stored integer counts ten-thousandths: 12345 becomes 1.2345.
            setNumber(slot, static_cast<double>(readLittleEndian<std::int64_t>(bytes)) / 10000.0);
            return;
        case 'T':
            // The day, and the milliseconds after midnight; a day outside the calendar is the
            // empty date-time.
            setDate(slot, text, dayInCalendarRange(readLittleEndian<std::int32_t>(bytes)));
            // The second four bytes count only when setDate kept a day. An empty date-time
            // therefore has millis 0 as well, so it compares equal to an empty date and the Empty
            // step sees it as empty.
            if (slot->number > 0) slot->millis = readLittleEndian<std::int32_t>(bytes.substr(4));
            return;
        default:
            setLogical(slot, false);  // the compiler admits no other type
    }
}

// Text order as xBase compares with exact matching off: over the right operand's length, so
// "ABC" = "AB" holds while "AB" = "ABC" does not.
int compareLoosely(std::string_view left, std::string_view right) {
    // Only the right operand may be a prefix of the left one, so the order is not symmetric: "AB"
    // < "ABC" holds, but "ABC" > "AB" does not, as that pair counts as equal. An empty right
    // operand equals any left operand. Swapping the operands changes results.
    const std::size_t common = std::min(left.size(), right.size());
    const int order = common == 0 ? 0 : std::memcmp(left.data(), right.data(), common);
    if (order != 0) return order < 0 ? -1 : 1;
    return left.size() < right.size() ? -1 : 0;
}

// Full order: byte by byte, then the shorter first.
int compareFully(std::string_view left, std::string_view right) {
    const int order = left.compare(right);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// Turns a three-way order (negative, 0, positive) into the answer for one operator. Equal and
// ExactlyEqual share a branch because compareText has already applied the difference between them.
bool holds(Comparison comparison, int order) {
    switch (comparison) {
        case Comparison::Equal:
        case Comparison::ExactlyEqual:
            return order == 0;
        case Comparison::NotEqual:
            return order != 0;
        case Comparison::Less:
            return order < 0;
        case Comparison::LessOrEqual:
            return order <= 0;
        case Comparison::Greater:
            return order > 0;
        case Comparison::GreaterOrEqual:
            return order >= 0;
    }
    return false;
}

int compareText(Comparison comparison, std::string_view left, std::string_view right) {
    // Exact equality needs the same length and the same bytes, trailing blanks included. The 1 for
    // a difference only means "not equal" and says nothing about which text sorts first.
    if (comparison != Comparison::ExactlyEqual) return compareLoosely(left, right);
    return left == right ? 0 : 1;
}

// Numbers, and dates with their time of day.
int compareNumbers(const Slot& left, const Slot& right) {
    // The time of day decides only between equal day numbers, so two date-times of the same day
    // are ordered by their milliseconds.
    if (left.number != right.number) return left.number < right.number ? -1 : 1;
    if (left.millis != right.millis) return left.millis < right.millis ? -1 : 1;
    return 0;
}

std::size_t trimmedLength(const char* text, std::size_t length) {
    while (length > 0 && text[length - 1] == ' ') --length;
    return length;
}

std::size_t leadingBlanks(const char* text, std::size_t length) {
    // The length bounds the scan, so a text of blanks alone gives its full length and trimming it
    // leaves an empty text.
    std::size_t n = 0;
    while (n < length && text[n] == ' ') ++n;
    return n;
}

// Position (0-based) of the nth occurrence of needle in hay, counted from the left or from the
// right; npos when there is none or needle is empty.
std::size_t findOccurrence(std::string_view needle, std::string_view hay, long nth,
                           bool fromRight) {
    if (needle.empty() || nth < 1) return std::string_view::npos;
    // Occurrences may overlap here, unlike in the Strtran step: the second "AA" in "AAAA" is at 1.
    // From the right, "AB" in "ABAB" with nth 2 starts at 4, finds 2 when searching from 3, then 0
    // when searching from 1.
    std::size_t at = fromRight ? hay.size() : 0;
    for (long found = 0; found < nth; ++found) {
        if (fromRight) {
            // Nothing can start to the left of position 0. Without this test at - 1 would wrap
            // round to the largest size and rfind would search the whole text again.
            if (at == 0) return std::string_view::npos;
            at = hay.rfind(needle, at - 1);
        } else {
            if (found > 0) at += 1;
            at = hay.find(needle, at);
        }
        if (at == std::string_view::npos) return at;
    }
    return at;
}

// The remainder with the sign of the divisor, as FoxPro's % and MOD() give it.
double modulo(double dividend, double divisor) {
    // A zero divisor hands back the dividend. Otherwise fmod gives a remainder with the dividend's
    // sign, which is shifted by one divisor when the signs differ: -7 and 3 give -1, then 2; 7 and
    // -3 give 1, then -2. The Chr step relies on this to bring negative codes into 0 to 255.
    if (divisor == 0) return dividend;
    double remainder = std::fmod(dividend, divisor);
    if (remainder != 0 && ((remainder < 0) != (divisor < 0))) remainder += divisor;
    return remainder;
}

// Tabs and line ends count as blank here, while trimmedLength and leadingBlanks look at spaces
// only. A text holding just a tab is thus empty for the Empty step, yet trimming keeps it.
bool isBlankText(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void putTwoDigits(char* out, int value) {
    out[0] = static_cast<char>('0' + value / 10 % 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// "MM/DD/YY", or the blank form "  /  /  " for no date.
void writeDtoc(char* out, double day) {
    // The blank form is also the template: its slashes at positions 2 and 5 stay, and only the
    // digit pairs are written over it. Eight bytes are written, with no terminating zero.
    std::memcpy(out, "  /  /  ", 8);
    if (day <= 0) return;
    int year = 0, month = 0, dayOfMonth = 0;
    ymdFromDay(static_cast<long>(day), &year, &month, &dayOfMonth);
    putTwoDigits(out, month);
    putTwoDigits(out + 3, dayOfMonth);
    putTwoDigits(out + 6, year % 100);
}

// Reads month, day and year in that order, as numbers between separators; a two-digit year is
// of the 1900s. 0 for a blank text, one that is no date, or one with other characters.
long readDtoc(std::string_view text) {
    // Trace of "12/25/98": the parts become 12, 25 and 98, the year has two digits and turns into
    // 1998, and the result is the day number of 25 December 1998.
    int parts[3] = {0, 0, 0};
    int digits[3] = {0, 0, 0};
    int part = 0;
    bool inNumber = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            // The next part begins only when a digit follows a separator and the current part
            // already has digits. Leading blanks and runs of separators therefore do not count,
            // and " 1 / 2 / 98" reads as 1, 2 and 98. A fourth number makes the text no date.
            if (!inNumber && digits[part] > 0) {
                if (++part == 3) return 0;
            }
            inNumber = true;
            // Four digits per part are the limit, which also keeps the sum far from overflowing an
            // int.
            if (digits[part] >= 4) return 0;
            parts[part] = parts[part] * 10 + (c - '0');
            ++digits[part];
        } else if (c == ' ' || c == '/' || c == '-' || c == '.') {
            inNumber = false;
        } else {
            return 0;
        }
    }
    // Fewer than three numbers is no date: "12/25" ends with part at 1, and a blank text with part
    // at 0.
    if (part != 2 || digits[2] == 0) return 0;
    int year = parts[2];
    if (digits[2] <= 2) year += 1900;
    if (!isValidYmd(year, parts[0], parts[1])) return 0;
    return dayFromYmd(year, parts[0], parts[1]);
}

// TTOC(t, 1): "YYYYMMDDhhmmss"; TTOC(t): "MM/DD/YY hh:mm:ss AM". Blanks for no date-time.
void writeTtoc(char* out, const Slot& value, bool sortable) {
    const std::size_t width = sortable ? 14 : 20;
    // The blanks written first serve as the result for an empty date-time and as the gaps at
    // positions 8 and 17 of the long form, which nothing later fills.
    std::memset(out, ' ', width);
    if (value.number <= 0) return;
    int year = 0, month = 0, day = 0;
    ymdFromDay(static_cast<long>(value.number), &year, &month, &day);
    // Holding millis to one day keeps the hour within 0 to 23 whatever the record contained. As an
    // example, 47105000 gives 47105 seconds, so hour 13, minute 5, second 5, written as "01:05:05
    // PM".
    const long seconds = std::clamp<long>(value.millis, 0, 86399999) / 1000;
    const int hour = static_cast<int>(seconds / 3600);
    const int minute = static_cast<int>(seconds / 60 % 60);
    const int second = static_cast<int>(seconds % 60);
    if (sortable) {
        date4assign(out, static_cast<long>(value.number));
        putTwoDigits(out + 8, hour);
        putTwoDigits(out + 10, minute);
        putTwoDigits(out + 12, second);
        return;
    }
    writeDtoc(out, value.number);
    // Hours 0 and 12 both show as 12; the letter written at position 18 tells them apart, A for
    // midnight and P for noon.
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    putTwoDigits(out + 9, hour12);
    out[11] = ':';
    putTwoDigits(out + 12, minute);
    out[14] = ':';
    putTwoDigits(out + 15, second);
    out[18] = hour < 12 ? 'A' : 'P';
    out[19] = 'M';
}

}  // namespace

// Runs the program once from front to back and calls sink exactly once, with what is left in the
// bottom slot. The text passed to sink is a view into a buffer that ends with this call, so a sink
// must copy or use it before returning. Having the sink as a template parameter lets each caller
// take just what it needs without a Value being built in between.
template <typename Sink>
void Expression::run(std::span<const char> record, std::uint32_t recordNumber, Sink&& sink) const {
    // With no instruction or no stack slot there is no bottom value to read, so the answer is a
    // logical false.
    if (program_.empty() || maxStack_ == 0) {
        sink(ValueType::Logical, std::string_view(), 0.0, false);
        return;
    }
    // Real keys and filters fit the local buffers; only odd texts need the heap.
    std::array<Slot, kLocalSlots> localSlots;
    // Both vectors are sized once, before the first instruction, and never grow afterwards. The
    // references and pointers into stack and text that the steps hold depend on that.
    std::vector<Slot> heapSlots;
    Slot* stack = localSlots.data();
    if (maxStack_ > localSlots.size()) {
        heapSlots.resize(maxStack_);
        stack = heapSlots.data();
    }
    char localText[kLocalTextBytes];
    std::vector<char> heapText;
    char* text = localText;
    if (textBytes_ > sizeof localText) {
        heapText.resize(textBytes_);
        text = heapText.data();
    }

    std::size_t top = 0;  // values on the stack
    // A new value on top, its text starting where the one below ends.
    auto push = [&]() -> Slot& {
        Slot& slot = stack[top];
        // The slot may still hold a value that was popped earlier, so it is reset before its start
        // is worked out from the neighbour below.
        slot = Slot{};
        slot.start = top == 0 ? 0 : stack[top - 1].start + stack[top - 1].length;
        ++top;
        return slot;
    };
    auto textOf = [&](const Slot& slot) { return text + slot.start; };
    auto view = [&](const Slot& slot) { return std::string_view(text + slot.start, slot.length); };
    // Where an operation may build a text: after the last value on the stack.
    auto spare = [&]() { return text + stack[top - 1].start + stack[top - 1].length; };
    // Leaves `count` operands' result in the first of them.
    auto collapse = [&](std::size_t count) -> Slot& {
        // Only top moves. The dropped slots and their text keep their contents until something is
        // written over them, which is why steps may still use a view taken before collapsing. The
        // slot returned still has the type, number and length of the first operand, and the step
        // must replace whatever differs in its result.
        assert(count >= 1 && count <= top);
        top -= count - 1;
        return stack[top - 1];
    };
    // Puts the value `from` (above `to`) in the slot `to`, its text moved down.
    auto moveDown = [&](Slot& to, const Slot& from) {
        // The start has to be saved because copying the whole slot overwrites it. The two texts
        // can overlap when the upper one is longer than the gap between them, hence memmove.
        const std::uint32_t start = to.start;
        std::memmove(text + start, text + from.start, from.length);
        to = from;
        to.start = start;
    };
    // Flags are counted from the lowest bit of the first flag byte: bit 10 is in byte 1 under mask
    // 4. A field without a flag, a bit beyond the flag bytes and a record too short to contain the
    // byte all read as not null.
    auto isNull = [&](std::uint32_t bit) {
        if (bit == detail::kNoNullBit || bit / 8 >= nullFlagsLength_) return false;
        const std::size_t at = nullFlagsOffset_ + bit / 8;
        return at < record.size() && ((static_cast<unsigned char>(record[at]) >> (bit % 8)) & 1);
    };

    for (const detail::Instruction& step : program_) {
        // The operand means different things to different operations, so both readings are
        // prepared here and a case uses the one that fits. Bintoc and Ttoc are exceptions: they
        // keep the argument count in index and use operand for the size or the form.
        const auto comparison = static_cast<Comparison>(step.operand);
        const std::size_t argc = step.operand;
        switch (static_cast<Op>(step.op)) {
            case Op::PushField: {
                Slot& slot = push();
                loadField(record, fields_[step.index], &slot, textOf(slot));
                break;
            }
            case Op::PushConstant: {
                Slot& slot = push();
                const Value& constant = constants_[step.index];
                slot.type = constant.type;
                slot.number = constant.number;
                slot.logical = constant.logical;
                slot.length = static_cast<std::uint32_t>(constant.text.size());
                std::memcpy(textOf(slot), constant.text.data(), constant.text.size());
                break;
            }
            case Op::PushRecno:
                setNumber(&push(), recordNumber);
                break;
            case Op::Deleted:
                // The record's first byte is its deletion mark. Anything but a blank there counts
                // as deleted, and an empty record counts as not deleted.
                setLogical(&push(), !record.empty() && record[0] != ' ');
                break;
            case Op::Negate:
                stack[top - 1].number = -stack[top - 1].number;
                break;
            case Op::Not:
                stack[top - 1].logical = !stack[top - 1].logical;
                break;
            // Both operands have been computed by the time this runs, so there is no short
            // circuit: the right side is evaluated even when the left one is false.
            case Op::And: {
                const bool right = stack[top - 1].logical;
                collapse(2).logical &= right;
                break;
            }
            case Op::Or: {
                const bool right = stack[top - 1].logical;
                collapse(2).logical |= right;
                break;
            }
            case Op::Add:
            case Op::Subtract:
            case Op::Multiply:
            case Op::Divide:
            case Op::Modulo:
            case Op::Power: {
                // The right operand is on top and is copied out first; the left one's slot then
                // becomes the result. For 7 - 2, b is 2 and a.number goes from 7 to 5.
                const double b = stack[top - 1].number;
                Slot& a = collapse(2);
                switch (static_cast<Op>(step.op)) {
                    case Op::Add:
                        a.number += b;
                        break;
                    case Op::Subtract:
                        a.number -= b;
                        break;
                    case Op::Multiply:
                        a.number *= b;
                        break;
                    case Op::Divide:
                        // FoxPro stops with an error; no key stands for that, 0 is given.
                        a.number = b == 0 ? 0 : a.number / b;
                        break;
                    case Op::Modulo:
                        a.number = modulo(a.number, b);
                        break;
                    default:
                        a.number = std::pow(a.number, b);
                        break;
                }
                break;
            }
            case Op::Concatenate: {
                // Nothing is copied: a left text at 0 with length 3 and a right one at 3 with
                // length 2 simply become one text of length 5. This is correct only while every
                // step leaves its text at the slot's start with its exact length, since a gap
                // between neighbours would end up inside the result.
                const std::uint32_t right = stack[top - 1].length;
                collapse(2).length += right;
                break;
            }
            case Op::ConcatTrimmed: {
                // The blanks at the end of the left text go behind the right one: "AB  " and "CD"
                // give "ABCD  ", with kept 2 and blanks 2. The total length is the same as for a
                // plain join. The move has to come before the fill, because the blanks may land
                // where the right text was.
                const Slot b = stack[top - 1];
                Slot& a = collapse(2);
                char* at = textOf(a);
                const std::size_t kept = trimmedLength(at, a.length);
                const std::size_t blanks = a.length - kept;
                std::memmove(at + kept, text + b.start, b.length);
                std::memset(at + kept + b.length, ' ', blanks);
                a.length += b.length;
                break;
            }
            case Op::AddDays:
            case Op::SubtractDays:
            case Op::AddDaysLeft: {
                // Both operands are copied because the result slot is the left operand's own. For
                // AddDaysLeft the number is on the left and the date on the right; in the other
                // two the date is on the left.
                const Slot left = stack[top - 2];
                const Slot right = stack[top - 1];
                const bool dateLeft = static_cast<Op>(step.op) != Op::AddDaysLeft;
                const double day = dateLeft ? left.number : right.number;
                // Only whole days count, cut toward zero, so adding 1.9 moves the date by one day.
                double days = std::trunc(dateLeft ? right.number : left.number);
                if (static_cast<Op>(step.op) == Op::SubtractDays) days = -days;
                Slot& result = collapse(2);
                // No date stays no date; a day number out of range gives none.
                const double sum = day + days;
                // The upper bound keeps the cast to long within range, and a NaN sum fails the
                // comparisons and gives no date. Day 3 minus 5 days is below 1 and also becomes
                // the empty date.
                const long newDay = day > 0 && sum > 0 && sum < 1e8 ? static_cast<long>(sum) : 0;
                setDate(&result, textOf(result), newDay);
                break;
            }
            case Op::DaysBetween: {
                const double right = stack[top - 1].number;
                Slot& a = collapse(2);
                setNumber(&a, a.number - right);
                break;
            }
            case Op::CompareText: {
                // This view outlives the collapse below, which leaves the text bytes alone. The
                // comparison is finished before setLogical clears the left operand's length.
                const std::string_view right = view(stack[top - 1]);
                Slot& a = collapse(2);
                setLogical(&a, holds(comparison, compareText(comparison, view(a), right)));
                break;
            }
            case Op::CompareNumbers: {
                const Slot right = stack[top - 1];
                Slot& a = collapse(2);
                setLogical(&a, holds(comparison, compareNumbers(a, right)));
                break;
            }
            case Op::CompareLogicals: {
                const bool right = stack[top - 1].logical;
                Slot& a = collapse(2);
                // The 1 only says that the two differ; it does not order true against false.
                setLogical(&a, holds(comparison, a.logical == right ? 0 : 1));
                break;
            }
            case Op::Contains: {
                const std::string_view hay = view(stack[top - 1]);
                Slot& a = collapse(2);
                const std::string_view needle = view(a);
                // find reports an empty text at position 0, so without the first test an empty
                // needle would be contained in everything.
                setLogical(&a, !needle.empty() && hay.find(needle) != std::string_view::npos);
                break;
            }
            case Op::Upper:
            case Op::Lower: {
                // The table is picked once, outside the loop. The conversion is byte for byte, so
                // length and start stay as they are; the index goes through unsigned char because
                // a plain char above 127 may be negative.
                const std::array<unsigned char, 256>& to = static_cast<Op>(step.op) == Op::Upper
                                                               ? caseMap_->toUpper()
                                                               : caseMap_->toLower();
                Slot& a = stack[top - 1];
                char* at = textOf(a);
                for (std::size_t i = 0; i < a.length; ++i)
                    at[i] = static_cast<char>(to[static_cast<unsigned char>(at[i])]);
                break;
            }
            case Op::Proper: {
                // The first letter of each word upper case, the others lower; words are
                // separated by blanks.
                const CaseMap& cases = *caseMap_;
                // Works in place, so the test for a word start reads the previous character after
                // its conversion. Only the space separates words: a letter after a hyphen or an
                // apostrophe becomes lower case.
                Slot& a = stack[top - 1];
                char* at = textOf(a);
                for (std::size_t i = 0; i < a.length; ++i)
                    at[i] = i == 0 || at[i - 1] == ' ' ? cases.upper(at[i]) : cases.lower(at[i]);
                break;
            }
            case Op::IsUpper:
            case Op::IsLower:
            case Op::IsAlpha: {
                // Of the first character; false for an empty text.
                const CaseMap& cases = *caseMap_;
                Slot& a = stack[top - 1];
                bool result = false;
                if (a.length > 0) {
                    const char c = textOf(a)[0];
                    const Op op = static_cast<Op>(step.op);
                    result = op == Op::IsUpper   ? cases.isUpper(c)
                             : op == Op::IsLower ? cases.isLower(c)
                                                 : cases.isLetter(c);
                }
                setLogical(&a, result);
                break;
            }
            case Op::Str: {
                // One to three arguments: value, width and decimals, with 10 and 0 as the
                // defaults. The arguments are numbers and have no text, so the result can be
                // written from the value's start without destroying an operand.
                Slot& value = stack[top - argc];
                const std::size_t width =
                    argc >= 2 ? clampToSize(stack[top - argc + 1].number, kMaxTextWidth) : 10;
                const std::size_t decimals =
                    argc >= 3 ? clampToSize(stack[top - argc + 2].number, kMaxTextWidth) : 0;
                formatFixedInto(value.number, width, decimals, textOf(value));
                value.type = ValueType::Character;
                value.length = static_cast<std::uint32_t>(width);
                collapse(argc);
                break;
            }
            case Op::Dtos:
            case Op::Dtoc: {
                // For DTOS only the type changes, since the eight characters are already in place.
                // The other form is just as long and is written over them.
                Slot& value = stack[top - argc];
                // DTOC(d, 1) is the DTOS text, which a date value carries.
                if (static_cast<Op>(step.op) == Op::Dtoc && argc == 1)
                    writeDtoc(textOf(value), value.number);
                value.type = ValueType::Character;
                value.length = 8;
                collapse(argc);
                break;
            }
            case Op::Ctod: {
                Slot& a = stack[top - 1];
                // The day is worked out before setDate writes over the same bytes. The eight
                // characters may be longer than the source, as for "1/2/98", which does no harm as
                // this is the top value and nothing lies above it.
                setDate(&a, textOf(a), readDtoc(view(a)));
                break;
            }
            case Op::Year:
            case Op::Month:
            case Op::Day:
            case Op::Dow: {
                Slot& a = stack[top - 1];
                double result = 0;
                // The empty date gives 0 for all four operations.
                if (a.number > 0) {
                    const long dayNumber = static_cast<long>(a.number);
                    int year = 0, month = 0, day = 0;
                    ymdFromDay(dayNumber, &year, &month, &day);
                    switch (static_cast<Op>(step.op)) {
                        case Op::Year:
                            result = year;
                            break;
                        case Op::Month:
                            result = month;
                            break;
                        case Op::Day:
                            result = day;
                            break;
                        default:
                            // A day number divisible by 7 is a Monday and gives 2; one with
                            // remainder 6 gives (6 + 1) % 7 + 1 = 1, a Sunday.
                            result = static_cast<double>((dayNumber + 1) % 7 + 1);  // Sunday 1
                            break;
                    }
                }
                setNumber(&a, result);
                break;
            }
            case Op::Left: {
                const double n = stack[top - 1].number;
                Slot& a = collapse(2);
                // The text already starts in the right place, so shortening it is enough. A
                // negative count leaves an empty text and one beyond the length keeps it whole.
                a.length = static_cast<std::uint32_t>(clampToSize(n, a.length));
                break;
            }
            case Op::Right: {
                const double n = stack[top - 1].number;
                Slot& a = collapse(2);
                const std::size_t keep = clampToSize(n, a.length);
                // The kept end is moved to the slot's start, where the text must begin: for
                // "ABCDE" and 2, the bytes at 3 and 4 go to 0 and 1.
                std::memmove(textOf(a), textOf(a) + a.length - keep, keep);
                a.length = static_cast<std::uint32_t>(keep);
                break;
            }
            case Op::Substr: {
                Slot& a = stack[top - argc];
                // Positions count from 1; a start before the first character starts at it.
                const long start =
                    clampToLong(stack[top - argc + 1].number, 1, static_cast<long>(a.length) + 1);
                // The start is at most one past the end, so this subtraction cannot wrap. For
                // "ABCDE" from 2 with count 3, 4 characters remain, cut to 3, giving "BCD"; a
                // start of 9 is held to 6 and leaves nothing.
                std::size_t length = a.length - static_cast<std::size_t>(start - 1);
                if (argc == 3) length = clampToSize(stack[top - 1].number, length);
                std::memmove(textOf(a), textOf(a) + start - 1, length);
                a.length = static_cast<std::uint32_t>(length);
                collapse(argc);
                break;
            }
            case Op::Padl:
            case Op::Padr:
            case Op::Padc: {
                Slot& a = stack[top - argc];
                const std::size_t width = clampToSize(stack[top - argc + 1].number, kMaxTextWidth);
                // The fill character is read before anything moves, because its text lies behind
                // the padded one and the padding may overwrite it. A missing or empty fill text
                // means a blank.
                const char fill =
                    argc == 3 && stack[top - 1].length > 0 ? textOf(stack[top - 1])[0] : ' ';
                char* at = textOf(a);
                if (a.length < width) {
                    // For PADC, "AB" to width 5 has pad 3, with 1 before and 2 after, so an odd
                    // character goes to the right. The text is moved before the fill is written,
                    // or the fill would overwrite it. A text already as wide or wider skips this
                    // and is cut at the right end, in PADL too.
                    const std::size_t pad = width - a.length;
                    std::size_t before = 0;
                    if (static_cast<Op>(step.op) == Op::Padl) before = pad;
                    if (static_cast<Op>(step.op) == Op::Padc) before = pad / 2;
                    std::memmove(at + before, at, a.length);
                    std::memset(at, fill, before);
                    std::memset(at + before + a.length, fill, pad - before);
                }
                a.length = static_cast<std::uint32_t>(width);
                collapse(argc);
                break;
            }
            case Op::Rtrim:
            case Op::Ltrim:
            case Op::Alltrim: {
                Slot& a = stack[top - 1];
                char* at = textOf(a);
                if (static_cast<Op>(step.op) != Op::Ltrim)
                    a.length = static_cast<std::uint32_t>(trimmedLength(at, a.length));
                // For Alltrim the end has been trimmed by now, so a text of blanks alone arrives
                // with length 0 and nothing is moved.
                if (static_cast<Op>(step.op) != Op::Rtrim) {
                    const std::size_t blanks = leadingBlanks(at, a.length);
                    std::memmove(at, at + blanks, a.length - blanks);
                    a.length -= static_cast<std::uint32_t>(blanks);
                }
                break;
            }
            case Op::Val:
                setNumber(&stack[top - 1], readDecimalText(view(stack[top - 1])));
                break;
            case Op::Int:
                stack[top - 1].number = std::trunc(stack[top - 1].number);
                break;
            case Op::Abs:
                stack[top - 1].number = std::fabs(stack[top - 1].number);
                break;
            case Op::Sign: {
                const double n = stack[top - 1].number;
                stack[top - 1].number = n > 0 ? 1 : n < 0 ? -1 : 0;
                break;
            }
            case Op::Round: {
                const double places = stack[top - 1].number;
                Slot& a = collapse(2);
                // The places are limited before the cast, so even a huge or NaN argument becomes a
                // valid int. Negative values are let through to roundDecimal.
                a.number = roundDecimal(a.number, static_cast<int>(clampToLong(places, -99, 99)));
                break;
            }
            case Op::Max:
            case Op::Min: {
                const Slot b = stack[top - 1];
                Slot& a = collapse(2);
                // Texts need the full order here. Under the loose one "ABC" and "AB" could tie,
                // and MIN would then depend on which came first. When the values are equal the
                // left one stays.
                const int order = a.type == ValueType::Character ? compareFully(view(a), view(b))
                                                                 : compareNumbers(a, b);
                const bool takeRight = static_cast<Op>(step.op) == Op::Max ? order < 0 : order > 0;
                if (takeRight) moveDown(a, b);
                break;
            }
            case Op::Space: {
                Slot& a = stack[top - 1];
                const std::size_t width = clampToSize(a.number, kMaxTextWidth);
                std::memset(textOf(a), ' ', width);
                a.type = ValueType::Character;
                a.length = static_cast<std::uint32_t>(width);
                break;
            }
            case Op::Replicate: {
                const double times = stack[top - 1].number;
                Slot& a = collapse(2);
                // The first copy is already in place, so only the others are written: "AB" three
                // times has total 6, with copies at 2 and 4. The last copy is shortened when the
                // total was cut at kMaxTextWidth. An empty text or a count of 0 gives total 0 and
                // the loop does not run.
                const std::size_t piece = a.length;
                const std::size_t count = piece == 0 ? 0 : clampToSize(times, kMaxTextWidth);
                const std::size_t total = std::min(kMaxTextWidth, piece * count);
                char* at = textOf(a);
                for (std::size_t done = piece; done < total; done += piece)
                    std::memcpy(at + done, at, std::min(piece, total - done));
                a.length = static_cast<std::uint32_t>(total);
                break;
            }
            case Op::Chr: {
                Slot& a = stack[top - 1];
                const double code = std::trunc(a.number);
                // Codes wrap round at 256: 321 gives 65 and -1 gives 255. An infinite or NaN code
                // becomes 0, which keeps the cast to a byte defined.
                const double wrapped = std::isfinite(code) ? modulo(code, 256) : 0;
                textOf(a)[0] = static_cast<char>(static_cast<unsigned char>(wrapped));
                a.type = ValueType::Character;
                a.length = 1;
                break;
            }
            case Op::Asc: {
                Slot& a = stack[top - 1];
                // Going through unsigned char gives codes from 0 to 255; as a signed char, byte
                // 0xE9 would be -23 and not 233. An empty text gives 0.
                setNumber(&a, a.length == 0 ? 0 : static_cast<unsigned char>(textOf(a)[0]));
                break;
            }
            case Op::At:
            case Op::Rat: {
                // An occurrence number below 1 becomes 0, which findOccurrence answers with npos,
                // so the result is 0 as for a text not found. Positions found are counted from 1:
                // the second "B" in "ABAB" gives 4.
                const long nth = argc == 3 ? clampToLong(stack[top - 1].number, 0, 1L << 30) : 1;
                const std::string_view hay = view(stack[top - argc + 1]);
                Slot& a = collapse(argc);
                const std::size_t at =
                    findOccurrence(view(a), hay, nth, static_cast<Op>(step.op) == Op::Rat);
                setNumber(&a, at == std::string_view::npos ? 0 : static_cast<double>(at + 1));
                break;
            }
            case Op::Len:
                setNumber(&stack[top - 1], stack[top - 1].length);
                break;
            case Op::Strtran: {
                // Built after the operands, then moved down. Occurrences are counted from the
                // left without overlapping; those from the start-th on, `count` of them
                // (all when not given), are replaced.
                const Slot& source = stack[top - argc];
                const std::string_view search = view(stack[top - argc + 1]);
                // The literal "" gives the missing replacement a valid pointer; a default view has
                // a null one, which memcpy must not be given even for 0 bytes.
                const std::string_view replacement =
                    argc >= 3 ? view(stack[top - argc + 2]) : std::string_view("");
                const long first =
                    argc >= 4 ? clampToLong(stack[top - argc + 3].number, 1, 1L << 30) : 1;
                const long count =
                    argc >= 5 ? clampToLong(stack[top - 1].number, 0, 1L << 30) : 1L << 30;
                const std::string_view from = view(source);
                char* out = spare();
                std::size_t length = 0;
                auto append = [&](std::string_view part) {
                    // Once the result is kMaxTextWidth long, n is 0 and further parts are dropped,
                    // while the loop still runs to its end.
                    const std::size_t n = std::min(part.size(), kMaxTextWidth - length);
                    std::memcpy(out + length, part.data(), n);
                    length += n;
                };
                std::size_t at = 0;
                long seen = 0;
                while (!search.empty() && at < from.size()) {
                    const std::size_t hit = from.find(search, at);
                    if (hit == std::string_view::npos) break;
                    ++seen;
                    append(from.substr(at, hit - at));
                    const bool replace = seen >= first && seen - first < count;
                    append(replace ? replacement : search);
                    at = hit + search.size();
                }
                // Adds what follows the last hit. With an empty search text or no hit at all, at
                // is still 0 and this copies the whole source.
                append(from.substr(std::min(at, from.size())));
                Slot& a = collapse(argc);
                // From here on the views of the operands must not be used, as the result is laid
                // over their text.
                std::memmove(textOf(a), out, length);
                a.length = static_cast<std::uint32_t>(length);
                break;
            }
            case Op::Stuff: {
                // STUFF(text, start, count, replacement): count characters from start replaced.
                const Slot& source = stack[top - 4];
                const std::string_view from = view(source);
                // Trace for "ABCDE", start 2, count 3 and "xy": head is 1, removed 3, tail 1, and
                // the result "AxyE" has length 4. The start is at most one past the end, where the
                // replacement is simply appended, and the count is held to what remains, so tail
                // cannot wrap.
                const long start =
                    clampToLong(stack[top - 3].number, 1, static_cast<long>(from.size()) + 1);
                const std::size_t removed = clampToSize(
                    stack[top - 2].number, from.size() - static_cast<std::size_t>(start - 1));
                const std::string_view replacement = view(stack[top - 1]);
                // Built behind the operands because both the source and the replacement are read
                // until the last copy. There is no cut to a width here: the result is never longer
                // than the two texts together.
                char* out = spare();
                const std::size_t head = static_cast<std::size_t>(start - 1);
                std::memcpy(out, from.data(), head);
                std::memcpy(out + head, replacement.data(), replacement.size());
                const std::size_t tail = from.size() - head - removed;
                std::memcpy(out + head + replacement.size(), from.data() + head + removed, tail);
                const std::size_t length = head + replacement.size() + tail;
                Slot& a = collapse(4);
                std::memmove(textOf(a), out, length);
                a.length = static_cast<std::uint32_t>(length);
                break;
            }
            case Op::Iif: {
                // Both branches have already been computed; this only picks one. The choice is
                // copied since the result takes over the condition's slot. A condition has no
                // text, so the first branch is already in place, and the second is moved down over
                // it.
                const bool condition = stack[top - 3].logical;
                const Slot chosen = condition ? stack[top - 2] : stack[top - 1];
                Slot& result = collapse(3);
                moveDown(result, chosen);
                break;
            }
            case Op::Empty: {
                Slot& a = stack[top - 1];
                // Begins with the answer for a logical, where false counts as empty, and replaces
                // it for the other three types.
                bool empty = !a.logical;
                if (a.type == ValueType::Character) empty = isBlankText(view(a));
                if (a.type == ValueType::Numeric) empty = a.number == 0;
                if (a.type == ValueType::Date) empty = a.number == 0 && a.millis == 0;
                setLogical(&a, empty);
                break;
            }
            case Op::TransformUpper: {
                const CaseMap& cases = *caseMap_;
                // The second operand is dropped unread: which operation to run was settled when
                // the program was compiled.
                Slot& a = collapse(2);
                char* at = textOf(a);
                for (std::size_t i = 0; i < a.length; ++i) at[i] = cases.upper(at[i]);
                break;
            }
            case Op::TransformNumber: {
                Slot& a = collapse(2);
                // Width and decimals come from the instruction, not from the second operand. With
                // width 7 and 2 decimals, an overflowing value comes back as seven stars, and the
                // point goes to position 7 - 2 - 1 = 4, giving "****.**".
                const std::size_t width = step.index;
                const std::size_t decimals = step.operand;
                char* at = textOf(a);
                formatFixedInto(a.number, width, decimals, at);
                // A value that does not fit shows stars around the picture's point.
                if (decimals > 0 && at[0] == '*') at[width - decimals - 1] = '.';
                a.type = ValueType::Character;
                a.length = static_cast<std::uint32_t>(width);
                break;
            }
            case Op::Bintoc: {
                // The value big-endian in `size` bytes, its sign bit flipped so that the bytes
                // sort as the numbers do. The compiler admits only values that fit.
                Slot& a = collapse(step.index);
                const std::size_t size = step.operand;
                const double limit = std::ldexp(1.0, static_cast<int>(8 * size - 1));
                double value = std::trunc(a.number);
                // Written as a negated test so that NaN, too, becomes the lowest value before the
                // cast to an integer.
                if (!(value >= -limit)) value = -limit;
                if (value > limit - 1) value = limit - 1;
                const std::uint64_t bits =
                    static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) ^
                    (std::uint64_t{1} << (8 * size - 1));
                char* at = textOf(a);
                for (std::size_t i = 0; i < size; ++i)
                    at[i] = static_cast<char>((bits >> (8 * (size - 1 - i))) & 0xFF);
                a.type = ValueType::Character;
                a.length = static_cast<std::uint32_t>(size);
                break;
            }
            case Op::Ttoc: {
                // The result is written over the value's own eight characters, which works because
                // writeTtoc reads only the number and millis of the slot.
                Slot& a = collapse(step.index);
                writeTtoc(textOf(a), a, step.operand == 1);
                a.type = ValueType::Character;
                a.length = step.operand == 1 ? 14 : 20;
                break;
            }
            case Op::Ttod: {
                Slot& a = stack[top - 1];
                // The day number and its eight characters already form the date; with millis at 0
                // it compares equal to a plain date of that day.
                a.millis = 0;
                break;
            }
            case Op::IsNull: {
                Slot& a = stack[top - 1];
                // The answer comes from the record's flag bits, with index as the bit number. The
                // operand's value plays no part and is merely replaced.
                setLogical(&a, isNull(step.index));
                break;
            }
            case Op::Nvl: {
                // The replacement has been computed whether it is needed or not. When the flag is
                // not set, collapsing is enough to drop it and the first operand stays as it is.
                const Slot replacement = stack[top - 1];
                Slot& a = collapse(2);
                if (isNull(step.index)) moveDown(a, replacement);
                break;
            }
        }
    }
    const Slot& result = stack[0];
    // A logical is passed with number 0 because setLogical leaves the slot's number alone, so
    // after a comparison it would still hold the left operand.
    sink(result.type, view(result), result.type == ValueType::Logical ? 0.0 : result.number,
         result.logical);
}

// The text is copied into the Value inside the sink, while the buffer still exists. It is filled
// for characters and dates, a date carrying its DTOS form, and stays empty for numbers and
// logicals.
Value Expression::evaluate(std::span<const char> record, std::uint32_t recordNumber) const {
    Value value;
    run(record, recordNumber,
        [&](ValueType type, std::string_view text, double number, bool logical) {
            value.type = type;
            value.number = number;
            value.logical = logical;
            if (type == ValueType::Character || type == ValueType::Date) value.text.assign(text);
        });
    return value;
}

// A result that is not logical counts as false; a non-zero number or a filled text is not
// converted.
bool Expression::isTrue(std::span<const char> record, std::uint32_t recordNumber) const {
    bool result = false;
    run(record, recordNumber, [&](ValueType type, std::string_view, double, bool logical) {
        result = type == ValueType::Logical && logical;
    });
    return result;
}

// Encodes straight from the run's buffer into out without building a Value. Providing out with the
// right size for the key is up to the caller; it is passed on unchecked, together with integerKey.
void Expression::writeKey(std::span<const char> record, std::uint32_t recordNumber, bool integerKey,
                          std::span<char> out) const {
    run(record, recordNumber,
        [&](ValueType type, std::string_view text, double number, bool logical) {
            writeKeyBytes(type, text, number, logical, integerKey, out);
        });
}

}  // namespace store::expr
