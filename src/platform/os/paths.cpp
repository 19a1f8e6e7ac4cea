#include "platform/os/paths.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

namespace platform {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The entry of `folder` named `part` in any letter case; empty when there is none.
std::filesystem::path findIgnoringCase(const std::filesystem::path& folder, std::string_view part) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string candidate = it->path().filename().string();
        if (equalsIgnoringCase(candidate, part)) return it->path();
    }
    return {};
}

std::filesystem::path findPath(const std::filesystem::path& wanted) {
    std::error_code ec;
    if (std::filesystem::exists(wanted, ec)) return wanted;
    std::filesystem::path found = wanted.root_path();
    for (const auto& part : wanted.relative_path()) {
        std::filesystem::path next = found / part;
        if (!std::filesystem::exists(next, ec)) {
            next = findIgnoringCase(found, part.string());
            if (next.empty()) return wanted;
        }
        found = std::move(next);
    }
    return found;
}

}  // namespace

std::filesystem::path resolveTableFile(std::string_view name, std::string_view extension) {
    return findPath(mapTableName(name, extension));
}

std::filesystem::path companionName(const std::filesystem::path& file, std::string_view extension) {
    const std::string tableExtension = file.extension().string();
    const bool upper =
        tableExtension.size() > 1 && std::isupper(static_cast<unsigned char>(tableExtension[1]));
    std::string guessed(extension);
    std::transform(guessed.begin(), guessed.end(), guessed.begin(), [upper](unsigned char c) {
        return static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    });
    return file.parent_path() / (file.stem().string() + "." + guessed);
}

std::filesystem::path companionFile(const std::filesystem::path& file, std::string_view extension) {
    // The usual case costs one stat: the extension in the letter case of the table's own.
    std::error_code ec;
    const std::filesystem::path guess = companionName(file, extension);
    if (std::filesystem::exists(guess, ec)) return guess;
    std::string base = file.stem().string() + "." + std::string(extension);
    std::filesystem::path found = findIgnoringCase(file.parent_path(), base);
    if (!found.empty()) return found;
    std::transform(base.begin(), base.end(), base.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return file.parent_path() / base;
}

}  // namespace platform
