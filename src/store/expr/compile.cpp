// Compiling expression text: a lexer, then a recursive-descent parser that checks types and
// emits the postfix program as it goes. Precedence, loosest first: .OR.; .AND.; ! / .NOT.;
// comparisons; binary + and -; unary + and -; literals, fields, calls and parentheses.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "store/expr/expression.h"
#include "store/expr/number_text.h"
#include "store/expr/program.h"

namespace store::expr {

using detail::Comparison;
using detail::instruction;
using detail::Op;

namespace {

constexpr int kMaxNesting = 64;

enum class TokenKind {
    End,
    Identifier,
    Number,
    String,
    Logical,
    LeftParen,
    RightParen,
    Comma,
    Plus,
    Minus,
    Bang,
    DotNot,
    DotAnd,
    DotOr,
    Equal,
    EqualEqual,
    NotEqual,
    Less,
    LessEqual,
    Greater,
    GreaterEqual,
};

struct Token {
    TokenKind kind = TokenKind::End;
    std::string_view text;  // identifier, string contents, or the token as written
    std::size_t position = 0;
    double number = 0;
    bool logical = false;
};

bool isLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isNameChar(char c) {
    return isLetter(c) || isDigit(c);
}

std::string upperAscii(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
}

bool equalsIgnoringCase(std::string_view text, std::string_view upper) {
    return text.size() == upper.size() && upperAscii(text) == upper;
}

const char* typeName(ValueType type) {
    switch (type) {
        case ValueType::Character:
            return "Character";
        case ValueType::Numeric:
            return "Numeric";
        case ValueType::Date:
            return "Date";
        case ValueType::Logical:
            break;
    }
    return "Logical";
}

// Splits the whole text into tokens; false and *error on the first character that starts none.
bool tokenize(std::string_view source, std::vector<Token>* tokens, std::string* error) {
    std::size_t i = 0;
    auto fail = [&](const std::string& why) {
        *error = why + " at position " + std::to_string(i + 1);
        return false;
    };
    while (true) {
        while (i < source.size() &&
               (source[i] == ' ' || source[i] == '\t' || source[i] == '\r' || source[i] == '\n')) {
            ++i;
        }
        Token token;
        token.position = i + 1;
        if (i == source.size()) {
            tokens->push_back(token);
            return true;
        }
        const char c = source[i];
        const char next = i + 1 < source.size() ? source[i + 1] : '\0';
        const std::size_t start = i;
        auto simple = [&](TokenKind kind, std::size_t length) {
            token.kind = kind;
            token.text = source.substr(start, length);
            i += length;
        };
        if (isLetter(c)) {
            while (i < source.size() && isNameChar(source[i])) ++i;
            token.kind = TokenKind::Identifier;
            token.text = source.substr(start, i - start);
        } else if (isDigit(c) || (c == '.' && isDigit(next))) {
            while (i < source.size() && isDigit(source[i])) ++i;
            // "1.AND." is the number 1 followed by .AND.: the point belongs to the number only
            // when a digit follows it.
            if (i + 1 < source.size() && source[i] == '.' && isDigit(source[i + 1])) {
                ++i;
                while (i < source.size() && isDigit(source[i])) ++i;
            }
            token.kind = TokenKind::Number;
            token.text = source.substr(start, i - start);
            token.number = readDecimalText(token.text);
        } else if (c == '.') {
            std::size_t end = i + 1;
            while (end < source.size() && isLetter(source[end])) ++end;
            if (end == source.size() || source[end] != '.') return fail("unexpected '.'");
            const std::string word = upperAscii(source.substr(i + 1, end - i - 1));
            if (word == "T" || word == "Y" || word == "F" || word == "N") {
                token.kind = TokenKind::Logical;
                token.logical = word == "T" || word == "Y";
            } else if (word == "AND") {
                token.kind = TokenKind::DotAnd;
            } else if (word == "OR") {
                token.kind = TokenKind::DotOr;
            } else if (word == "NOT") {
                token.kind = TokenKind::DotNot;
            } else {
                return fail("unknown operator ." + word + ".");
            }
            token.text = source.substr(start, end + 1 - start);
            i = end + 1;
        } else if (c == '\'' || c == '"' || c == '[') {
            const char close = c == '[' ? ']' : c;
            const std::size_t end = source.find(close, i + 1);
            if (end == std::string_view::npos) return fail("unterminated string");
            token.kind = TokenKind::String;
            token.text = source.substr(i + 1, end - i - 1);
            i = end + 1;
        } else if (c == '(') {
            simple(TokenKind::LeftParen, 1);
        } else if (c == ')') {
            simple(TokenKind::RightParen, 1);
        } else if (c == ',') {
            simple(TokenKind::Comma, 1);
        } else if (c == '+') {
            simple(TokenKind::Plus, 1);
        } else if (c == '-') {
            simple(TokenKind::Minus, 1);
        } else if (c == '!') {
            if (next == '=') {
                simple(TokenKind::NotEqual, 2);
            } else {
                simple(TokenKind::Bang, 1);
            }
        } else if (c == '#') {
            simple(TokenKind::NotEqual, 1);
        } else if (c == '=') {
            if (next == '=') {
                simple(TokenKind::EqualEqual, 2);
            } else {
                simple(TokenKind::Equal, 1);
            }
        } else if (c == '<') {
            if (next == '=') {
                simple(TokenKind::LessEqual, 2);
            } else if (next == '>') {
                simple(TokenKind::NotEqual, 2);
            } else {
                simple(TokenKind::Less, 1);
            }
        } else if (c == '>') {
            if (next == '=') {
                simple(TokenKind::GreaterEqual, 2);
            } else {
                simple(TokenKind::Greater, 1);
            }
        } else {
            const auto byte = static_cast<unsigned char>(c);
            if (std::isprint(byte)) return fail(std::string("unexpected '") + c + "'");
            return fail("unexpected byte " + std::to_string(byte));
        }
        tokens->push_back(token);
    }
}

struct FunctionInfo {
    const char* name;
    Op op;
    int minArgs;
    int maxArgs;
};

constexpr std::array kFunctions = {
    FunctionInfo{"UPPER", Op::Upper, 1, 1},   FunctionInfo{"LOWER", Op::Lower, 1, 1},
    FunctionInfo{"STR", Op::Str, 1, 3},       FunctionInfo{"DTOS", Op::Dtos, 1, 1},
    FunctionInfo{"LEFT", Op::Left, 2, 2},     FunctionInfo{"RIGHT", Op::Right, 2, 2},
    FunctionInfo{"SUBSTR", Op::Substr, 2, 3}, FunctionInfo{"PADR", Op::Padr, 2, 2},
    FunctionInfo{"TRIM", Op::Rtrim, 1, 1},    FunctionInfo{"RTRIM", Op::Rtrim, 1, 1},
    FunctionInfo{"LTRIM", Op::Ltrim, 1, 1},   FunctionInfo{"ALLTRIM", Op::Alltrim, 1, 1},
    FunctionInfo{"VAL", Op::Val, 1, 1},       FunctionInfo{"IIF", Op::Iif, 3, 3},
    FunctionInfo{"EMPTY", Op::Empty, 1, 1},   FunctionInfo{"DELETED", Op::Deleted, 0, 0},
};

const FunctionInfo* findFunction(std::string_view name) {
    const std::string upper = upperAscii(name);
    for (const FunctionInfo& info : kFunctions) {
        if (upper == info.name) return &info;
    }
    return nullptr;
}

// The type a function returns for these argument types, or nullopt and *error.
std::optional<ValueType> functionResult(const FunctionInfo& info,
                                        const std::vector<ValueType>& args, std::string* error) {
    const int count = static_cast<int>(args.size());
    if (count < info.minArgs || count > info.maxArgs) {
        *error = std::string(info.name) + "() takes " + std::to_string(info.minArgs) +
                 (info.maxArgs != info.minArgs ? " to " + std::to_string(info.maxArgs) : "") +
                 " argument" + (info.maxArgs == 1 ? "" : "s") + ", not " + std::to_string(count);
        return std::nullopt;
    }
    // Argument `index`, when the call has it, must be of `type`.
    auto expect = [&](int index, ValueType type) {
        if (index >= count || args[index] == type) return true;
        *error = "argument " + std::to_string(index + 1) + " of " + info.name + "() must be " +
                 typeName(type) + ", not " + typeName(args[index]);
        return false;
    };
    using enum ValueType;
    switch (info.op) {
        case Op::Upper:
        case Op::Lower:
        case Op::Rtrim:
        case Op::Ltrim:
        case Op::Alltrim:
            if (!expect(0, Character)) return std::nullopt;
            return Character;
        case Op::Str:
            if (!expect(0, Numeric) || !expect(1, Numeric) || !expect(2, Numeric)) {
                return std::nullopt;
            }
            return Character;
        case Op::Dtos:
            if (!expect(0, Date)) return std::nullopt;
            return Character;
        case Op::Left:
        case Op::Right:
        case Op::Padr:
        case Op::Substr:
            if (!expect(0, Character) || !expect(1, Numeric) || !expect(2, Numeric)) {
                return std::nullopt;
            }
            return Character;
        case Op::Val:
            if (!expect(0, Character)) return std::nullopt;
            return Numeric;
        case Op::Iif:
            if (!expect(0, Logical) || !expect(2, args[1])) return std::nullopt;
            return args[1];
        case Op::Empty:
        case Op::Deleted:
            return Logical;
        default:
            break;
    }
    *error = "internal: no signature for " + std::string(info.name);
    return std::nullopt;
}

bool isBinaryField(char type) {
    return type == 'I' || type == 'B' || type == 'Y' || type == 'T';
}

}  // namespace

// Parses the token list into the expression's program. Each parse function returns the type of
// what it emitted, or nullopt once an error has been recorded.
class Compiler {
  public:
    Compiler(const TableSchema& schema, Expression* out) : schema_(schema), out_(out) {}

