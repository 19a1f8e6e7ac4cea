// Keys computed from the fixture tables against the keys an independent engine stored in their
// compound indexes, byte for byte, and field values against python3-dbfread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/expr/expression.h"
#include "store/expr/key_encoding.h"
#include "store/coding.h"

namespace store::expr {
namespace {

namespace fs = std::filesystem;

std::uint32_t le(const std::string& bytes, std::size_t at, int size) {
    return size == 4 ? readLe32(bytes.data() + at) : readLe16(bytes.data() + at);
}

std::uint32_t be32(const std::string& bytes, std::size_t at) {
    return readBe32(bytes.data() + at);
}

// A copy of one fixture set's card table and index in a temporary folder, read into memory.
class FixtureCopy {
  public:
    explicit FixtureCopy(const std::string& set) {
        const fs::path source = fs::path(CQ_SHARED_DIR) / "fixtures" / "xbase" / set;
        if (!fs::exists(source / "card.dbf")) return;
        folder_ =
            fs::temp_directory_path() / ("expr-fixture-" + set + "-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        for (const char* name : {"card.dbf", "card.cdx"}) {
            fs::copy_file(source / name, folder_ / name, fs::copy_options::overwrite_existing);
            fs::permissions(folder_ / name, fs::perms::owner_write, fs::perm_options::add);
        }
        dbf = read(folder_ / "card.dbf");
        cdx = read(folder_ / "card.cdx");
    }
    ~FixtureCopy() {
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }
    bool present() const { return !folder_.empty(); }

    std::string dbf;
    std::string cdx;

