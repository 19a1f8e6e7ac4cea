// Key and FOR expressions of index tags, compiled once against a table's fields and evaluated
// on raw record bytes.
//
// The language is the xBase expression language as FoxPro evaluates it with its default
// settings (dates MM/DD/YY, EXACT off). Operators, tightest first, each level left to right:
// calls, literals, fields and parentheses; unary + and -; ** and ^; * / %; binary + and -;
// comparisons (= == <> # != < <= > >= $); ! / NOT / .NOT.; .AND.; .OR. (bare AND/OR too). '+'
// adds numbers, joins texts and adds days to a date; '-' subtracts numbers, days and dates,
// and joins texts with the left's trailing blanks moved to the end. Functions: DTOC CTOD DTOS
// YEAR MONTH DAY DOW STR VAL INT ABS ROUND MOD MAX MIN SIGN LEFT RIGHT SUBSTR PADL PADR PADC
// TRIM RTRIM LTRIM ALLTRIM UPPER LOWER PROPER ISUPPER ISLOWER ISALPHA SPACE REPLICATE CHR ASC
// AT RAT LEN STRTRAN STUFF IIF EMPTY DELETED RECNO TRANSFORM BINTOC TTOC TTOD NVL ISNULL. Names
// match without regard to letter case. Letter case in texts (UPPER LOWER PROPER ISUPPER ISLOWER
// ISALPHA, TRANSFORM "@!") follows the table's code page mark (case_map.h).
//
// Contract: compile() refuses, with a one-line reason, anything it cannot evaluate exactly as
// FoxPro does (unknown names, wrong argument counts, type mismatches, memo/general fields, a
// field that can be NULL outside NVL()/ISNULL(), pictures and forms it does not know, nesting
// deeper than 64). A compiled expression evaluates any byte span without reading outside it,
// never throws, never loops and has bounded stack use; bytes a short span lacks read as a
// blank field. Evaluation runs on a fixed buffer sized by the compiler: writeKey() and isTrue()
// allocate nothing unless the expression's texts can outgrow that buffer (kLocalTextBytes).
// On a table whose code page mark has no case table here, letters beyond ASCII keep their case;
// such an expression reports caseMappingUnknown(), since FoxPro's keys may differ from ours.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/expr/case_map.h"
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
// STR, SPACE, REPLICATE, STRTRAN); no real key or filter comes near it.
constexpr std::size_t kMaxTextWidth = 4096;
// Texts of one evaluation live in a buffer of this size on the machine stack; an expression
// whose texts can need more evaluates on the heap.
constexpr std::size_t kLocalTextBytes = 16384;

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
    std::uint8_t decimals = 0;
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
    // False when a character result's width changes from record to record: a record whose
    // fields are full gives another width than a blank one. Such a key cannot be kept exact.
    bool fixedWidth() const { return fixedWidth_; }
    // Key length a tag of this expression takes: the width for text, 4 for a bare integer
    // field, 8 for other numbers and dates, 1 for a logical.
    std::size_t keyLength() const;

    // record: the record's bytes, deletion flag at byte 0; recordNumber is what RECNO() gives.
    Value evaluate(std::span<const char> record, std::uint32_t recordNumber = 0) const;
    // FOR conditions: true when the result is a logical true.
    bool isTrue(std::span<const char> record, std::uint32_t recordNumber = 0) const;
    // The key bytes of the result (key_encoding.h) written to all of out, whose size is the
    // tag's key length: padded or cut to it when it is not keyLength().
    void writeKey(std::span<const char> record, std::uint32_t recordNumber, bool integerKey,
                  std::span<char> out) const;

    // The expression is one Visual FoxPro integer field alone, whose keys are 4 bytes.
    bool isBareIntegerField() const { return bareIntegerField_; }
    bool usesDeleted() const { return usesDeleted_; }
    bool usesRecordNumber() const { return usesRecordNumber_; }
    // The expression maps or tests letter case, on a table whose code page mark has no case
    // table here (the ASCII letters only are mapped).
    bool caseMappingUnknown() const { return caseMappingUnknown_; }

  private:
    Expression() = default;
    template <typename Sink>
    void run(std::span<const char> record, std::uint32_t recordNumber, Sink&& sink) const;

    std::vector<detail::Instruction> program_;
    std::vector<Value> constants_;
    std::vector<detail::FieldRef> fields_;
    std::size_t maxStack_ = 0;
    std::size_t textBytes_ = 0;  // the most text one evaluation holds at once
    ValueType resultType_ = ValueType::Logical;
    std::size_t width_ = 0;
    bool fixedWidth_ = true;
    bool bareIntegerField_ = false;
    bool usesDeleted_ = false;
    bool usesRecordNumber_ = false;
    bool caseMappingUnknown_ = false;
    const CaseMap* caseMap_ = &CaseMap::ascii();  // the table's, for the whole program
    std::uint32_t nullFlagsOffset_ = 0;           // the _NullFlags field, when NVL/ISNULL read it
    std::uint32_t nullFlagsLength_ = 0;

    friend class Compiler;
};

}  // namespace store::expr
