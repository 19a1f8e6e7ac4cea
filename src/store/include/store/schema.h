// The shape of a table as its header describes it: variant, lengths and field descriptors.
// Parsed and checked by dbf_header.h; read by every layer above the table file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace store {

enum class TableVariant { Classic, VisualFoxPro };

struct FieldInfo {
    std::string name;          // as stored, upper case, without padding
    char type = 'C';           // C N F D L M G B I T Y 0
    std::uint32_t offset = 0;  // within the record; the deletion flag is byte 0
    std::uint32_t length = 0;
    std::uint8_t decimals = 0;
    std::uint8_t flags = 0;  // Visual FoxPro field flags
};

struct TableSchema {
    TableVariant variant = TableVariant::Classic;
    std::uint8_t version = 0x03;
    std::uint32_t recordCount = 0;  // as the header said when it was read
    std::uint16_t headerLength = 0;
    std::uint16_t recordLength = 0;
    std::uint8_t tableFlags = 0;
    std::uint8_t codePage = 0;
    std::uint8_t updateYear = 0, updateMonth = 0, updateDay = 0;
    std::vector<FieldInfo> fields;

    bool hasProductionIndex() const { return (tableFlags & 0x01) != 0; }
    bool isVisualFoxPro() const { return variant == TableVariant::VisualFoxPro; }
    // Index of the field, matched without regard to ASCII letter case and trailing blanks; -1 if
    // none. Relies on the stored names being upper case, as the header parser leaves them.
    int findField(std::string_view name) const;
};

}  // namespace store
