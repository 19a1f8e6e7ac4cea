#include "store/schema.h"

namespace store {

namespace {
// ASCII rules on purpose: field names are ASCII, and the C library's toupper is a call per
// character through the locale, which the command processor's many lookups pay for.
constexpr char upperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
}  // namespace

int TableSchema::findField(std::string_view name) const {
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // The stored names are upper case already: the sought one is upper-cased once, then every
    // candidate of its length is compared byte for byte.
    char upper[16];
    if (name.size() > sizeof upper) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const std::string& stored = fields[i].name;
            if (stored.size() != name.size()) continue;
            std::size_t k = 0;
            while (k < name.size() && stored[k] == upperAscii(name[k])) ++k;
            if (k == name.size()) return static_cast<int>(i);
        }
        return -1;
    }
    for (std::size_t k = 0; k < name.size(); ++k) upper[k] = upperAscii(name[k]);
    const std::string_view sought(upper, name.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (std::string_view(fields[i].name) == sought) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace store