  private:
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path folder_;
};

// The few header facts the tests need; the table code has its own full parser.
TableSchema parseSchema(const std::string& dbf) {
    TableSchema schema;
    schema.version = static_cast<std::uint8_t>(dbf[0]);
    schema.variant = schema.version == 0x30 ? TableVariant::VisualFoxPro : TableVariant::Classic;
    schema.recordCount = le(dbf, 4, 4);
    schema.headerLength = static_cast<std::uint16_t>(le(dbf, 8, 2));
    schema.recordLength = static_cast<std::uint16_t>(le(dbf, 10, 2));
    std::uint32_t offset = 1;
    for (std::size_t at = 32; at + 32 <= schema.headerLength && dbf[at] != 0x0D; at += 32) {
        FieldInfo field;
        field.name = std::string(dbf.c_str() + at);
        field.type = dbf[at + 11];
        field.offset = offset;
        field.length = static_cast<unsigned char>(dbf[at + 16]);
        field.decimals = static_cast<std::uint8_t>(dbf[at + 17]);
        offset += field.length;
        schema.fields.push_back(field);
    }
    return schema;
}

std::string_view recordOf(const FixtureCopy& copy, const TableSchema& schema, std::uint32_t recno) {
    const std::size_t at = schema.headerLength + std::size_t{recno - 1} * schema.recordLength;
    if (recno == 0 || at + schema.recordLength > copy.dbf.size()) return {};
    return std::string_view(copy.dbf).substr(at, schema.recordLength);
}

struct LeafEntry {
    std::string key;
    std::uint32_t recno = 0;
};

// Every entry of a tree in leaf order: down the first children, then along the right siblings.
std::vector<LeafEntry> walkTree(const std::string& cdx, std::uint32_t root, std::size_t keyLength,
                                char fill) {
    std::vector<LeafEntry> entries;
    std::uint32_t page = root;
    while (page + 512 <= cdx.size() && (le(cdx, page, 2) & 2) == 0) {
        page = be32(cdx, page + 12 + keyLength + 4);
    }
    std::set<std::uint32_t> seen;
    while (page != 0xFFFFFFFF && page + 512 <= cdx.size() && seen.insert(page).second) {
        const std::size_t count = le(cdx, page + 2, 2);
        const std::uint32_t recnoMask = le(cdx, page + 14, 4);
        const std::uint32_t dupMask = static_cast<unsigned char>(cdx[page + 18]);
        const std::uint32_t trailMask = static_cast<unsigned char>(cdx[page + 19]);
        const int recnoBits = cdx[page + 20];
        const int dupBits = cdx[page + 21];
        const int entryBytes = cdx[page + 23];
        std::size_t keyEnd = page + 512;
        std::string previous;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint64_t bits = 0;
            for (int b = entryBytes - 1; b >= 0; --b) {
                bits =
                    (bits << 8) | static_cast<unsigned char>(cdx[page + 24 + i * entryBytes + b]);
            }
            const std::size_t dup = i == 0 ? 0 : (bits >> recnoBits) & dupMask;
            const std::size_t trail = (bits >> (recnoBits + dupBits)) & trailMask;
            if (dup + trail > keyLength) return {};
            const std::size_t stored = keyLength - dup - trail;
            keyEnd -= stored;
            std::string key =
                previous.substr(0, dup) + cdx.substr(keyEnd, stored) + std::string(trail, fill);
            entries.push_back({key, static_cast<std::uint32_t>(bits & recnoMask)});
            previous = std::move(key);
        }
        page = le(cdx, page + 8, 4);
    }
    return entries;
}

struct TagHeader {
    std::string name;
    std::uint32_t root = 0;
    std::size_t keyLength = 0;
    bool unique = false;
    std::string keySource;
    std::string forSource;
};

std::vector<TagHeader> readTags(const std::string& cdx) {
    std::vector<TagHeader> tags;
    for (const LeafEntry& entry : walkTree(cdx, le(cdx, 0, 4), le(cdx, 12, 2), ' ')) {
        const std::uint32_t at = entry.recno;
        if (at + 1024 > cdx.size()) continue;
        TagHeader tag;
        tag.name = entry.key.substr(0, entry.key.find(' '));
        tag.root = le(cdx, at, 4);
        tag.keyLength = le(cdx, at + 12, 2);
        tag.unique = (cdx[at + 14] & 0x01) != 0;
        tag.keySource = std::string(cdx.c_str() + at + 512 + le(cdx, at + 508, 2));
        tag.forSource = std::string(cdx.c_str() + at + 512 + le(cdx, at + 504, 2));
        tags.push_back(tag);
    }
    return tags;
}

class FixtureKeys : public ::testing::TestWithParam<const char*> {};

TEST_P(FixtureKeys, EveryStoredKeyIsTheKeyOfItsRecord) {
    const FixtureCopy copy(GetParam());
    if (!copy.present()) GTEST_SKIP() << "fixtures not found under " << CQ_SHARED_DIR;
    const TableSchema schema = parseSchema(copy.dbf);
    const std::vector<TagHeader> tags = readTags(copy.cdx);
    ASSERT_GE(tags.size(), 8u);

    for (const TagHeader& tag : tags) {
        SCOPED_TRACE("tag " + tag.name + ": " + tag.keySource + " FOR " + tag.forSource);
        std::string error;
        const auto key = Expression::compile(tag.keySource, schema, &error);
        ASSERT_TRUE(key) << error;
        // Tags on a bare integer field are 4 bytes when VFP makes them and 8 when the engine
        // that made the fixtures does; both must read.
        if (!key->isBareIntegerField() || tag.keyLength != 8) {
            EXPECT_EQ(key->keyLength(), tag.keyLength);
        }
        std::optional<Expression> filter;
        if (!tag.forSource.empty()) {
            filter = Expression::compile(tag.forSource, schema, &error);
            ASSERT_TRUE(filter) << error;
            ASSERT_EQ(filter->resultType(), ValueType::Logical);
        }
        auto keyOf = [&](std::string_view record, std::uint32_t recno) {
            return encodeKey(key->evaluate(record, recno), tag.keyLength,
                             key->isBareIntegerField());
        };

        const char fill = key->resultType() == ValueType::Character ? ' ' : '\0';
        const std::vector<LeafEntry> entries = walkTree(copy.cdx, tag.root, tag.keyLength, fill);
        for (const LeafEntry& entry : entries) {
            const std::string_view record = recordOf(copy, schema, entry.recno);
            ASSERT_FALSE(record.empty()) << "record " << entry.recno;
            ASSERT_EQ(keyOf(record, entry.recno), entry.key) << "record " << entry.recno;
            if (filter) {
                ASSERT_TRUE(filter->isTrue(record)) << "record " << entry.recno;
            }
        }

        // The index holds exactly the records the FOR admits (one per key on a unique tag).
        std::size_t admitted = 0;
        std::set<std::string> distinct;
        for (std::uint32_t recno = 1; recno <= schema.recordCount; ++recno) {
            const std::string_view record = recordOf(copy, schema, recno);
            if (filter && !filter->isTrue(record)) continue;
            ++admitted;
            if (tag.unique) distinct.insert(keyOf(record, recno));
        }
        if (tag.unique && std::string_view(GetParam()) == "churned") {
            // Kept up to date record by record: a value whose holder changed is dropped, and
            // no other record with that value takes its place.
            EXPECT_LE(entries.size(), distinct.size());
        } else {
            EXPECT_EQ(entries.size(), tag.unique ? distinct.size() : admitted);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, FixtureKeys,
                         ::testing::Values("small", "vfp", "large", "expr", "churned"));

// Integer, double and date-time fields of the Visual FoxPro set, which no text key shows,
// against what python3-dbfread reads from the same records (live records, in order).
TEST(FixtureValues, VisualFoxProFieldsReadAsDbfreadReadsThem) {
    const FixtureCopy copy("vfp");
    if (!copy.present()) GTEST_SKIP() << "fixtures not found under " << CQ_SHARED_DIR;
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    const fs::path table = fs::path(CQ_SHARED_DIR) / "fixtures/xbase/vfp/card.dbf";
    const std::string command =
        "/usr/bin/python3 -c \"import sys, dbfread\n"
        "t = dbfread.DBF(sys.argv[1], ignore_missing_memofile=True)\n"
        "for r in t:\n"
        "    seen = r['LAST_SEEN'].strftime('%Y%m%d') if r['LAST_SEEN'] else ' ' * 8\n"
        "    exp = r['EXP_IRY'].strftime('%Y%m%d') if r['EXP_IRY'] else ' ' * 8\n"
        "    print('%s|%s%10d|%11d|%r' % (seen, exp, r['CARD_NO'], r['VISITS'], r['RATE']))\n"
        "\" '" +
        table.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    if (::pclose(pipe) != 0) GTEST_SKIP() << "python3-dbfread is not usable";

    const TableSchema schema = parseSchema(copy.dbf);
    std::string error;
    const auto line = Expression::compile(
        "DTOS(last_seen) + '|' + DToS( EXP_IRY ) + Str( CARD_NO, 10 ) + '|' + STR(visits, 11)",
        schema, &error);
    ASSERT_TRUE(line) << error;
    const auto rate = Expression::compile("rate", schema, &error);
    ASSERT_TRUE(rate) << error;

    std::istringstream expected(output);
    std::size_t compared = 0;
    for (std::uint32_t recno = 1; recno <= schema.recordCount; ++recno) {
        const std::string_view record = recordOf(copy, schema, recno);
        if (record.empty() || record[0] != ' ') continue;
        std::string want;
        ASSERT_TRUE(std::getline(expected, want)) << "dbfread has fewer live records";
        const std::size_t rateBar = want.rfind('|');
        EXPECT_EQ(line->evaluate(record).text, want.substr(0, rateBar)) << "record " << recno;
        // repr() prints the shortest text that reads back as the same double.
        EXPECT_EQ(rate->evaluate(record).number, std::stod(want.substr(rateBar + 1)))
            << "record " << recno;
        ++compared;
    }
    EXPECT_GT(compared, 0u);
}

}  // namespace
}  // namespace store::expr
