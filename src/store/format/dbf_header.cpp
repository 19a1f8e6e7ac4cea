#include "store/format/dbf_header.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace store {

HeaderLengths peekHeaderLengths(std::span<const char> first32) {
    if (first32.size() < kFixedHeaderSize) return {};
    return {readLe16(first32.data() + 8), readLe16(first32.data() + 10)};
}

namespace {

bool typeAllowed(char type, bool visualFoxPro) {
    switch (type) {
        case 'C':
        case 'N':
        case 'F':
        case 'D':
        case 'L':
        case 'M':
        case 'G':
        case 'B':
            return true;
        case 'I':
        case 'T':
        case 'Y':
        case '0':
            return visualFoxPro;
        default:
            return false;
    }
}

// Binary fields are read by value, so their width must be the one the type has.
bool widthFits(const FieldInfo& field, bool visualFoxPro) {
    if (field.length == 0) return false;
    switch (field.type) {
        case 'I':
            return field.length == 4;
        case 'T':
        case 'Y':
            return field.length == 8;
        case 'B':
            return !visualFoxPro || field.length == 8;
        case 'D':
            return field.length == 8;
        default:
            return true;
    }
}

}  // namespace

bool parseTableHeader(std::span<const char> header, std::int64_t fileSize, TableSchema* schema,
                      std::string* reason) {
    auto refuse = [&](const char* why) {
        if (reason) *reason = why;
        return false;
    };
    if (header.size() < kFixedHeaderSize) return refuse("header shorter than 32 bytes");
    const char* h = header.data();
    TableSchema s;
    s.version = static_cast<std::uint8_t>(h[0]);
    s.variant = s.version == 0x30 ? TableVariant::VisualFoxPro : TableVariant::Classic;
    s.updateYear = static_cast<std::uint8_t>(h[1]);
    s.updateMonth = static_cast<std::uint8_t>(h[2]);
    s.updateDay = static_cast<std::uint8_t>(h[3]);
    const std::int32_t count = static_cast<std::int32_t>(readLe32(h + 4));
    s.headerLength = readLe16(h + 8);
    s.recordLength = readLe16(h + 10);
    s.tableFlags = static_cast<std::uint8_t>(h[28]);
    s.codePage = static_cast<std::uint8_t>(h[29]);
    if (s.recordLength == 0) return refuse("record length is 0");
    if (s.headerLength <= kFixedHeaderSize) return refuse("header length is 32 or less");
    if (count < 0) return refuse("record count is negative");
    if (header.size() < s.headerLength) return refuse("file shorter than its header");
    s.recordCount = static_cast<std::uint32_t>(count);
    if (fileSize < s.headerLength) return refuse("file shorter than its header");
    const std::int64_t wholeRecords = (fileSize - s.headerLength) / s.recordLength;
    if (wholeRecords < static_cast<std::int64_t>(s.recordCount) - 1)
        return refuse("header counts more records than the file holds");

    const bool vfp = s.isVisualFoxPro();
    // The target's field list is reused with its capacity (a table reopened every pass grows it
    // once), and reserved for as many descriptors as the header length allows (a table has at
    // most 255 fields; a longer header is mostly a database container's backlink).
    s.fields = std::move(schema->fields);
    s.fields.clear();
    s.fields.reserve(std::min<std::size_t>((s.headerLength - kFixedHeaderSize) / 32, 255));
    std::uint32_t offset = 1;
    std::size_t pos = kFixedHeaderSize;
    for (;;) {
        if (pos >= s.headerLength) return refuse("field descriptors not terminated");
        if (h[pos] == '\x0D') break;
        if (pos + 32 > s.headerLength) return refuse("field descriptor beyond the header");
        const char* d = h + pos;
        FieldInfo f;
        std::size_t nameLength = 0;
        while (nameLength < 11 && d[nameLength] != '\0') ++nameLength;
        if (nameLength == 0 || nameLength > 10) return refuse("bad field name");
        f.name.assign(d, nameLength);
        for (char& c : f.name) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        f.type = static_cast<char>(std::toupper(static_cast<unsigned char>(d[11])));
        if (!typeAllowed(f.type, vfp)) return refuse("field type not accepted");
        if (f.type == 'C') {
            f.length = readLe16(d + 16);
            f.decimals = 0;
        } else {
            f.length = static_cast<unsigned char>(d[16]);
            f.decimals = static_cast<std::uint8_t>(d[17]);
        }
        f.flags = static_cast<std::uint8_t>(d[18]);
        if (!widthFits(f, vfp)) return refuse("field width not valid for its type");
        f.offset = offset;
        offset += f.length;
        if (offset > s.recordLength) return refuse("fields longer than the record");
        s.fields.push_back(std::move(f));
        pos += 32;
    }
    if (s.fields.empty()) return refuse("no fields");
    if (vfp && pos + 1 + kBacklinkSize > s.headerLength)
        return refuse("header too short for the backlink");
    *schema = std::move(s);
    return true;
}

std::string buildTableHeader(TableSchema* schema) {
    const bool vfp = schema->isVisualFoxPro();
    const std::size_t length =
        kFixedHeaderSize + 32 * schema->fields.size() + 1 + (vfp ? kBacklinkSize : 0);
    std::string out(length, '\0');
    char* h = out.data();
    h[0] = static_cast<char>(schema->version);
    h[1] = static_cast<char>(schema->updateYear);
    h[2] = static_cast<char>(schema->updateMonth);
    h[3] = static_cast<char>(schema->updateDay);
    writeLe32(h + 4, schema->recordCount);
    std::uint32_t offset = 1;
    for (std::size_t i = 0; i < schema->fields.size(); ++i) {
        FieldInfo& f = schema->fields[i];
        char* d = h + kFixedHeaderSize + 32 * i;
        std::memcpy(d, f.name.data(), f.name.size() < 10 ? f.name.size() : 10);
        d[11] = f.type;
        if (vfp) writeLe32(d + 12, offset);
        if (f.type == 'C') {
            writeLe16(d + 16, static_cast<std::uint16_t>(f.length));
        } else {
            d[16] = static_cast<char>(f.length);
            d[17] = static_cast<char>(f.decimals);
        }
        d[18] = static_cast<char>(f.flags);
        f.offset = offset;
        offset += f.length;
    }
    h[kFixedHeaderSize + 32 * schema->fields.size()] = '\x0D';
    schema->headerLength = static_cast<std::uint16_t>(length);
    schema->recordLength = static_cast<std::uint16_t>(offset);
    writeLe16(h + 8, schema->headerLength);
    writeLe16(h + 10, schema->recordLength);
    h[28] = static_cast<char>(schema->tableFlags);
    h[29] = static_cast<char>(schema->codePage);
    return out;
}

}  // namespace store
