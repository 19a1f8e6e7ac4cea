// Independent readers and writers agree with ours: Debian's python3-dbfread reads the fixtures
// (made by another engine) field by field as we do, python3-dbf writes tables we read, and a
// table we change reads back in python3-dbfread as we wrote it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "store/date4.h"
#include "store/kit/data4.h"
#include "test_support.h"

using namespace store;
using testing_support::Context;
using testing_support::TempDir;

namespace {

// Gives two lowercase digits per byte, the form Python's bytes.hex() prints, so the strings can be
// compared directly. The cast matters where char is signed: byte 0xE9 would otherwise widen to a
// negative int, print as ffffffe9 and be cut to "ff".
std::string hex(std::string_view bytes) {
    std::string out;
    char buf[3];
    for (const char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(c));
        out += buf;
    }
    return out;
}

// One line per record in file order: the deletion flag, then each field's raw bytes in hex,
// then the typed value python3-dbfread parses from it.
const char* kDumpScript = R"PY(
import sys, dbfread
path = sys.argv[1] if len(sys.argv) > 1 else PATH
t = dbfread.DBF(path, load=False, ignore_missing_memofile=True, char_decode_errors='replace')
def typed(field, value):
    if value is None: return '-'
    if field.type in 'ND' and hasattr(value, 'year'): return value.strftime('%Y%m%d')
    if field.type == 'D': return value.strftime('%Y%m%d')
    if field.type == 'L': return 'T' if value else 'F'
    if field.type in 'NFIB' or field.type == 'Y': return repr(float(value))
    if field.type == 'T': return value.strftime('%Y-%m-%dT%H:%M:%S')
    return '.'
raw = dbfread.DBF(path, load=False, raw=True, ignore_missing_memofile=True)
for kind, source, rawsource in (('L', t.records, raw.records), ('D', t.deleted, raw.deleted)):
    for rec, rawrec in zip(source, rawsource):
        cells = []
        for f in t.fields:
            cells.append(rawrec[f.name].hex() + '=' + typed(f, rec[f.name]))
        print(kind + ' ' + ' '.join(cells))
)PY";

// Renders a field of the current record in the notation of typed() in the script: "-" where Python
// has None, "." for types compared by raw bytes alone. The table must be positioned on a record.
std::string ourTyped(Data4* t, const FieldInfo& f) {
    Field4* field = d4field(t, f.name);
    const std::string text(t->record().data() + f.offset, f.length);
    switch (f.type) {
        case 'D': {
            const long day = dateTextToDay(text);
            if (day <= 0) return "-";
            // Eight digits and a NUL; the zero fill ends the string even if only the digits are
            // written.
            char out[9] = {};
            date4assign(out, day);
            return out;
        }
        case 'L': {
            const char c = text[0];
            // Tested before f4true(), whose yes or no cannot express an undetermined value.
            if (c == ' ' || c == '?') return "-";
            return f4true(field) ? "T" : "F";
        }
        case 'N':
        case 'F': {
            // Blankness has to be read from the text, since the double from f4double() cannot tell
            // an empty field from a stored zero.
            if (text.find_first_not_of(' ') == std::string::npos) return "-";
            char buf[64];
            // Seventeen significant digits are enough to bring a double back unchanged through
            // std::stod.
            std::snprintf(buf, sizeof buf, "%.17g", f4double(field));
            return buf;
        }
        case 'I':
        case 'B':
        case 'Y': {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", f4double(field));
            return buf;
        }
        default:
            return ".";
    }
}

double pythonFloat(const std::string& repr) {
    return std::stod(repr);
}