    bool run(std::string_view source, std::string* error) {
        if (!tokenize(source, &tokens_, &error_)) return report(error);
        const std::optional<ValueType> type = parseOr();
        if (!type) return report(error);
        if (peek().kind != TokenKind::End) {
            fail("unexpected '" + std::string(peek().text) + "'");
            return report(error);
        }
        out_->resultType_ = *type;
        const auto& program = out_->program_;
        out_->bareIntegerField_ = program.size() == 1 &&
                                  static_cast<Op>(program[0].op) == Op::PushField &&
                                  out_->fields_[program[0].index].type == 'I';
        return true;
    }

  private:
    using Parsed = std::optional<ValueType>;

    // Keeps the parser's recursion, and so the machine stack, bounded on any text.
    class NestingGuard {
      public:
        explicit NestingGuard(Compiler* compiler) : compiler_(compiler) { ++compiler_->nesting_; }
        ~NestingGuard() { --compiler_->nesting_; }
        bool tooDeep() const { return compiler_->nesting_ > kMaxNesting; }

      private:
        Compiler* compiler_;
    };

    bool report(std::string* error) const {
        if (error) *error = error_;
        return false;
    }

    Parsed fail(std::string why) {
        if (error_.empty()) error_ = why + " at position " + std::to_string(peek().position);
        return std::nullopt;
    }
    Parsed failAt(const Token& token, std::string why) {
        if (error_.empty()) error_ = why + " at position " + std::to_string(token.position);
        return std::nullopt;
    }

