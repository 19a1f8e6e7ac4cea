// Table names on Linux: the installation's Windows names mapped onto this system's files.
#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

#include "platform/os/paths.h"

namespace platform {

std::filesystem::path mapTableName(std::string_view name, std::string_view extension) {
    std::string text(name);
    if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':')
        text.erase(0, 2);
    std::replace(text.begin(), text.end(), '\\', '/');
    std::filesystem::path path(text);
    if (!path.has_extension() && !extension.empty()) path += "." + std::string(extension);
    std::error_code ec;
    // The utility never changes its working directory, so it is asked for once, not at every
    // open of every pass.
    static const std::filesystem::path workingDirectory = std::filesystem::current_path(ec);
    if (path.is_relative()) path = workingDirectory / path;
    return path.lexically_normal();
}

}  // namespace platform
