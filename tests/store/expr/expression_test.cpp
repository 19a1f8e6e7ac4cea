#include "store/expr/expression.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace store::expr {
namespace {

// A Visual FoxPro table with one field of every kind an expression can meet.
TableSchema testSchema(TableVariant variant = TableVariant::VisualFoxPro) {
    TableSchema schema;
    schema.variant = variant;
    std::uint32_t offset = 1;
    auto add = [&](const char* name, char type, std::uint32_t length, std::uint8_t decimals = 0) {
        schema.fields.push_back({name, type, offset, length, decimals});
        offset += length;
    };
    add("NAME", 'C', 10);
    add("FIRST", 'C', 5);
    add("QTY", 'N', 6, 2);
    add("NUM", 'N', 10);
    add("DAY", 'D', 8);
    add("FLAG", 'L', 1);
    add("VISITS", 'I', 4);
    add("RATE", 'B', 8, 2);
    add("PRICE", 'Y', 8, 4);
    add("SEEN", 'T', 8);
    add("NOTES", 'M', 4);
    add("_NULLFLAGS", '0', 1);
    schema.recordLength = static_cast<std::uint16_t>(offset);
    return schema;
}

class RecordBuilder {
  public:
    explicit RecordBuilder(const TableSchema& schema) : schema_(schema) {
        bytes_.assign(schema.recordLength, ' ');
        for (const auto& field : schema.fields) {
            if (std::strchr("IBYT0M", field.type)) {
                bytes_.replace(field.offset, field.length, field.length, '\0');
            }
        }
    }
    RecordBuilder& text(const char* name, std::string_view value) {
        const FieldInfo& field = find(name);
        std::string padded(value);
        padded.resize(field.length, ' ');
        bytes_.replace(field.offset, field.length, padded);
        return *this;
    }
    template <typename T>
    RecordBuilder& binary(const char* name, T value, std::uint32_t at = 0) {
        const FieldInfo& field = find(name);
        std::memcpy(bytes_.data() + field.offset + at, &value, sizeof value);  // little-endian host
        return *this;
    }
    RecordBuilder& deleted() {
        bytes_[0] = '*';
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

  private:
    const FieldInfo& find(const char* name) const {
        return schema_.fields[static_cast<std::size_t>(schema_.findField(name))];
    }
    const TableSchema& schema_;
    std::string bytes_;
};

// "C:text", "N:number", "D:day:text" or "L:T" / "L:F": one string to compare per case.
std::string show(const Value& value) {
    char number[64];
    std::snprintf(number, sizeof number, "%.17g", value.number);
    switch (value.type) {
        case ValueType::Character:
            return "C:" + value.text;
        case ValueType::Numeric:
            return std::string("N:") + number;
        case ValueType::Date:
            return std::string("D:") + number + ":" + value.text;
        case ValueType::Logical:
            break;
    }
    return value.logical ? "L:T" : "L:F";
}

class ExpressionTest : public ::testing::Test {
  protected:
    std::string run(std::string_view source, const std::string& record) {
        std::string error;
        const auto expression = Expression::compile(source, schema_, &error);
        if (!expression) return "error: " + error;
        return show(expression->evaluate(record));
    }

