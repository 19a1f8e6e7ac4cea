/*
 * Gives tests scratch folders, whole-file input and output, and temporary environment changes.
 * TempDir and ScopedEnv act in their constructors and undo it in their destructors, so nested
 * ScopedEnv objects on one variable restore its earlier values in reverse order.
 */
#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace testing_support {

namespace fs = std::filesystem;

#ifdef _WIN32
TempDir::TempDir() {
    // No mkdtemp here: a name made of this process's number, a counter and the clock, tried
    // until one is new.
    static unsigned counter = 0;
    for (;;) {
        const std::string name = "cq-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                 std::to_string(++counter) + "-" +
                                 std::to_string(::GetTickCount64() % 100000);
        path_ = fs::temp_directory_path() / name;
        if (::CreateDirectoryW(path_.c_str(), nullptr)) return;
        // Only a name clash is worth another try; another error would probably recur and keep the
        // loop going.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return;
    }
}
#else
TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "cq-test-XXXXXX").string();
    // mkdtemp fills in the X characters in place. On failure path_ stays empty, which the
    // destructor checks.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}
#endif

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(path_, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        // Done before increment descends, so a folder made unreadable can still be listed and
        // emptied.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    fs::remove_all(path_, error);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

namespace {
// On Windows an empty text removes the variable, so unset and empty are the same there.
void setVariable(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
#endif
}
}  // namespace

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string because changing the variable can invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    setVariable(name_, value);
}

ScopedEnv::~ScopedEnv() {
    setVariable(name_, old_);
}

}  // namespace testing_support
