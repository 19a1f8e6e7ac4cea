// Key and FOR expressions of index tags, compiled once against a table's fields and evaluated
// on raw record bytes.
//
// The language is the xBase subset that real tags use: field names, literals ('..', "..",
// [..], numbers, .T./.F.), '+' (text concatenation or numeric sum), '-' and unary minus on
// numbers, comparisons (= == <> # != < <= > >=) on text, numbers and dates, ! / NOT / .NOT.,
// .AND./.OR. (bare AND/OR too), and the functions UPPER LOWER STR DTOS LEFT RIGHT SUBSTR PADR
// TRIM RTRIM LTRIM ALLTRIM VAL IIF EMPTY DELETED. Names match without regard to letter case.
//
// Contract: compile() refuses, with a one-line reason, anything it cannot evaluate (unknown
// names, type mismatches, memo/general/null-flag fields, nesting deeper than 64). A compiled
// expression evaluates any byte span without reading outside it, never throws, never loops and
// has bounded stack use; bytes a short span lacks read as a blank field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/schema.h"

namespace store::expr {

enum class ValueType : std::uint8_t { Character, Numeric, Date, Logical };

// Character: text. Numeric: number. Date: number is the Julian day number (0 for no date or a
// text that is no date) and text the 8 characters DTOS gives. Logical: logical.
struct Value {
    ValueType type = ValueType::Logical;
    std::string text;
    double number = 0;
    bool logical = false;
};

// Character results are cut to this many bytes wherever a width comes from the data (PADR,
// STR); no real key or filter comes near it.
constexpr std::size_t kMaxTextWidth = 4096;

namespace detail {
// One step of the postfix program; operand is a field, constant, argument count or comparison.
struct Instruction {
    std::uint8_t op = 0;
    std::uint8_t operand = 0;
    std::uint32_t index = 0;
};
// What evaluation needs of a field, copied so the expression outlives the schema.
struct FieldRef {
    char type = 'C';
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};
}  // namespace detail

class Expression {
  public:
    // nullopt and a one-line *error (when error is given) for anything that cannot be evaluated.
    static std::optional<Expression> compile(std::string_view source, const TableSchema& schema,
                                             std::string* error);

    ValueType resultType() const { return resultType_; }
    // Width of a character result, taken from the result on a blank record as key lengths are;
    // 0 for other types (a TRIM of a blank field gives 0 too, which the caller refuses as a key).
    std::size_t width() const { return width_; }
    // Key length a tag of this expression takes: the width for text, 4 for a bare integer
    // field, 8 for other numbers and dates, 1 for a logical.
    std::size_t keyLength() const;

    // record: the record's bytes, deletion flag at byte 0.
    Value evaluate(std::span<const char> record) const;
    // FOR conditions: true when the result is a logical true.
    bool isTrue(std::span<const char> record) const;

    // The expression is one Visual FoxPro integer field alone, whose keys are 4 bytes.
    bool isBareIntegerField() const { return bareIntegerField_; }
    bool usesDeleted() const { return usesDeleted_; }

  private:
    Expression() = default;

    std::vector<detail::Instruction> program_;
    std::vector<Value> constants_;
    std::vector<detail::FieldRef> fields_;
    std::size_t maxStack_ = 0;
    ValueType resultType_ = ValueType::Logical;
    std::size_t width_ = 0;
    bool bareIntegerField_ = false;
    bool usesDeleted_ = false;

    friend class Compiler;
};

}  // namespace store::expr