    const Token& peek() const { return tokens_[position_]; }
    const Token& take() {
        const Token& token = tokens_[position_];
        if (token.kind != TokenKind::End) ++position_;
        return token;
    }
    bool isWord(std::string_view upper) const {
        return peek().kind == TokenKind::Identifier && equalsIgnoringCase(peek().text, upper);
    }

    // Appends one operation that pops `pops` values and pushes one.
    void emit(detail::Instruction step, std::size_t pops) {
        out_->program_.push_back(step);
        height_ = height_ - pops + 1;
        if (height_ > out_->maxStack_) out_->maxStack_ = height_;
    }

    Parsed parseOr() {
        NestingGuard guard(this);
        if (guard.tooDeep()) return fail("expression nested too deeply");
        Parsed left = parseAnd();
        while (left && (peek().kind == TokenKind::DotOr || isWord("OR"))) {
            const Token& op = take();
            const Parsed right = parseAnd();
            if (!right) return std::nullopt;
            if (*left != ValueType::Logical || *right != ValueType::Logical) {
                return failAt(op, "OR needs Logical operands");
            }
            emit(instruction(Op::Or), 2);
        }
        return left;
    }

    Parsed parseAnd() {
        Parsed left = parseNot();
        while (left && (peek().kind == TokenKind::DotAnd || isWord("AND"))) {
            const Token& op = take();
            const Parsed right = parseNot();
            if (!right) return std::nullopt;
            if (*left != ValueType::Logical || *right != ValueType::Logical) {
                return failAt(op, "AND needs Logical operands");
            }
            emit(instruction(Op::And), 2);
        }
        return left;
    }

