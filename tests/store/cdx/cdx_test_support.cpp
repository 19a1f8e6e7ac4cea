/*
 * Ties the index layer tests to the shared fixture folder. A test copies or opens a fixture, gets
 * each tag's key type declared by openFixtureIndex, and compares the index's walks with the record
 * numbers parsed from the expected-tags text. TableReader and numericKey supply an independent
 * route from a table record to its key bytes, so keys can be checked without asking the index code
 * itself.
 */
#include "cdx_test_support.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

namespace cdxtest {

namespace fs = std::filesystem;
using store::Status;

fs::path sharedFixtures() {
    const fs::path dir = fs::path(CQ_SHARED_DIR) / "fixtures" / "xbase";
    return fs::exists(dir / "README.md") ? dir : fs::path();
}

// The set name becomes part of the file name, so vfp/card.cdx lands as vfp-card.cdx and equally
// named files of two sets can share one folder.
fs::path copyFixture(const std::string& set, const std::string& name, const TempDir& dir) {
    const fs::path target = dir.path() / (set + "-" + name);
    fs::copy_file(sharedFixtures() / set / name, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    return target;
}

std::map<std::string, ExpectedTag> readExpectedTags(const fs::path& tagsTxt) {
    std::map<std::string, ExpectedTag> tags;
    std::ifstream in(tagsTxt);
    std::string line;
    // Points into the map; std::map never moves its elements, so the pointer stays valid while
    // later tags are inserted.
    ExpectedTag* current = nullptr;
    while (std::getline(in, line)) {
        auto rest = [&](std::size_t n) { return line.size() > n ? line.substr(n) : std::string(); };
        if (line.rfind("tag ", 0) == 0) {
            current = &tags[rest(4)];
        } else if (current == nullptr) {
            continue;
        } else if (line.rfind("key ", 0) == 0) {
            current->keyExpression = rest(4);
        } else if (line.rfind("for", 0) == 0) {
            // A bare "for" line without a filter is shorter than four characters, so rest(4)
            // yields an empty expression instead of throwing.
            std::string text = rest(4);
            while (!text.empty() && text.back() == ' ') text.pop_back();
            current->forExpression = text;
        } else if (line.rfind("unique ", 0) == 0) {
            current->unique = rest(7) == "yes";
        } else if (line.rfind("descending ", 0) == 0) {
            current->descending = rest(11) == "yes";
        } else if (line.rfind("recnos", 0) == 0) {
            std::istringstream numbers(rest(6));
            std::uint32_t n = 0;
            while (numbers >> n) current->recnos.push_back(n);
        }
    }
    return tags;
}

bool isCharacterTag(const std::string& name) {
    static const std::set<std::string> kCharacterTags = {
        "NAME",     "EXPIRY", "UNAME",   "T_DTOC",  "T_YMD",  "T_PADL", "T_IIF",
        "T_SUBSTR", "T_STRD", "T_LTRIM", "T_RECNO", "T_REPL", "T_AT"};
    return kCharacterTags.count(name) != 0;
}

Status openFixtureIndex(const fs::path& path, platform::File* file, store::cdx::IndexFile* index) {
    platform::Error error;
    *file = platform::File::open(path, platform::OpenMode::ReadWrite, &error);
    if (!file->isOpen()) return Status::of(Status::Kind::ReadFailed);
    const Status s = store::cdx::IndexFile::open(*file, index);
    if (s != Status::Kind::Ok) return s;
    for (std::size_t i = 0; i < index->tags().size(); ++i) {
        (void)index->setCharacterKeys(static_cast<int>(i), isCharacterTag(index->tags()[i].name));
    }
    return Status::ok();
}

std::string numericKey(double value) {
    if (value == 0.0) value = 0.0;  // -0.0 sorts as 0
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    // Makes byte order equal numeric order: 1.0 is 3FF0... and becomes BFF0..., -1.0 is BFF0...
    // and becomes 400F..., so -1.0 sorts first. Negatives need all bits flipped because a larger
    // magnitude must sort lower.
    bits = value < 0 ? ~bits : bits ^ (1ull << 63);
    std::string key(8, '\0');
    for (int i = 0; i < 8; ++i) key[i] = static_cast<char>((bits >> (8 * (7 - i))) & 0xFF);
    return key;
}

std::vector<std::uint32_t> recnosOf(const std::vector<store::cdx::Entry>& entries) {
    std::vector<std::uint32_t> recnos;
    recnos.reserve(entries.size());
    for (const auto& e : entries) recnos.push_back(e.recno);
    return recnos;
}

bool envFlag(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

TableReader::TableReader(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code error;
    bytes_.resize(fs::file_size(path, error));
    in.read(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
    if (bytes_.size() < 32) return;
    auto le = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes_[at + i]);
        return v;
    };
    count_ = le(4, 4);
    headerLength_ = le(8, 2);
    recordLength_ = le(10, 2);
    // Field data starts at 1 because byte 0 of each record is the deletion flag.
    std::uint32_t offset = 1;
    // Descriptors are 32 bytes each and end at a 0x0D byte or at the header's length, whichever
    // comes first.
    for (std::size_t at = 32; at + 32 <= headerLength_ && bytes_[at] != 0x0D; at += 32) {
        std::string name(bytes_.data() + at, 11);
        name.resize(std::strlen(name.c_str()));
        const std::uint32_t width = static_cast<unsigned char>(bytes_[at + 16]);
        fields_[name] = {offset, width};
        offset += width;
    }
}

std::string TableReader::field(std::uint32_t recno, const std::string& name) const {
    const auto it = fields_.find(name);
    if (it == fields_.end() || recno == 0 || recno > count_) return {};
    // With a 296-byte header, 50-byte records and a field at offset 1, record 3 reads from 296 + 2
    // * 50 + 1 = 397. The text keeps its padding.
    const std::size_t at =
        headerLength_ + std::size_t{recno - 1} * recordLength_ + it->second.first;
    return bytes_.substr(at, it->second.second);
}

}  // namespace cdxtest
