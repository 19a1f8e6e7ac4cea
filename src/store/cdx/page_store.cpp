#include "store/cdx/page_store.h"

#include <algorithm>

namespace store::cdx {

std::string_view toString(CdxStatus status) {
    switch (status) {
        case CdxStatus::Ok:
            return "ok";
        case CdxStatus::EndOfTag:
            return "end of tag";
        case CdxStatus::NotFound:
            return "entry not found";
        case CdxStatus::Corrupt:
            return "index file corrupt";
        case CdxStatus::ReadError:
            return "read error";
        case CdxStatus::WriteError:
            return "write error";
        case CdxStatus::CollationNotSupported:
            return "collation not supported for writing";
        case CdxStatus::UnsupportedTag:
            return "tag options not supported for writing";
        case CdxStatus::KeyTypeUnknown:
            return "key type of the tag not declared";
        case CdxStatus::InvalidArgument:
            return "invalid argument";
        case CdxStatus::FileTooLarge:
            return "index file would pass 4 GiB";
    }
    return "unknown status";
}

std::string hexOffset(std::uint32_t offset) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "0x";
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
        const unsigned digit = (offset >> shift) & 0xF;
        if (digit != 0 || started || shift == 0) {
            text += kDigits[digit];
            started = true;
        }
    }
    return text;
}

CdxStatus FilePageStore::read(std::uint64_t offset, std::span<char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::int64_t got = file_.readAt(offset + done, out.subspan(done));
        if (got < 0) return CdxStatus::ReadError;
        if (got == 0) return CdxStatus::Corrupt;  // the file ends inside the range
        done += static_cast<std::size_t>(got);
    }
    return CdxStatus::Ok;
}

CdxStatus FilePageStore::write(std::uint64_t offset, std::span<const char> data) {
    return file_.writeAt(offset, data) ? CdxStatus::Ok : CdxStatus::WriteError;
}

std::optional<std::uint64_t> FilePageStore::size() {
    const std::int64_t s = file_.size();
    if (s < 0) return std::nullopt;
    return static_cast<std::uint64_t>(s);
}

CdxStatus MemoryPageStore::read(std::uint64_t offset, std::span<char> out) {
    if (offset > bytes_.size() || bytes_.size() - offset < out.size()) return CdxStatus::Corrupt;
    std::copy_n(bytes_.data() + offset, out.size(), out.data());
    return CdxStatus::Ok;
}

CdxStatus MemoryPageStore::write(std::uint64_t offset, std::span<const char> data) {
    if (offset + data.size() > bytes_.size()) bytes_.resize(offset + data.size(), '\0');
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return CdxStatus::Ok;
}

}  // namespace store::cdx
