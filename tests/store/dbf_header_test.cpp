/*
 * Builds a small table as bytes, damages or adjusts single header values and checks how opening
 * and parsing react. A damaged table must give no table handle, the data error code, one message
 * box and an untouched file. The remaining tests cover a record count that runs one ahead of the
 * file, the parsed field layout and the text of the error box.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "store/format/dbf_header.h"
#include "test_support.h"

using namespace store;
using testing_support::Context;
using testing_support::TempDir;

namespace {

// A valid two-field classic table with three records, as bytes, to break in different ways.
std::string validTable() {
    TableSchema schema;
    schema.fields = {FieldInfo{"NAME", 'C', 0, 5}, FieldInfo{"NUM", 'N', 0, 3}};
    schema.recordCount = 3;
    std::string bytes = buildTableHeader(&schema);
    // Each record takes 9 bytes: the deletion flag, 5 for NAME and 3 for NUM. The third starts
    // with '*' and is therefore deleted, but it still counts towards recordCount. The byte 0x1A
    // after the records marks the end of the file.
    bytes += " alpha  1 beta   2*gamma  3";
    bytes += '\x1A';
    return bytes;
}

void put32(std::string& b, std::size_t at, std::uint32_t v) {
    writeLe32(b.data() + at, v);
}

TEST(TableHeader, BadHeadersAreNotDataFilesAndNothingIsWritten) {
    const std::string good = validTable();
    const std::size_t fieldType = 32 + 11;  // first descriptor's type letter
    struct Case {
        const char* what;
        std::function<void(std::string&)> breakIt;
    };
    // The patched offsets are 4 for the record count, 8 for the header length and 10 for the
    // record length. The terminator follows the 32-byte header and two 32-byte descriptors, at 96.
    // A count of 5 is two more than the file holds, since one extra record is tolerated. A record
    // length of 4 cannot hold 1 + 5 + 3 bytes.
    const Case cases[] = {
        {"zero record length", [](std::string& b) { writeLe16(b.data() + 10, 0); }},
        {"header length 32", [](std::string& b) { writeLe16(b.data() + 8, 32); }},
        {"negative record count", [](std::string& b) { put32(b, 4, 0x80000000u); }},
        {"count beyond the file", [](std::string& b) { put32(b, 4, 5); }},
        {"unknown field type", [=](std::string& b) { b[fieldType] = 'X'; }},
        {"integer field in a classic table", [=](std::string& b) { b[fieldType] = 'I'; }},
        {"truncated inside the header", [](std::string& b) { b.resize(40); }},
        {"shorter than 32 bytes", [](std::string& b) { b.resize(20); }},
        {"fields longer than the record", [](std::string& b) { writeLe16(b.data() + 10, 4); }},
        {"no terminator", [](std::string& b) { b[32 + 64] = 'Z'; }},
        {"empty file", [](std::string& b) { b.clear(); }},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::string bytes = good;
        c.breakIt(bytes);
        const std::string path = dir / "t.dbf";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        // A new context for each case, so that the box count of 1 covers this open alone.
        Context ctx;
        EXPECT_EQ(d4open(ctx.code, path), nullptr) << c.what;
        EXPECT_EQ(ctx.code.errorCode(), e4::data) << c.what;
        ASSERT_EQ(ctx.boxes.size(), 1u) << c.what;
        EXPECT_NE(ctx.boxes[0].find("File is not a Data File"), std::string::npos);
        EXPECT_EQ(testing_support::readFile(path), bytes) << c.what;
    }
}

TEST(TableHeader, OneRecordOfToleranceForAnAppendInProgress) {
    std::string bytes = validTable();
    put32(bytes, 4, 4);  // counts one record more than the file holds
    TempDir dir;
    std::ofstream(dir / "t.dbf", std::ios::binary) << bytes;
    Context ctx;
    OpenTable t(d4open(ctx.code, dir / "t"));
    ASSERT_TRUE(t);
    EXPECT_EQ(d4recCount(t.get()), 4);
}

TEST(TableHeader, ParsesTheFieldLayout) {
    const std::string bytes = validTable();
    TableSchema s;
    std::string why;
    ASSERT_TRUE(parseTableHeader(bytes, static_cast<std::int64_t>(bytes.size()), &s, &why)) << why;
    EXPECT_EQ(s.recordCount, 3u);
    EXPECT_EQ(s.recordLength, 9);
    ASSERT_EQ(s.fields.size(), 2u);
    // NUM starts after the deletion flag and the 5 bytes of NAME, at 1 + 5 = 6.
    EXPECT_EQ(s.fields[1].offset, 6u);
    EXPECT_EQ(s.findField("num "), 1);
    EXPECT_EQ(s.findField("nu"), -1);
}

TEST(TableHeader, ErrorBoxLayout) {
    const std::string text = formatErrorBox(e4::index, 93101, "d4open", {"card.cdx", "tag X"});
    EXPECT_EQ(text,
              "Error #:  -310                 \r\n"
              "Error #:  93101 \r\n"
              "Not a Correct Index File\r\n"
              "d4open\r\n"
              "card.cdx\r\n"
              "tag X\r\n");
    EXPECT_NE(formatErrorBox(-12345, 1, "x", {}).find("Invalid or Unknown Error Code"),
              std::string::npos);
    // Details stop before the text would reach 257 characters, and at three lines.
    const std::string longDetail(120, 'x');
    const std::string capped = formatErrorBox(e4::read, 1, "op", {longDetail, longDetail, "a"});
    EXPECT_LT(capped.size(), 257u);
    // Equal first and last positions mean that the detail does not appear twice: two of 120
    // characters plus the lines above them would pass the limit.
    EXPECT_EQ(capped.find(longDetail), capped.rfind(longDetail));
    const std::string four = formatErrorBox(e4::read, 1, "op", {"a", "b", "c", "d"});
    EXPECT_EQ(four.find("d\r\n", four.find("op")), std::string::npos);
}

}  // namespace