    TableSchema schema_ = testSchema();
    std::string record_ = RecordBuilder(schema_)
                              .text("NAME", "Smith")
                              .text("FIRST", "ann")
                              .text("QTY", "-12.50")
                              .text("NUM", "      1234")
                              .text("DAY", "20000229")
                              .text("FLAG", "t")
                              .binary<std::int32_t>("VISITS", -7)
                              .binary<double>("RATE", 2.5)
                              .binary<std::int64_t>("PRICE", 125000)
                              .binary<std::int32_t>("SEEN", 2451545)
                              .binary<std::int32_t>("SEEN", 3600000, 4)
                              .bytes();
};

TEST_F(ExpressionTest, EvaluatesOnARecord) {
    const struct {
        const char* source;
        const char* expected;
    } cases[] = {
        // fields of each kind; names in any case
        {"name", "C:Smith     "},
        {"Qty", "N:-12.5"},
        {"DAY", "D:2451604:20000229"},
        {"flag", "L:T"},
        {"visits", "N:-7"},
        {"rate", "N:2.5"},
        {"price", "N:12.5"},
        {"seen", "D:2451545:20000101"},
        // text functions
        {"Upper( NAME + FIRST )", "C:SMITH     ANN  "},
        {"lower(name)", "C:smith     "},
        {"UPPER('stra\xc3\x9f"
         "e')",
         "C:STRA\xc3\x9f"
         "E"},  // bytes >= 0x80 kept as they are
        {"DToS( DAY ) + Str( NUM, 10 )", "C:20000229      1234"},
        {"DTOS(seen)", "C:20000101"},
        {"LEFT(name, 3)", "C:Smi"},
        {"LEFT(name, 0)", "C:"},
        {"LEFT(name, 99)", "C:Smith     "},
        {"RIGHT(first, 3)", "C:n  "},
        {"SUBSTR(name, 2, 3)", "C:mit"},
        {"SUBSTR(name, 9)", "C:  "},
        {"SUBSTR(name, 0, 2)", "C:Sm"},
        {"SUBSTR(name, 20)", "C:"},
        {"PADR(TRIM(first), 6) + '|'", "C:ann   |"},
        {"TRIM(name) + RTRIM(first) + '|'", "C:Smithann|"},
        {"LTRIM('  a ') + '|' + ALLTRIM('  a ') + '|'", "C:a |a|"},
        {"[br] + 'a' + \"b\"", "C:brab"},
        {"IIF(flag, 'yes', 'no')", "C:yes"},
        {"IIF(.F., num, qty)", "N:-12.5"},
        // STR: width, decimals, rounding half away from zero, overflow
        {"STR(num)", "C:      1234"},
        {"STR(num, 6)", "C:  1234"},
        {"STR(num, 3)", "C:***"},
        {"STR(qty, 8, 1)", "C:   -12.5"},
        {"STR(qty, 5, 2)", "C:*****"},
        {"STR(-0.4)", "C:         0"},
        {"STR(2.5, 3)", "C:  3"},
        {"STR(-2.5, 3)", "C: -3"},
        {"STR(1.005, 5, 2)", "C: 1.01"},
        {"STR(visits, 4)", "C:  -7"},
        // numbers
        {"num + 1 - -2", "N:1237"},
        {"-num", "N:-1234"},
        {".5 + 1", "N:1.5"},
        {"VAL(' -3.25xyz')", "N:-3.25"},
        {"VAL('abc')", "N:0"},
        // comparisons: text compared over the right operand unless ==
        {"name = 'Smi'", "L:T"},
        {"'Smi' = name", "L:F"},
        {"name == 'Smith'", "L:F"},
        {"TRIM(name) == 'Smith'", "L:T"},
        {"name <> 'Smi'", "L:F"},
        {"name # 'X'", "L:T"},
        {"name != 'X'", "L:T"},
        {"name < 'Smz'", "L:T"},
        {"name >= 'Smith'", "L:T"},
        {"'Smi' < name", "L:T"},
        {"day > seen", "L:T"},
        {"day = seen", "L:F"},
        {"flag = .T.", "L:T"},
        {"visits <= -7", "L:T"},
        // logic and precedence
        {"num > 1000 .AND. qty < 0", "L:T"},
        {"num < 1000 .OR. .NOT. flag", "L:F"},
        {"!flag", "L:F"},
        {"NOT flag OR num = 1234", "L:T"},
        {"num=1234.and.flag", "L:T"},
        {"! num = 1 .AND. flag", "L:T"},
        {"EMPTY(name) .OR. EMPTY(num - 1234) .AND. !EMPTY(day)", "L:T"},
        {"DELETED()", "L:F"},
        {"\tUpper\n(name)\r", "C:SMITH     "},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.source, record_), c.expected) << c.source;
}

TEST_F(ExpressionTest, BlankFieldsAndTheDeletionFlag) {
    const std::string blank = RecordBuilder(schema_).deleted().bytes();
    const struct {
        const char* source;
        const char* expected;
    } cases[] = {
        {"DTOS(day) + STR(num, 4)", "C:           0"},
        {"day", "D:0:        "},
        {"seen", "D:0:        "},
        {"flag", "L:F"},
        {"EMPTY(day) .AND. EMPTY(seen) .AND. EMPTY(name) .AND. EMPTY(qty)", "L:T"},
        {"DELETED()", "L:T"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.source, blank), c.expected) << c.source;
    // A date text that is no date is the empty date, for DTOS as for the order.
    const std::string invalid = RecordBuilder(schema_).text("DAY", "20010230").bytes();
    EXPECT_EQ(run("day", invalid), "D:0:        ");
}

TEST_F(ExpressionTest, RefusesWhatItCannotEvaluate) {
    const struct {
        const char* source;
        const char* error;
    } cases[] = {
        {"", "unexpected end of expression at position 1"},
        {"nosuch", "unknown field NOSUCH at position 1"},
        {"Foo(name)", "unknown function FOO()"},
        {"name + num", "cannot add Numeric to Character at position 6"},
        {"UPPER(num)", "argument 1 of UPPER() must be Character, not Numeric"},
        {"STR()", "STR() takes 1 to 3 arguments, not 0"},
        {"DELETED(1)", "DELETED() takes 0 arguments, not 1"},
        {"IIF(flag, 1, 'a')", "argument 3 of IIF() must be Numeric, not Character"},
        {"notes", "field NOTES of type 'M' cannot be used"},
        {"_nullflags", "field _NULLFLAGS of type '0' cannot be used"},
        {"'abc", "unterminated string"},
        {"(name", "unclosed '('"},
        {"UPPER(name", "unclosed call of UPPER()"},
        {"name name", "unexpected 'name' at position 6"},
        {"num < name", "cannot compare Numeric with Character"},
        {"flag < flag", "Logical values have no order"},
        {"name .XOR. name", "unknown operator .XOR."},
        {"name @ 1", "unexpected '@'"},
        {"-name", "a sign needs a Numeric operand"},
        {"!name", "NOT needs a Logical operand"},
        {"num .AND. flag", "AND needs Logical operands"},
        {"name - first", "cannot subtract"},
        {"day + 1", "cannot add"},
    };
    for (const auto& c : cases) {
        const std::string result = run(c.source, record_);
        EXPECT_NE(result.find(std::string("error: ") + c.error), std::string::npos)
            << c.source << " gave " << result;
    }
}

TEST_F(ExpressionTest, NestingIsBounded) {
    const auto nested = [](std::string open, std::string inner, std::string close, int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += open;
        text += inner;
        for (int i = 0; i < depth; ++i) text += close;
        return text;
    };
    EXPECT_EQ(run(nested("(", "num", ")", 60), record_), "N:1234");
    EXPECT_EQ(run(nested("UPPER(", "name", ")", 60), record_), "C:SMITH     ");
    for (const auto& deep :
         {nested("(", "num", ")", 20000), nested("!", "flag", "", 20000),
          nested("-", "num", "", 20000), nested("LEFT(", "name", ",1)", 20000)}) {
        EXPECT_NE(run(deep, record_).find("nested too deeply"), std::string::npos);
    }
    // A long flat chain is not nesting: it compiles and runs without recursion.
    std::string chain = "num";
    for (int i = 0; i < 100000; ++i) chain += "+1";
    EXPECT_EQ(run(chain, record_), "N:101234");
}

TEST_F(ExpressionTest, ShortRecordsReadAsBlankFields) {
    std::string error;
    const auto expression =
        Expression::compile("name + STR(num, 4) + DTOS(day) + STR(visits, 2)", schema_, &error);
    ASSERT_TRUE(expression) << error;
    EXPECT_EQ(show(expression->evaluate(std::string_view(record_).substr(0, 4))),
              "C:Smi          0         0");
    EXPECT_EQ(show(expression->evaluate({})),
              "C:" + std::string(13, ' ') + "0" + std::string(9, ' ') + "0");
}

TEST_F(ExpressionTest, WidthAndKeyShape) {
    const struct {
        const char* source;
        ValueType type;
        std::size_t width;
        std::size_t keyLength;
        bool bareInteger;
        bool usesDeleted;
    } cases[] = {
        {"UPPER(name + first)", ValueType::Character, 15, 15, false, false},
        {"DTOS(day) + STR(num, 10)", ValueType::Character, 18, 18, false, false},
        {"TRIM(name)", ValueType::Character, 0, 0, false, false},  // blank record: empty
        {"IIF(flag, name, first)", ValueType::Character, 5, 5, false, false},
        {"PADR(name, 99999)", ValueType::Character, kMaxTextWidth, kMaxTextWidth, false, false},
        {"num", ValueType::Numeric, 0, 8, false, false},
        {"visits", ValueType::Numeric, 0, 4, true, false},
        {"( Visits )", ValueType::Numeric, 0, 4, true, false},
        {"visits + 0", ValueType::Numeric, 0, 8, false, false},
        {"rate", ValueType::Numeric, 0, 8, false, false},
        {"day", ValueType::Date, 0, 8, false, false},
        {"seen", ValueType::Date, 0, 8, false, false},
        {"! Deleted()", ValueType::Logical, 0, 1, false, true},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto expression = Expression::compile(c.source, schema_, &error);
        ASSERT_TRUE(expression) << c.source << ": " << error;
        EXPECT_EQ(expression->resultType(), c.type) << c.source;
        EXPECT_EQ(expression->width(), c.width) << c.source;
        EXPECT_EQ(expression->keyLength(), c.keyLength) << c.source;
        EXPECT_EQ(expression->isBareIntegerField(), c.bareInteger) << c.source;
        EXPECT_EQ(expression->usesDeleted(), c.usesDeleted) << c.source;
    }
}

TEST(ExpressionClassicTable, BIsAMemoFieldInAClassicTable) {
    const TableSchema classic = testSchema(TableVariant::Classic);
    std::string error;
    EXPECT_FALSE(Expression::compile("rate", classic, &error));
    EXPECT_NE(error.find("field RATE of type 'B' cannot be used"), std::string::npos) << error;
}

}  // namespace
}  // namespace store::expr
