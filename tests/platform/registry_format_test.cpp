// The registry file's text form: what the registry editor's export format holds, what is
// refused (with the line), and that what we write reads back the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/registry_format.h"

namespace {

using platform::RegistryDocument;
using platform::RegistryKey;
using platform::RegistryValue;

constexpr const char* kHeader = "Windows Registry Editor Version 5.00\n";
const std::string kSetup = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vashtorn\\KM71\\Setup";

std::string withNul(std::string text) {
    text.push_back('\0');
    return text;
}

struct ValueCase {
    const char* what;
    std::string line;  // one value line (or more, continued) under the Setup key
    RegistryValue expected;
};

TEST(RegistryFormat, ReadsEveryKindOfValue) {
    const std::vector<ValueCase> cases = {
        {"plain text",
         R"("DataPath"="c:kmdata")",
         {"DataPath", platform::kRegSz, withNul("c:kmdata")}},
        {"escaped backslash and quote",
         R"("DataPath"="c:\\km \"data\"\\")",
         {"DataPath", platform::kRegSz, withNul("c:\\km \"data\"\\")}},
        {"empty text", R"("DataPath"="")", {"DataPath", platform::kRegSz, withNul("")}},
        {"default value", R"(@="x")", {"", platform::kRegSz, withNul("x")}},
        {"spaces around =", "\"DataPath\" = \"d\"  ", {"DataPath", platform::kRegSz, withNul("d")}},
        {"dword, little-endian",
         R"("N"=dword:00000141)",
         {"N", platform::kRegDword, std::string("\x41\x01\0\0", 4)}},
        {"binary", R"("B"=hex:63,3a,6B)", {"B", platform::kRegBinary, "c:k"}},
        {"empty binary", R"("B"=hex:)", {"B", platform::kRegBinary, ""}},
        {"expandable text over two lines",
         "\"E\"=hex(2):25,00,\\\n  41,00",
         {"E", platform::kRegExpandSz, std::string("%\0A\0", 4)}},
        {"another type number", R"("Q"=hex(b):01)", {"Q", 11, "\x01"}},
        {"name with an escaped quote", R"("a\"b"="v")", {"a\"b", platform::kRegSz, withNul("v")}},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result =
            platform::parseRegistry(std::string(kHeader) + "\n[" + kSetup + "]\n" + c.line + "\n");
        ASSERT_TRUE(result.ok) << "line " << result.errorLine << ": " << result.error;
        ASSERT_EQ(result.document.keys.size(), 1u);
        ASSERT_EQ(result.document.keys[0].values.size(), 1u);
        EXPECT_EQ(result.document.keys[0].values[0], c.expected);
    }
}

TEST(RegistryFormat, ReadsLayoutAsTheRegistryEditorWritesIt) {
    // CR LF line ends, a comment, the older header, names in another letter case: one key
    // given twice is one key, and a later value of the same name replaces the earlier.
    const std::string text =
        "REGEDIT4\r\n\r\n; the data folder\r\n[" + kSetup + "]\r\n\"DataPath\"=\"a\"\r\n\r\n" +
        "[hkey_local_machine\\software\\vashtorn\\km71\\SETUP]\r\n\"DATAPATH\"=\"b\"\r\n";
    const auto result = platform::parseRegistry(text);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(result.document.keys.size(), 1u);
    EXPECT_EQ(result.document.keys[0].path, kSetup);
    ASSERT_EQ(result.document.keys[0].values.size(), 1u);
    EXPECT_EQ(result.document.keys[0].values[0].data, withNul("b"));

    // Removal lines take away a key with everything below it, and a single value.
    const auto removed = platform::parseRegistry(
        std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A]\n\"x\"=\"1\"\n\"y\"=\"2\"\n" +
        "[HKEY_LOCAL_MACHINE\\A\\B]\n[HKEY_LOCAL_MACHINE\\C]\n[-HKEY_LOCAL_MACHINE\\C]\n" +
        "[-HKEY_LOCAL_MACHINE\\A\\B]\n[HKEY_LOCAL_MACHINE\\A]\n\"x\"=-\n");
    ASSERT_TRUE(removed.ok) << removed.error;
    ASSERT_EQ(removed.document.keys.size(), 1u);
    EXPECT_EQ(removed.document.keys[0].values,
              (std::vector<RegistryValue>{{"y", platform::kRegSz, withNul("2")}}));

    // A file saved by the registry editor: UTF-16LE with its byte-order mark.
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string(kHeader) + "[" + kSetup + "]\n\"DataPath\"=\"c:kmdata\"\n") {
        utf16 += c;
        utf16 += '\0';
    }
    const auto wide = platform::parseRegistry(utf16);
    ASSERT_TRUE(wide.ok) << wide.error;
    EXPECT_EQ(wide.document.keys.at(0).values.at(0).data, withNul("c:kmdata"));

    EXPECT_TRUE(platform::parseRegistry("").ok);
    EXPECT_TRUE(platform::parseRegistry("\xEF\xBB\xBF" + std::string(kHeader)).ok);
}

