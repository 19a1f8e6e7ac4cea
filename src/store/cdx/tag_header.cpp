#include "store/cdx/tag_header.h"

#include <algorithm>

namespace store::cdx {

namespace {

enum class CollationField { Machine, General, Unknown, NotAName };

CollationField classifyCollation(const char* field, std::string* name) {
    std::size_t letters = 0;
    while (letters < 8 && field[letters] >= 'A' && field[letters] <= 'Z') ++letters;
    for (std::size_t i = letters; i < 8; ++i) {
        if (field[i] != '\0') return CollationField::NotAName;
    }
    if (letters < 3) return CollationField::NotAName;
    name->assign(field, letters);
    if (*name == "MACHINE") return CollationField::Machine;
    if (*name == "GENERAL") return CollationField::General;
    return CollationField::Unknown;
}

// Text at pos, at most length bytes, up to its NUL.
std::string poolText(const char* pool, std::size_t pos, std::size_t length) {
    const char* begin = pool + pos;
    const char* end = std::find(begin, begin + length, '\0');
    return std::string(begin, end);
}

Status fail(std::string* problem, std::string text) {
    if (problem) *problem = std::move(text);
    return Status::of(Kind::Corrupt);
}

}  // namespace

bool isMachineCollation(const std::string& collation) {
    return collation.empty() || collation == "MACHINE";
}

Status parseTagHeader(std::span<const char, kHeaderSize> bytes, std::uint64_t fileSize,
                      TagHeader* out, std::string* problem) {
    const char* p = bytes.data();
    TagHeader header;
    header.root = readLe32(p + kRootField);
    header.keyLength = readLe16(p + 12);
    header.options = static_cast<std::uint8_t>(p[14]);
    if (!isNodeOffset(header.root) || header.root + std::uint64_t{kPageSize} > fileSize) {
        return fail(problem, "root offset " + hexOffset(header.root));
    }
    if (header.keyLength == 0 || header.keyLength > kMaxKeyLength) {
        return fail(problem, "key length " + std::to_string(header.keyLength));
    }
    std::string name;
    switch (classifyCollation(p + kCollationField, &name)) {
        case CollationField::Machine:
        case CollationField::General:
            header.collation = name;
            break;
        case CollationField::Unknown:
            return fail(problem, "unknown collation " + name);
        case CollationField::NotAName:
            break;
    }
    const std::uint16_t order = readLe16(p + 502);
    if (order > 1) return fail(problem, "order flag " + std::to_string(order));
    header.descending = order == 1;

    std::size_t forPos = readLe16(p + 504);
    std::size_t forLen = readLe16(p + 506);
    const std::size_t keyPos = readLe16(p + 508);
    std::size_t keyLen = readLe16(p + 510);
    const char* pool = p + kHeaderSize - kPoolSize;
    if (keyPos >= kPoolSize || forPos >= kPoolSize) return fail(problem, "expression position");
    if (keyLen == 0) keyLen = poolText(pool, keyPos, kPoolSize - keyPos).size() + 1;
    // Some writers leave both positions 0; the FOR text then follows the key's NUL.
    if (forPos == 0 && keyPos == 0) forPos = keyLen;
    if (forPos >= kPoolSize) return fail(problem, "expression position");
    if (forLen == 0) forLen = poolText(pool, forPos, kPoolSize - forPos).size() + 1;
    if (keyPos + keyLen > kPoolSize || forPos + forLen > kPoolSize) {
        return fail(problem, "expression lengths overflow the pool");
    }
    header.keyExpression = poolText(pool, keyPos, keyLen);
    header.forExpression = poolText(pool, forPos, forLen);
    *out = std::move(header);
    return Status::ok();
}

Status storeTagHeader(const TagHeader& header, std::span<char, kHeaderSize> bytes) {
    const std::size_t keyLen = header.keyExpression.size() + 1;
    const std::size_t forLen = header.forExpression.size() + 1;
    if (keyLen + forLen > kPoolSize || header.keyLength == 0 || header.keyLength > kMaxKeyLength ||
        header.collation.size() > 8) {
        return Status::of(Kind::InvalidArgument);
    }
    char* p = bytes.data();
    writeLe32(p + kRootField, header.root);
    writeLe16(p + 12, header.keyLength);
    p[14] = static_cast<char>(header.options);
    if (!header.collation.empty()) {
        std::fill_n(p + kCollationField, 8, '\0');
        std::copy(header.collation.begin(), header.collation.end(), p + kCollationField);
    }
    writeLe16(p + 502, header.descending ? 1 : 0);
    writeLe16(p + 504, static_cast<std::uint16_t>(keyLen));
    writeLe16(p + 506, static_cast<std::uint16_t>(forLen));
    writeLe16(p + 508, 0);
    writeLe16(p + 510, static_cast<std::uint16_t>(keyLen));
    char* pool = p + kHeaderSize - kPoolSize;
    std::fill_n(pool, kPoolSize, '\0');
    std::copy(header.keyExpression.begin(), header.keyExpression.end(), pool);
    std::copy(header.forExpression.begin(), header.forExpression.end(), pool + keyLen);
    return Status::ok();
}

}  // namespace store::cdx
