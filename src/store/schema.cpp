/*
 * Finds a field's index by its name, ignoring letter case and blanks at the end of the name asked
 * for.
 */
#include "store/schema.h"

#include <cctype>

namespace store {

int TableSchema::findField(std::string_view name) const {
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // Stored names are compared untrimmed, and the first match wins when two are equal.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string& stored = fields[i].name;
        if (stored.size() != name.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k) {
            same = std::toupper(static_cast<unsigned char>(name[k])) ==
                   std::toupper(static_cast<unsigned char>(stored[k]));
        }
        if (same) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace store