TEST(RegistryFormat, RefusesWhatItDoesNotUnderstandWithItsLine) {
    struct Case {
        std::string text;
        int line;
    };
    const std::string key = "[" + kSetup + "]\n";
    const std::vector<Case> cases = {
        {"[" + kSetup + "]\n", 1},                             // no header
        {std::string(kHeader) + "\"v\"=\"x\"\n", 2},           // a value before any key
        {std::string(kHeader) + "[SOFTWARE\\Vashtorn]\n", 2},  // no root
        {std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\\\A]\n", 2},
        {std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\A\n", 2},
        {std::string(kHeader) + key + "DataPath=c:kmdata\n", 3},
        {std::string(kHeader) + key + "\"DataPath\"=\"c:kmdata\n", 3},
        {std::string(kHeader) + key + "\"DataPath\"=\"c:\\kmdata\"\n", 3},  // single backslash
        {std::string(kHeader) + key + "\"DataPath\"=\"a\" x\n", 3},
        {std::string(kHeader) + key + "\"N\"=dword:123456789\n", 3},
        {std::string(kHeader) + key + "\"B\"=hex:1,2g\n", 3},
        {std::string(kHeader) + key + "\"B\"=hex:1,,2\n", 3},
        {std::string(kHeader) + key + "\"B\"=hex(2:00\n", 3},
        {std::string(kHeader) + key + "\"B\"=hex:01,\\\n", 3},  // continued past the end
        {std::string(kHeader) + key + "\"S\"=str:x\n", 3},
        {std::string(kHeader) + "[-" + kSetup + "]\n\"v\"=\"x\"\n", 3},
        {std::string(kHeader) + key + std::string("\"v\"=\"a\0b\"\n", 11), 3},
        {std::string("\xFF\xFE\x00\xD8", 4), 1},  // a broken UTF-16 character
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = platform::parseRegistry(c.text);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.errorLine, c.line);
        EXPECT_FALSE(result.error.empty());
    }
}

TEST(RegistryFormat, WhatIsWrittenReadsBackTheSame) {
    RegistryDocument document;
    RegistryKey& setup = document.addKey(kSetup);
    platform::setValue(setup, {"DataPath", platform::kRegSz, withNul("c:\\km \"data\"")});
    platform::setValue(setup, {"", platform::kRegSz, withNul("")});
    // Texts the quoted form cannot hold: a line break, no terminator, a NUL inside.
    platform::setValue(setup, {"Lines", platform::kRegSz, withNul("a\r\nb")});
    platform::setValue(setup, {"Bare", platform::kRegSz, "abc"});
    platform::setValue(setup, {"Multi", platform::kRegMultiSz, std::string("a\0b\0\0", 5)});
    platform::setValue(setup, {"N", platform::kRegDword, std::string("\x78\x56\x34\x12", 4)});
    platform::setValue(setup, {"Long", platform::kRegBinary, std::string(300, '\xAB')});
    document.addKey("HKEY_CURRENT_USER\\Other");

    const std::string text = platform::formatRegistry(document);
    EXPECT_NE(text.find("\"DataPath\"=\"c:\\\\km \\\"data\\\"\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"N\"=dword:12345678"), std::string::npos);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
        EXPECT_LE(end - start, 80u) << "a line the registry editor would wrap";
    }
    // The keys above Setup were listed when it was added, the way an export shows them.
    ASSERT_EQ(document.keys.size(), 5u);
    EXPECT_EQ(document.keys[0].path, "HKEY_LOCAL_MACHINE\\SOFTWARE");

    const auto back = platform::parseRegistry(text);
    ASSERT_TRUE(back.ok) << "line " << back.errorLine << ": " << back.error << "\n" << text;
    EXPECT_EQ(back.document, document);
}

}  // namespace