// Compares our reading of a table with python3-dbfread's, record by record.
void expectSameAsDbfread(const std::filesystem::path& table) {
    const auto dump = testing_support::runPython("PATH = '" + table.string() + "'\n" + kDumpScript);
    ASSERT_TRUE(dump.ok) << dump.output;
    std::istringstream lines(dump.output);
    // The dump lists live records first and deleted ones after, while our walk meets them mixed,
    // so rows are kept per kind: "L 31=1.0" is stored under 'L' as "31=1.0".
    std::map<char, std::vector<std::string>> expected;
    for (std::string line; std::getline(lines, line);) expected[line[0]].push_back(line.substr(2));

    Context ctx;
    ctx.code.autoOpen = false;  // the records only
    OpenTable t(d4open(ctx.code, table.string()));
    ASSERT_TRUE(t) << table;
    // Rows used so far per kind, starting at 0. Records in the order live, deleted, live take L
    // row 0, D row 0 and L row 1.
    std::map<char, std::size_t> next;
    long records = 0;
    // Rows are matched by position alone, so this walk has to follow file order and stop at
    // deleted records too.
    for (int r = d4top(t.get()); r == 0; r = d4skip(t.get())) {
        ++records;
        const char kind = d4deleted(t.get()) ? 'D' : 'L';
        const auto& rows = expected[kind];
        ASSERT_LT(next[kind], rows.size()) << table << " record " << d4recNo(t.get());
        std::istringstream cells(rows[next[kind]++]);
        for (const FieldInfo& f : t.get()->schema().fields) {
            std::string cell;
            cells >> cell;
            const std::size_t eq = cell.find('=');
            // A row with too few cells leaves cell empty: eq is npos, eq + 1 wraps to 0 and both
            // parts come out empty, so the raw comparison below fails for the field.
            const std::string rawHex = cell.substr(0, eq), value = cell.substr(eq + 1);
            // The raw bytes are compared for every type, which is the whole check for fields whose
            // typed value is ".".
            ASSERT_EQ(hex(std::string_view(t.get()->record().data() + f.offset, f.length)), rawHex)
                << table << " record " << d4recNo(t.get()) << " field " << f.name;
            const std::string ours = ourTyped(t.get(), f);
            if (value == "." || value == "-") {
                if (value == "-") {
                    EXPECT_EQ(ours, "-") << f.name;
                }
            } else if (f.type == 'D' || f.type == 'L') {
                EXPECT_EQ(ours, value) << table << " record " << d4recNo(t.get()) << " " << f.name;
            } else if (f.type != 'T') {
                // Numbers are compared as doubles because the two sides spell them differently:
                // "%.17g" may give 12.5 as Python does, but 0.1 as 0.10000000000000001. Type 'T'
                // is left out since ourTyped() returns "." for it, which std::stod cannot parse.
                EXPECT_DOUBLE_EQ(std::stod(ours), pythonFloat(value))
                    << table << " record " << d4recNo(t.get()) << " " << f.name;
            }
        }
    }
    EXPECT_EQ(records, d4recCount(t.get()));
    // The bound check in the loop catches records dbfread did not list; these two catch rows we
    // never reached. A kind with no records compares 0 with 0.
    EXPECT_EQ(next['L'], expected['L'].size());
    EXPECT_EQ(next['D'], expected['D'].size());
}

class Fixtures : public ::testing::TestWithParam<std::string> {};