    Parsed parseNot() {
        if (peek().kind != TokenKind::Bang && peek().kind != TokenKind::DotNot && !isWord("NOT")) {
            return parseComparison();
        }
        const Token& op = take();
        NestingGuard guard(this);
        if (guard.tooDeep()) return fail("expression nested too deeply");
        const Parsed operand = parseNot();
        if (!operand) return std::nullopt;
        if (*operand != ValueType::Logical) return failAt(op, "NOT needs a Logical operand");
        emit(instruction(Op::Not), 1);
        return operand;
    }

    static std::optional<Comparison> comparisonOf(TokenKind kind) {
        switch (kind) {
            case TokenKind::Equal:
                return Comparison::Equal;
            case TokenKind::EqualEqual:
                return Comparison::ExactlyEqual;
            case TokenKind::NotEqual:
                return Comparison::NotEqual;
            case TokenKind::Less:
                return Comparison::Less;
            case TokenKind::LessEqual:
                return Comparison::LessOrEqual;
            case TokenKind::Greater:
                return Comparison::Greater;
            case TokenKind::GreaterEqual:
                return Comparison::GreaterOrEqual;
            default:
                return std::nullopt;
        }
    }

    Parsed parseComparison() {
        Parsed left = parseSum();
        while (left) {
            const std::optional<Comparison> comparison = comparisonOf(peek().kind);
            if (!comparison) break;
            const Token& op = take();
            const Parsed right = parseSum();
            if (!right) return std::nullopt;
            if (*left != *right) {
                return failAt(op, std::string("cannot compare ") + typeName(*left) + " with " +
                                      typeName(*right));
            }
            const auto operand = static_cast<std::uint8_t>(*comparison);
            switch (*left) {
                case ValueType::Character:
                    emit(instruction(Op::CompareText, 0, operand), 2);
                    break;
                case ValueType::Numeric:
                case ValueType::Date:
                    emit(instruction(Op::CompareNumbers, 0, operand), 2);
                    break;
                case ValueType::Logical:
                    if (*comparison != Comparison::Equal &&
                        *comparison != Comparison::ExactlyEqual &&
                        *comparison != Comparison::NotEqual) {
                        return failAt(op, "Logical values have no order");
                    }
                    emit(instruction(Op::CompareLogicals, 0, operand), 2);
                    break;
            }
            left = ValueType::Logical;
        }
        return left;
    }

    Parsed parseSum() {
        Parsed left = parseUnary();
        while (left && (peek().kind == TokenKind::Plus || peek().kind == TokenKind::Minus)) {
            const Token& op = take();
            const bool plus = op.kind == TokenKind::Plus;
            const Parsed right = parseUnary();
            if (!right) return std::nullopt;
            if (plus && *left == ValueType::Character && *right == ValueType::Character) {
                emit(instruction(Op::Concatenate), 2);
            } else if (*left == ValueType::Numeric && *right == ValueType::Numeric) {
                emit(instruction(plus ? Op::Add : Op::Subtract), 2);
            } else {
                return failAt(op, std::string("cannot ") + (plus ? "add " : "subtract ") +
                                      typeName(*right) + (plus ? " to " : " from ") +
                                      typeName(*left));
            }
        }
        return left;
    }

    Parsed parseUnary() {
        if (peek().kind != TokenKind::Plus && peek().kind != TokenKind::Minus) {
            return parsePrimary();
        }
        const Token& op = take();
        NestingGuard guard(this);
        if (guard.tooDeep()) return fail("expression nested too deeply");
        const Parsed operand = parseUnary();
        if (!operand) return std::nullopt;
        if (*operand != ValueType::Numeric) return failAt(op, "a sign needs a Numeric operand");
        if (op.kind == TokenKind::Minus) emit(instruction(Op::Negate), 1);
        return operand;
    }

    Parsed pushConstant(Value value) {
        const ValueType type = value.type;
        out_->constants_.push_back(std::move(value));
        emit(instruction(Op::PushConstant, static_cast<std::uint32_t>(out_->constants_.size() - 1)),
             0);
        return type;
    }

    Parsed parsePrimary() {
        const Token& token = take();
        switch (token.kind) {
            case TokenKind::Number:
                return pushConstant(Value{ValueType::Numeric, {}, token.number});
            case TokenKind::String:
                return pushConstant(Value{ValueType::Character, std::string(token.text)});
            case TokenKind::Logical:
                return pushConstant(Value{ValueType::Logical, {}, 0, token.logical});
            case TokenKind::LeftParen: {
                const Parsed inner = parseOr();
                if (!inner) return std::nullopt;
                if (take().kind != TokenKind::RightParen) return failAt(token, "unclosed '('");
                return inner;
            }
            case TokenKind::Identifier:
                if (peek().kind == TokenKind::LeftParen) return parseCall(token);
                return parseField(token);
            case TokenKind::End:
                return failAt(token, "unexpected end of expression");
            default:
                return failAt(token, "unexpected '" + std::string(token.text) + "'");
        }
    }

