// Running a compiled program on record bytes. The value stack is sized by the compiler, and
// its slots are reused within one evaluation so text operations mostly work in place.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "store/date4.h"
#include "store/expr/expression.h"
#include "store/expr/number_text.h"
#include "store/expr/program.h"
#include "store/expr/stored_value.h"

namespace store::expr {

using detail::Comparison;
using detail::FieldRef;
using detail::Op;

namespace {

// Whole part of a numeric argument, held to [low, high]; NaN gives low.
long clampToLong(double value, long low, long high) {
    if (!(value > static_cast<double>(low))) return low;
    if (value >= static_cast<double>(high)) return high;
    return static_cast<long>(value);
}

std::size_t clampToSize(double value, std::size_t high) {
    return static_cast<std::size_t>(clampToLong(value, 0, static_cast<long>(high)));
}

// The field's bytes; when the record is too short, what it lacks reads as a blank field.
std::string_view fieldBytes(std::span<const char> record, const FieldRef& field,
                            std::string* scratch) {
    const std::size_t offset = field.offset;
    if (offset + field.length <= record.size()) {
        return std::string_view(record.data() + offset, field.length);
    }
    const bool binary =
        field.type == 'I' || field.type == 'B' || field.type == 'Y' || field.type == 'T';
    scratch->assign(field.length, binary ? '\0' : ' ');
    if (offset < record.size())
        scratch->replace(0, record.size() - offset, record.data() + offset, record.size() - offset);
    return *scratch;
}

template <typename T>
T readLittleEndian(std::string_view bytes) {
    std::uint64_t bits = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
        bits = (bits << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return static_cast<T>(bits);
}

void setNumber(Value* value, double number) {
    value->type = ValueType::Numeric;
    value->number = number;
    value->text.clear();
}

void setLogical(Value* value, bool logical) {
    value->type = ValueType::Logical;
    value->logical = logical;
    value->number = 0;
    value->text.clear();
}

void setDate(Value* value, long day) {
    value->type = ValueType::Date;
    value->number = day > 0 ? static_cast<double>(day) : 0;
    value->text.assign(8, ' ');
    date4assign(value->text.data(), day);
}

void loadField(std::span<const char> record, const FieldRef& field, Value* value,
               std::string* scratch) {
    const std::string_view bytes = fieldBytes(record, field, scratch);
    value->number = 0;
    value->logical = false;
    switch (field.type) {
        case 'C':
            value->type = ValueType::Character;
            value->text.assign(bytes);
            return;
        case 'N':
        case 'F':
            setNumber(value, storedNumber(bytes));
            return;
        case 'D':
            setDate(value, storedDateDay(bytes));  // no valid date: the empty date
            return;
        case 'L': {
            const char c = bytes.empty() ? ' ' : bytes[0];
            setLogical(value, c == 'T' || c == 't' || c == 'Y' || c == 'y');
            return;
        }
        case 'I':
            setNumber(value, readLittleEndian<std::int32_t>(bytes));
            return;
        case 'B':
            setNumber(value, std::bit_cast<double>(readLittleEndian<std::uint64_t>(bytes)));
            return;
        case 'Y':
            setNumber(value, static_cast<double>(readLittleEndian<std::int64_t>(bytes)) / 10000.0);
            return;
        case 'T':
            // The day part only; the milliseconds after it do not take part.
            setDate(value, dayInCalendarRange(readLittleEndian<std::int32_t>(bytes)));
            return;
        default:
            setLogical(value, false);  // the compiler admits no other type
    }
}

// Text order as xBase compares with exact matching off: over the right operand's length, so
// "ABC" = "AB" holds while "AB" = "ABC" does not.
int compareLoosely(std::string_view left, std::string_view right) {
    const std::size_t common = std::min(left.size(), right.size());
    const int order = common == 0 ? 0 : std::memcmp(left.data(), right.data(), common);
    if (order != 0) return order < 0 ? -1 : 1;
    return left.size() < right.size() ? -1 : 0;
}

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
    if (comparison != Comparison::ExactlyEqual) return compareLoosely(left, right);
    return left == right ? 0 : 1;
}

int compareNumbers(double left, double right) {
    return left < right ? -1 : left > right ? 1 : 0;
}

// Case mapping of ASCII letters only: bytes of 0x80 and above are left as they are, which is
// right for the machine collation of tags written by this engine but not a code-page mapping.
void mapCase(std::string* text, bool toUpper) {
    for (char& c : *text) {
        if (toUpper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!toUpper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

void trimRight(std::string* text) {
    const std::size_t end = text->find_last_not_of(' ');
    text->resize(end == std::string::npos ? 0 : end + 1);
}

void trimLeft(std::string* text) {
    const std::size_t start = text->find_first_not_of(' ');
    text->erase(0, start == std::string::npos ? text->size() : start);
}

bool isEmpty(const Value& value) {
    switch (value.type) {
        case ValueType::Character:
            return value.text.find_first_not_of(' ') == std::string::npos;
        case ValueType::Numeric:
        case ValueType::Date:
            return value.number == 0;
        case ValueType::Logical:
            break;
    }
    return !value.logical;
}

}  // namespace

Value Expression::evaluate(std::span<const char> record) const {
    if (program_.empty() || maxStack_ == 0) return Value{};
    // Real keys and filters need a handful of slots; only odd texts need the heap.
    std::array<Value, 8> local;
    std::vector<Value> heap;
    Value* stack = local.data();
    if (maxStack_ > local.size()) {
        heap.resize(maxStack_);
        stack = heap.data();
    }
    std::size_t top = 0;  // values on the stack
    std::string scratch;
    for (const detail::Instruction& step : program_) {
        const auto comparison = static_cast<Comparison>(step.operand);
        switch (static_cast<Op>(step.op)) {
            case Op::PushField:
                loadField(record, fields_[step.index], &stack[top++], &scratch);
                break;
            case Op::PushConstant:
                stack[top++] = constants_[step.index];
                break;
            case Op::Negate:
                stack[top - 1].number = -stack[top - 1].number;
                break;
            case Op::Not:
                stack[top - 1].logical = !stack[top - 1].logical;
                break;
            case Op::Add:
                --top;
                stack[top - 1].number += stack[top].number;
                break;
            case Op::Subtract:
                --top;
                stack[top - 1].number -= stack[top].number;
                break;
            case Op::Concatenate:
                --top;
                stack[top - 1].text += stack[top].text;
                break;
            case Op::CompareText: {
                --top;
                const int order = compareText(comparison, stack[top - 1].text, stack[top].text);
                setLogical(&stack[top - 1], holds(comparison, order));
                break;
            }
            case Op::CompareNumbers: {
                --top;
                const int order = compareNumbers(stack[top - 1].number, stack[top].number);
                setLogical(&stack[top - 1], holds(comparison, order));
                break;
            }
            case Op::CompareLogicals: {
                --top;
                const int order = stack[top - 1].logical == stack[top].logical ? 0 : 1;
                setLogical(&stack[top - 1], holds(comparison, order));
                break;
            }
            case Op::And:
                --top;
                stack[top - 1].logical = stack[top - 1].logical && stack[top].logical;
                break;
            case Op::Or:
                --top;
                stack[top - 1].logical = stack[top - 1].logical || stack[top].logical;
                break;
            case Op::Upper:
                mapCase(&stack[top - 1].text, true);
                break;
            case Op::Lower:
                mapCase(&stack[top - 1].text, false);
                break;
            case Op::Str: {
                const std::size_t count = step.operand;
                Value& value = stack[top - count];
                const std::size_t width =
                    count >= 2 ? clampToSize(stack[top - count + 1].number, kMaxTextWidth) : 10;
                const std::size_t decimals =
                    count >= 3 ? clampToSize(stack[top - count + 2].number, kMaxTextWidth) : 0;
                value.text = formatFixed(value.number, width, decimals);
                value.type = ValueType::Character;
                value.number = 0;
                top -= count - 1;
                break;
            }
            case Op::Dtos:
                stack[top - 1].type = ValueType::Character;
                stack[top - 1].number = 0;
                break;
            case Op::Left: {
                --top;
                std::string& text = stack[top - 1].text;
                text.resize(clampToSize(stack[top].number, text.size()));
                break;
            }
            case Op::Right: {
                --top;
                std::string& text = stack[top - 1].text;
                text.erase(0, text.size() - clampToSize(stack[top].number, text.size()));
                break;
            }
            case Op::Substr: {
                const std::size_t count = step.operand;
                std::string& text = stack[top - count].text;
                // Positions count from 1; a start before the first character starts at it.
                const long start = clampToLong(stack[top - count + 1].number, 1,
                                               static_cast<long>(text.size()) + 1);
                text.erase(0, static_cast<std::size_t>(start - 1));
                if (count == 3) text.resize(clampToSize(stack[top - 1].number, text.size()));
                top -= count - 1;
                break;
            }
            case Op::Padr: {
                --top;
                stack[top - 1].text.resize(clampToSize(stack[top].number, kMaxTextWidth), ' ');
                break;
            }
            case Op::Rtrim:
                trimRight(&stack[top - 1].text);
                break;
            case Op::Ltrim:
                trimLeft(&stack[top - 1].text);
                break;
            case Op::Alltrim:
                trimRight(&stack[top - 1].text);
                trimLeft(&stack[top - 1].text);
                break;
            case Op::Val:
                setNumber(&stack[top - 1], readDecimalText(stack[top - 1].text));
                break;
            case Op::Iif: {
                top -= 2;
                const bool condition = stack[top - 1].logical;
                std::swap(stack[top - 1], stack[condition ? top : top + 1]);
                break;
            }
            case Op::Empty:
                setLogical(&stack[top - 1], isEmpty(stack[top - 1]));
                break;
            case Op::Deleted:
                setLogical(&stack[top++], !record.empty() && record[0] != ' ');
                break;
        }
    }
    return std::move(stack[0]);
}

bool Expression::isTrue(std::span<const char> record) const {
    const Value value = evaluate(record);
    return value.type == ValueType::Logical && value.logical;
}

}  // namespace store::expr
