// Page codec: the exact bytes of leaves and interior nodes, the width rule, and refusal of
// pages that break the rules decoding depends on.
#include <gtest/gtest.h>

#include "store/cdx/node_codec.h"
#include "store/cdx/tag_header.h"

namespace {

using namespace store::cdx;
using store::readLe16;
using store::readLe32;

// The cast keeps a byte such as 0xF0 at 240. Where char is signed, it would otherwise turn
// negative and never equal the unsigned values the tests expect.
unsigned byteAt(const Page& page, std::size_t i) {
    return static_cast<unsigned char>(page[i]);
}

TEST(NodeCodec, LeafEntryPacksRecnoDupAndTrailFromTheLowBits) {
    // Second key shares "ABC" with the first and ends in five blanks: dup 3, trail 5.
    LeafNode node;
    // Key length 10 takes 4 bits each for dup and trail, which leaves 16 of the 24 bits in a
    // 3-byte entry for the record number.
    node.widths = *standardLeafWidths(10, 0x1234);
    node.entries = {{"ABCDEFGHIJ", 7}, {"ABCZY     ", 0x1234}};
    Page page;
    ASSERT_EQ(encodeLeaf(node, KeyFormat{10, ' '}, &page), Status::Kind::Ok);

    // Entries start at byte 24, so the second one sits at 27 to 29. Its value is 0x1234 + (3 <<
    // 16) + (5 << 20) = 0x531234, stored low byte first.
    EXPECT_EQ(byteAt(page, 27), 0x34u);
    EXPECT_EQ(byteAt(page, 28), 0x12u);
    EXPECT_EQ(byteAt(page, 29), 0x53u);
    // The 488 bytes after the 24-byte header lose 3 bytes per entry plus the key bytes really
    // stored: ten for the first key, but only "ZY" for the second. That leaves 470, the length of
    // the zeroed gap from 30 to 499 checked below.
    EXPECT_EQ(readLe16(page.data() + 12), 488u - (3 + 10) - (3 + 2));  // free space
    EXPECT_EQ(std::string(page.data() + 500, 12), "ZYABCDEFGHIJ");     // keys from the end
    EXPECT_TRUE(std::all_of(page.begin() + 30, page.begin() + 500, [](char c) { return c == 0; }));

    LeafNode back;
    std::string problem;
    ASSERT_EQ(decodeLeaf(page, KeyFormat{10, ' '}, 0, &back, &problem), Status::Kind::Ok)
        << problem;
    EXPECT_EQ(back.entries, node.entries);
    EXPECT_EQ(back.attribute, kAttrLeaf | kAttrRoot);
    EXPECT_EQ(back.left, kNoPage);
}

TEST(NodeCodec, DupStaysOutOfThePreviousKeysTrailingBlanks) {
    // "AB  " then "AB C": the common prefix runs into the first key's trailing blanks, so only
    // "AB" may be shared; a reader that pads with zero bytes then rebuilds "AB C" as well.
    LeafNode node;
    node.widths = *standardLeafWidths(4, 2);
    // The plain common prefix is three characters, "AB ". With dup 3 a zero-filling reader would
    // rebuild the second key as "AB", a zero byte and "C"; with dup 2 the blank is stored as part
    // of " C".
    node.entries = {{"AB  ", 1}, {"AB C", 2}};
    Page page;
    ASSERT_EQ(encodeLeaf(node, KeyFormat{4, ' '}, &page), Status::Kind::Ok);
    LeafNode zeroFill;
    ASSERT_EQ(decodeLeaf(page, KeyFormat{4, '\0'}, 0, &zeroFill, nullptr), Status::Kind::Ok);
    EXPECT_EQ(zeroFill.entries[1].key, "AB C");
    // The explicit length keeps the two zero bytes, at which a plain literal would end.
    EXPECT_EQ(zeroFill.entries[0].key, std::string("AB\0\0", 4));
}

// Dup and trail each get as many bits as the key length needs, because either can run from 0 up to
// that length. The entry is the smallest size from 3 bytes up whose remaining bits hold the
// largest record number.
TEST(NodeCodec, WidthRule) {
    struct Case {
        std::uint16_t keyLength;
        std::uint32_t maxRecno;
        unsigned bytes, recnoBits, dupBits;
    };
    // The pairs sit on both sides of a step. For length 8, dup and trail take 8 bits, so 3 bytes
    // leave 16 and 65535 still fits, while 65536 needs a fourth byte.
    const Case cases[] = {
        {1, 1, 3, 22, 1},      {4, 100, 3, 18, 3},
        {8, 65535, 3, 16, 4},  {8, 65536, 4, 24, 4},
        {10, 70000, 4, 24, 4}, {40, 4095, 3, 12, 6},
        {40, 4096, 4, 20, 6},  {240, 255, 3, 8, 8},
        {240, 256, 4, 16, 8},  {240, 0xFFFFFFFF, 6, 32, 8},
    };
    for (const Case& c : cases) {
        const auto w = standardLeafWidths(c.keyLength, c.maxRecno);
        ASSERT_TRUE(w) << c.keyLength;
        EXPECT_EQ(w->bytesPerEntry, c.bytes) << c.keyLength << "/" << c.maxRecno;
        EXPECT_EQ(w->recnoBits, c.recnoBits) << c.keyLength << "/" << c.maxRecno;
        EXPECT_EQ(w->dupBits, c.dupBits);
        EXPECT_EQ(w->trailBits, c.dupBits);
    }
    // Length 1 leaves 30 record bits in 4 bytes, one short for 0x40000000, and 5 bytes would leave
    // 38.
    EXPECT_FALSE(standardLeafWidths(1, 0x40000000));  // would need more than 32 recno bits
}

TEST(NodeCodec, InteriorNumbersAreBigEndian) {
    InteriorNode node;
    node.attribute = kAttrRoot;
    node.entries = {{"AAAA", 0x01020304, 0x0600}, {"BBBB", 0x00010000, 0x0a00}};
    Page page;
    ASSERT_EQ(encodeInterior(node, KeyFormat{4, ' '}, &page), Status::Kind::Ok);
    // This is the first entry alone: the key, then the record number and the child offset, high
    // byte first, unlike the numbers in a leaf. The second entry is covered by the round trip
    // below.
    const unsigned char expected[] = {'A', 'A', 'A', 'A', 1, 2, 3, 4, 0, 0, 6, 0};
    for (std::size_t i = 0; i < sizeof expected; ++i) EXPECT_EQ(byteAt(page, 12 + i), expected[i]);
    InteriorNode back;
    ASSERT_EQ(decodeInterior(page, KeyFormat{4, ' '}, 0, &back, nullptr), Status::Kind::Ok);
    EXPECT_EQ(back.entries, node.entries);
}

// Both pages start out valid and each case changes one byte, so a refusal can only come from the
// rule that the case names.
TEST(NodeCodec, DecodeRefusesBrokenPages) {
    LeafNode node;
    node.attribute = kAttrLeaf;
    node.left = 0x600;
    node.right = 0xa00;
    node.widths = *standardLeafWidths(8, 100);
    // The second key is stored as a single "b": dup 1 covers the "a" and trail 6 covers the zero
    // bytes, which match the fill of this key format.
    node.entries = {{std::string(8, 'a'), 1}, {std::string("ab") + std::string(6, '\0'), 2}};
    Page leaf;
    ASSERT_EQ(encodeLeaf(node, KeyFormat{8, '\0'}, &leaf), Status::Kind::Ok);

    InteriorNode parent;
    parent.entries = {{std::string(8, 'a'), 1, 0x600}, {std::string(8, 'b'), 2, 0xa00}};
    Page interior;
    ASSERT_EQ(encodeInterior(parent, KeyFormat{8, '\0'}, &interior), Status::Kind::Ok);

    struct Case {
        const char* what;
        bool onLeaf;
        std::size_t at;
        unsigned char value;
    };
    // The offsets follow the layout. Byte 26 ends the first leaf entry and holds dup in its low
    // half and trail in its high half, so 0xF0 means trail 15. In the interior page the first
    // child offset fills bytes 24 to 27: changing byte 27 turns 0x600 into 0x610, and clearing
    // byte 26 turns it into 0.
    const Case cases[] = {
        {"free space one too many", true, 12, static_cast<unsigned char>(leaf[12] + 1)},
        {"attribute 4", true, 0, 4},
        {"bytes per entry 0", true, 23, 0},
        {"recno mask unlike its width", true, 14, 0x7f},
        {"key count past the page", true, 2, 200},
        {"trail 15 on an 8-byte key", true, 26, 0xF0},
        {"left sibling not on a page", true, 4, 0x01},
        {"interior without keys", false, 2, 0},
        {"interior count past the page", false, 2, 40},
        {"child offset not on a page", false, 12 + 8 + 7, 0x10},
        {"child offset inside the header", false, 12 + 8 + 6, 0x00},
        {"interior attribute 2", false, 0, 2},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one broken byte from hiding the effect of the next.
        Page page = c.onLeaf ? leaf : interior;
        page[c.at] = static_cast<char>(c.value);
        std::string problem;
        LeafNode l;
        InteriorNode n;
        const Status s = c.onLeaf ? decodeLeaf(page, KeyFormat{8, '\0'}, 0, &l, &problem)
                                  : decodeInterior(page, KeyFormat{8, '\0'}, 0, &n, &problem);
        EXPECT_EQ(s, Status::Kind::Corrupt) << c.what;
        EXPECT_FALSE(problem.empty()) << c.what;
    }
    // A sibling past the end of the file is refused once the size is known.
    LeafNode l;
    // The right sibling at 0xa00 needs its whole 512 bytes inside the file, so 0xc00 is the
    // smallest size that passes. The size 0 used above leaves this check out.
    EXPECT_EQ(decodeLeaf(leaf, KeyFormat{8, '\0'}, 0xa00, &l, nullptr), Status::Kind::Corrupt);
    EXPECT_EQ(decodeLeaf(leaf, KeyFormat{8, '\0'}, 0xc00, &l, nullptr), Status::Kind::Ok);
}

TEST(TagHeader, CollationNamesAndForeignBytes) {
    struct Case {
        const char* bytes;  // 8 bytes at 494
        Status::Kind status;
        const char* collation;
    };
    // A known name is taken over and an unknown one is refused, since its key order could not be
    // followed. Bytes that do not form a name count as no collation.
    const Case cases[] = {
        {"\0\0\0\0\0\0\0\0", Status::Kind::Ok, ""},   {"MACHINE\0", Status::Kind::Ok, "MACHINE"},
        {"GENERAL\0", Status::Kind::Ok, "GENERAL"},   {"SPANISH\0", Status::Kind::Corrupt, ""},
        {"\0\0\0\0\0\x01\0\0", Status::Kind::Ok, ""},  // another program's flag byte
        {"8\0\0\0\0\0\0\0", Status::Kind::Ok, ""},
    };
    for (const Case& c : cases) {
        std::array<char, kHeaderSize> bytes{};
        TagHeader header;
        header.root = 0x600;
        header.keyLength = 8;
        header.keyExpression = "CARD_NO";
        ASSERT_EQ(storeTagHeader(header, bytes), Status::Kind::Ok);
        // Copying by count is needed because the field may begin with or contain zero bytes, where
        // a string copy would stop.
        std::copy_n(c.bytes, 8, bytes.begin() + kCollationField);
        TagHeader parsed;
        EXPECT_EQ(parseTagHeader(bytes, 0x1000, &parsed, nullptr), c.status) << c.bytes;
        if (c.status == Status::Kind::Ok) {
            EXPECT_EQ(parsed.collation, c.collation);
            EXPECT_EQ(parsed.keyExpression, "CARD_NO");
        }
    }
}

TEST(TagHeader, StoreKeepsBytesItDoesNotOwn) {
    std::array<char, kHeaderSize> bytes;
    // A filler other than zero shows up any byte that the store clears or overwrites without
    // owning it.
    bytes.fill('\x7f');
    TagHeader header;
    header.root = 0xa00;
    header.keyLength = 35;
    header.options = 0x68;
    header.descending = true;
    header.keyExpression = "UPPER(LAST_NAME)";
    header.forExpression = "!DELETED()";
    ASSERT_EQ(storeTagHeader(header, bytes), Status::Kind::Ok);
    for (std::size_t i : {4u, 8u, 11u, 15u, 16u, 300u, 494u, 501u}) {
        EXPECT_EQ(bytes[i], '\x7f') << i;
    }
    TagHeader parsed;
    ASSERT_EQ(parseTagHeader(bytes, 0x1000, &parsed, nullptr), Status::Kind::Ok);
    EXPECT_EQ(parsed.forExpression, "!DELETED()");
    EXPECT_TRUE(parsed.descending);
    // "UPPER(LAST_NAME)" has 16 characters, and its NUL makes 17.
    EXPECT_EQ(readLe16(bytes.data() + 504), 17u);  // the FOR text follows the key's NUL

    header.keyExpression = std::string(400, 'K');
    header.forExpression = std::string(111, 'F');  // 401 + 112 bytes: one too many
    EXPECT_EQ(storeTagHeader(header, bytes), Status::Kind::InvalidArgument);
}

}  // namespace