    Parsed parseCall(const Token& name) {
        const FunctionInfo* info = findFunction(name.text);
        if (!info) return failAt(name, "unknown function " + upperAscii(name.text) + "()");
        take();  // '('
        std::vector<ValueType> args;
        if (peek().kind != TokenKind::RightParen) {
            while (true) {
                const Parsed arg = parseOr();
                if (!arg) return std::nullopt;
                args.push_back(*arg);
                if (peek().kind != TokenKind::Comma) break;
                take();
            }
        }
        if (take().kind != TokenKind::RightParen) {
            return failAt(name, "unclosed call of " + upperAscii(name.text) + "()");
        }
        std::string why;
        const Parsed result = functionResult(*info, args, &why);
        if (!result) return failAt(name, why);
        if (info->op == Op::Deleted) out_->usesDeleted_ = true;
        emit(instruction(info->op, 0, static_cast<std::uint8_t>(args.size())), args.size());
        return result;
    }

    Parsed parseField(const Token& name) {
        const int index = schema_.findField(name.text);
        if (index < 0) return failAt(name, "unknown field " + upperAscii(name.text));
        const FieldInfo& field = schema_.fields[static_cast<std::size_t>(index)];
        ValueType type = ValueType::Character;
        std::uint32_t needLength = 0;
        switch (field.type) {
            case 'C':
                type = ValueType::Character;
                break;
            case 'N':
            case 'F':
                type = ValueType::Numeric;
                break;
            case 'D':
                type = ValueType::Date;
                break;
            case 'L':
                type = ValueType::Logical;
                break;
            case 'I':
                type = ValueType::Numeric, needLength = 4;
                break;
            case 'Y':
                type = ValueType::Numeric, needLength = 8;
                break;
            case 'T':
                type = ValueType::Date, needLength = 8;
                break;
            case 'B':
                // A double only in Visual FoxPro tables; in classic tables a memo-like field.
                if (schema_.isVisualFoxPro()) {
                    type = ValueType::Numeric, needLength = 8;
                    break;
                }
                [[fallthrough]];
            default:
                return failAt(name, "field " + field.name + " of type '" +
                                        std::string(1, field.type) + "' cannot be used");
        }
        if (needLength != 0 && field.length != needLength) {
            return failAt(name, "field " + field.name + " has length " +
                                    std::to_string(field.length) + ", its type needs " +
                                    std::to_string(needLength));
        }
        auto& refs = out_->fields_;
        std::size_t ref = 0;
        while (ref < refs.size() && refs[ref].offset != field.offset) ++ref;
        if (ref == refs.size()) refs.push_back({field.type, field.offset, field.length});
        emit(instruction(Op::PushField, static_cast<std::uint32_t>(ref)), 0);
        return type;
    }

    const TableSchema& schema_;
    Expression* out_;
    std::vector<Token> tokens_;
    std::size_t position_ = 0;
    std::string error_;
    int nesting_ = 0;
    std::size_t height_ = 0;
};

std::optional<Expression> Expression::compile(std::string_view source, const TableSchema& schema,
                                              std::string* error) {
    Expression expression;
    Compiler compiler(schema, &expression);
    if (!compiler.run(source, error)) return std::nullopt;

    // Key widths are fixed by the result on a blank record: text fields blank, binary fields 0.
    std::size_t length = std::max<std::size_t>(schema.recordLength, 1);
    for (const auto& field : expression.fields_) {
        length = std::max<std::size_t>(length, std::size_t{field.offset} + field.length);
    }
    std::string blank(length, ' ');
    for (const auto& field : expression.fields_) {
        if (isBinaryField(field.type))
            blank.replace(field.offset, field.length, field.length, '\0');
    }
    const Value result = expression.evaluate(blank);
    if (result.type == ValueType::Character) expression.width_ = result.text.size();
    return expression;
}

std::size_t Expression::keyLength() const {
    switch (resultType_) {
        case ValueType::Character:
            return width_;
        case ValueType::Numeric:
            return bareIntegerField_ ? 4 : 8;
        case ValueType::Date:
            return 8;
        case ValueType::Logical:
            break;
    }
    return 1;
}

}  // namespace store::expr
