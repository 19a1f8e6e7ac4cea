// The postfix program a compiled expression runs: shared by the compiler and the evaluator,
// not part of the public interface. Every operation pops its operands from the value stack and
// pushes one result; the compiler has checked the operand types, so the evaluator does not.
#pragma once

#include <cstdint>

#include "store/expr/expression.h"

namespace store::expr::detail {

enum class Op : std::uint8_t {
    PushField,        // index: field
    PushConstant,     // index: constant
    Negate,           // N -> N
    Not,              // L -> L
    Add,              // N N -> N
    Subtract,         // N N -> N
    Concatenate,      // C C -> C
    CompareText,      // C C -> L, operand: Comparison
    CompareNumbers,   // N N or D D -> L, operand: Comparison
    CompareLogicals,  // L L -> L, operand: Comparison (equality kinds only)
    And,              // L L -> L
    Or,               // L L -> L
    Upper,            // C -> C
    Lower,            // C -> C
    Str,              // N [N [N]] -> C, operand: argument count
    Dtos,             // D -> C
    Left,             // C N -> C
    Right,            // C N -> C
    Substr,           // C N [N] -> C, operand: argument count
    Padr,             // C N -> C
    Rtrim,            // C -> C
    Ltrim,            // C -> C
    Alltrim,          // C -> C
    Val,              // C -> N
    Iif,              // L x x -> x
    Empty,            // x -> L
    Deleted,          // -> L
};

enum class Comparison : std::uint8_t {
    Equal,         // '=': text compared over the length of the right operand
    ExactlyEqual,  // '=='
    NotEqual,      // '<>', '#', '!=': the negation of '='
    Less,
    LessOrEqual,
    Greater,
    GreaterOrEqual,
};

inline Instruction instruction(Op op, std::uint32_t index = 0, std::uint8_t operand = 0) {
    return Instruction{static_cast<std::uint8_t>(op), operand, index};
}

}  // namespace store::expr::detail