TEST_P(Fixtures, EveryFieldReadsAsDbfreadReadsIt) {
    if (!testing_support::pythonHas("dbfread")) GTEST_SKIP() << "python3-dbfread is not installed";
    TempDir dir;
    if (!testing_support::copyFixtureSet(GetParam(), dir.path()))
        GTEST_SKIP() << "the shared fixtures are not here (" << testing_support::sharedDir() << ")";
    for (const char* name : {"cardquil.dbf", "cardtype.dbf", "card.dbf"}) {
        // A fatal assertion leaves only the helper, so the remaining tables are still compared and
        // the trace tells them apart.
        SCOPED_TRACE(name);
        expectSameAsDbfread(dir.path() / name);
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, Fixtures, ::testing::Values("small", "vfp", "large"));

TEST(Interchange, TableWrittenByPythonDbfReadsHere) {
    if (!testing_support::pythonHas("dbf")) GTEST_SKIP() << "python3-dbf is not installed";
    TempDir dir;
    const std::string path = dir / "people.dbf";
    const auto made = testing_support::runPython(R"PY(
import dbf, datetime
t = dbf.Table(')PY" + path + R"PY(', 'name C(12); amount N(8,2); born D; member L', dbf_type='db3')
t.open(dbf.READ_WRITE)
t.append(('Ann', 12.5, datetime.date(2001, 5, 15), True))
t.append(('Bob', -3.25, None, False))
t.append(('Cy', 0, datetime.date(1999, 12, 31), None))
dbf.delete(t[1])
t.close()
)PY");
    ASSERT_TRUE(made.ok) << made.output;
    Context ctx;
    OpenTable t(d4open(ctx.code, path));
    ASSERT_TRUE(t);
    ASSERT_EQ(d4recCount(t.get()), 3);
    struct Row {
        const char* name;
        double amount;
        // Day number as f4long() returns it for a date field; 0 stands for no date.
        long born;
        // f4true() gives 0 for both False and None, so Bob and Cy expect the same value.
        int member;
        int deleted;
    };
    const Row rows[] = {{"Ann", 12.5, dayFromYmd(2001, 5, 15), 1, 0},
                        {"Bob", -3.25, 0, 0, 1},
                        {"Cy", 0, dayFromYmd(1999, 12, 31), 0, 0}};
    int r = d4top(t.get());
    for (const Row& row : rows) {
        ASSERT_EQ(r, 0);
        // The value comes back at full field width: "Ann" is followed by nine spaces to fill
        // C(12).
        EXPECT_EQ(std::string(f4str(d4field(t.get(), "name"))),
                  std::string(row.name) + std::string(12 - std::strlen(row.name), ' '));
        // Exact equality is fine here, as 12.5, -3.25 and 0 have exact binary forms.
        EXPECT_EQ(f4double(d4field(t.get(), "amount")), row.amount);
        EXPECT_EQ(f4long(d4field(t.get(), "born")), row.born);
        EXPECT_EQ(f4true(d4field(t.get(), "member")), row.member);
        EXPECT_EQ(d4deleted(t.get()), row.deleted);
        r = d4skip(t.get());
    }
    // The skip after the third row must hit the end, so no further record follows.
    EXPECT_EQ(r, r4eof);
}

TEST(Interchange, TableChangedHereReadsBackInDbfread) {
    if (!testing_support::pythonHas("dbfread")) GTEST_SKIP() << "python3-dbfread is not installed";
    TempDir dir;
    const auto path = testing_support::makeTable(dir.path(), "cards",
                                                 {{"CARD_NO", 'N', 10},
                                                  {"DESC", 'C', 10},
                                                  {"PRICE", 'N', 7, 2},
                                                  {"EXP", 'D', 8},
                                                  {"OK", 'L', 1}});
    {
        // This scope closes the table before Python opens the file.
        Context ctx;
        OpenTable t(d4open(ctx.code, path.string()));
        for (int i = 1; i <= 4; ++i) {
            ASSERT_EQ(d4appendBlank(t.get()), 0);
            f4assignInt(d4field(t.get(), "card_no"), 1000 + i);
            f4assign(d4field(t.get(), "desc"), "card " + std::to_string(i));
            // Gives 1.125, 2.25, 3.375 and 4.5 for a field with two decimals. 1.125 is an exact
            // tie that must be stored as 1.13; rounding half to even would give 1.12.
            f4assignDouble(d4field(t.get(), "price"), i * 1.125);
            // Works while i is one digit: 20240311 to 20240314. A two-digit i would make nine
            // characters.
            f4assign(d4field(t.get(), "exp"), "2024031" + std::to_string(i));
            f4assign(d4field(t.get(), "ok"), i % 2 ? "T" : "F");
        }
        // Top and one skip lead to record 2, card 1002, which gets the deletion mark.
        ASSERT_EQ(d4top(t.get()), 0);
        ASSERT_EQ(d4skip(t.get()), 0);
        d4delete(t.get());
        // The skip has to write the changed record before moving on, so its result also covers the
        // deletion mark.
        ASSERT_EQ(d4skip(t.get()), 0);
    }
    const auto out = testing_support::runPython(R"PY(
import dbfread
t = dbfread.DBF(')PY" + path.string() + R"PY(')
for r in t.records: print('L', int(r['CARD_NO']), r['DESC'], '%.2f' % r['PRICE'], r['EXP'].isoformat(), r['OK'])
for r in t.deleted: print('D', int(r['CARD_NO']))
)PY");
    ASSERT_TRUE(out.ok) << out.output;
    // Card 1002 comes last although it is second in the file, because the script prints deleted
    // records after the live ones. dbfread strips the padding of DESC.
    EXPECT_EQ(out.output,
              "L 1001 card 1 1.13 2024-03-11 True\n"
              "L 1003 card 3 3.38 2024-03-13 True\n"
              "L 1004 card 4 4.50 2024-03-14 False\n"
              "D 1002\n");
}

}  // namespace
