// What every test program shares: a temporary folder that goes away with its test, whole-file
// reads and writes, and an environment variable set for one scope. No engine code: any test
// target links this (cq_test_support).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

// A new empty folder under the system's temporary folder, removed with everything in it (made
// writable first, so that folders and files a test made read-only go too).
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// Sets (or, given nullopt, unsets) a variable until the end of the scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace testing_support
