// Helpers of the index layer tests: fixture copies in temporary folders, the expected walks
// of the fixtures, numeric key bytes, and a minimal table reader to check key bytes against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/os/file.h"
#include "store/cdx/index_file.h"
#include "temp_dir.h"

namespace cdxtest {

std::filesystem::path sharedFixtures();  // empty when the shared folder is missing

using testing_support::TempDir;

// Copies fixtures/xbase/<set>/<name> into dir and makes the copy writable.
std::filesystem::path copyFixture(const std::string& set, const std::string& name,
                                  const TempDir& dir);

struct ExpectedTag {
    std::string keyExpression;
    std::string forExpression;
    bool unique = false;
    bool descending = false;
    std::vector<std::uint32_t> recnos;  // in the tag's own order
};
std::map<std::string, ExpectedTag> readExpectedTags(const std::filesystem::path& tagsTxt);

// Character tags of the fixture card indexes; all their other tags have numeric keys.
bool isCharacterTag(const std::string& name);

// Opens path read-write and declares every tag's key type as the fixture README gives it.
store::Status openFixtureIndex(const std::filesystem::path& path, platform::File* file,
                               store::cdx::IndexFile* index);

// 8-byte ordered key of a number: big-endian double, sign bit flipped, or all bits when < 0.
std::string numericKey(double value);

std::vector<std::uint32_t> recnosOf(const std::vector<store::cdx::Entry>& entries);
bool envFlag(const char* name);

// Field texts of a table file, by field name, record numbers from 1.
class TableReader {
  public:
    explicit TableReader(const std::filesystem::path& path);
    std::string field(std::uint32_t recno, const std::string& name) const;
    std::uint32_t recordCount() const { return count_; }

  private:
    std::string bytes_;
    std::uint32_t count_ = 0;
    std::uint32_t headerLength_ = 0;
    std::uint32_t recordLength_ = 0;
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> fields_;  // offset, width
};

}  // namespace cdxtest
