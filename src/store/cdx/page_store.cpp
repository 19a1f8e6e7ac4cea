#include "store/cdx/page_store.h"

#include <algorithm>
#include <cassert>

namespace store::cdx {

namespace {

// Every byte of an index file lies below 4 GiB, as its offsets are 32-bit: the writers above
// refuse a page beyond (FileTooLarge) before they write, so a write past it is a caller's bug.
[[maybe_unused]] bool withinOffsets(std::uint64_t offset, std::size_t size) {
    return offset <= (std::uint64_t{1} << 32) && size <= (std::uint64_t{1} << 32) - offset;
}

}  // namespace

std::string_view faultText(Kind kind) {
    switch (kind) {
        case Kind::Ok:
            return "ok";
        case Kind::EndOfTag:
            return "end of tag";
        case Kind::NotFound:
            return "entry not found";
        case Kind::Corrupt:
            return "index file corrupt";
        case Kind::ReadFailed:
            return "read error";
        case Kind::WriteFailed:
            return "write error";
        case Kind::CollationNotSupported:
            return "collation not supported for writing";
        case Kind::UnsupportedTag:
            return "tag options not supported for writing";
        case Kind::KeyTypeUnknown:
            return "key type of the tag not declared";
        case Kind::InvalidArgument:
            return "invalid argument";
        case Kind::FileTooLarge:
            return "index file would pass 4 GiB";
        default:
            return "unknown status";
    }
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

// Reads until out is full or the file ends; *got tells how far it came. A short read that has
// brought the first `needed` bytes ends it: the file ends there, and asking again would only
// cost a call that finds nothing.
Status FilePageStore::readFile(std::uint64_t offset, std::span<char> out, std::size_t needed,
                               std::size_t* got) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::int64_t n = file_.readAt(offset + done, out.subspan(done));
        if (n < 0) return Status::of(Kind::ReadFailed);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        if (done >= needed) break;
    }
    *got = done;
    return Status::ok();
}

Status FilePageStore::read(std::uint64_t offset, std::span<char> out) {
    std::size_t got = 0;
    if (!session_ || out.empty()) {
        const Status s = readFile(offset, out, out.size(), &got);
        if (s != Kind::Ok) return s;
        return Status::of(got == out.size() ? Kind::Ok : Kind::Corrupt);
    }
    const std::uint64_t first = offset / kPageSize * kPageSize;
    const std::uint64_t end = offset + out.size();
    const std::uint64_t last = (end + kPageSize - 1) / kPageSize * kPageSize;
    bool kept = true;
    for (std::uint64_t at = first; at < last && kept; at += kPageSize) kept = blocks_.contains(at);
    if (kept) {
        for (std::uint64_t at = first; at < last; at += kPageSize) {
            const Page& block = blocks_.find(at)->second;
            const std::uint64_t from = std::max(at, offset);
            const std::uint64_t to = std::min(at + kPageSize, end);
            std::copy_n(block.data() + (from - at), to - from, out.data() + (from - offset));
        }
        ++hits_;
        return Status::ok();
    }
    // The whole blocks around the range in one read, so that a later read of any part of them
    // (the root pointer, then the header's other fields) is served without the file. A block
    // holding held writes is newer than the file: it stays, and its bytes are the ones read.
    span_.resize(last - first);
    const Status s = readFile(first, span_, end - first, &got);
    if (s != Kind::Ok) return s;
    for (auto it = dirty_.lower_bound(first); it != dirty_.end() && *it < last; ++it) {
        const std::uint64_t at = *it;
        std::copy_n(blocks_.find(at)->second.data(), kPageSize, span_.data() + (at - first));
        got = std::max<std::size_t>(got, std::min(at + kPageSize, heldEnd_) - first);
    }
    if (got < end - first) return Status::of(Kind::Corrupt);  // the file ends inside the range
    std::copy_n(span_.data() + (offset - first), out.size(), out.data());
    for (std::uint64_t at = first; at + kPageSize <= first + got; at += kPageSize) {
        if (dirty_.contains(at)) continue;
        if (blocks_.size() >= kMaxSessionBlocks && !blocks_.contains(at)) break;
        Page& block = blocks_[at];
        std::copy_n(span_.data() + (at - first), kPageSize, block.data());
    }
    return Status::ok();
}

Status FilePageStore::write(std::uint64_t offset, std::span<const char> data) {
    assert(withinOffsets(offset, data.size()) && "writers refuse a page past 32-bit offsets");
    if (holding_) return holdWrite(offset, data);
    if (!file_.writeAt(offset, data)) {
        blocks_.clear();  // part of the range may have reached the file
        return Status::of(Kind::WriteFailed);
    }
    if (blocks_.empty()) return Status::ok();
    const std::uint64_t end = offset + data.size();
    for (std::uint64_t at = offset / kPageSize * kPageSize; at < end; at += kPageSize) {
        const auto it = blocks_.find(at);
        if (it == blocks_.end()) continue;
        const std::uint64_t from = std::max(at, offset);
        const std::uint64_t to = std::min(at + kPageSize, end);
        std::copy_n(data.data() + (from - offset), to - from, it->second.data() + (from - at));
    }
    return Status::ok();
}

void FilePageStore::holdWrites() {
    assert(session_ && "writes are held only under the index lock");
    if (holding_) return;
    const std::int64_t size = file_.size();
    fileEnd_ = heldEnd_ = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    holding_ = true;
}

// A held write changes the kept blocks it touches: a block not kept yet is read first (or, past
// the file's end, starts as zeros), so that every block marked dirty holds its whole content.
Status FilePageStore::holdWrite(std::uint64_t offset, std::span<const char> data) {
    const std::uint64_t end = offset + data.size();
    for (std::uint64_t at = offset / kPageSize * kPageSize; at < end; at += kPageSize) {
        auto it = blocks_.find(at);
        if (it == blocks_.end()) {
            Page block{};
            if (at < heldEnd_) {
                std::size_t got = 0;
                const std::size_t inFile =
                    static_cast<std::size_t>(std::min<std::uint64_t>(kPageSize, heldEnd_ - at));
                if (const Status s = readFile(at, block, inFile, &got); s != Kind::Ok) return s;
            }
            it = blocks_.emplace(at, block).first;
        }
        const std::uint64_t from = std::max(at, offset);
        const std::uint64_t to = std::min(at + kPageSize, end);
        std::copy_n(data.data() + (from - offset), to - from, it->second.data() + (from - at));
        dirty_.insert(at);
    }
    heldEnd_ = std::max(heldEnd_, end);
    return Status::ok();
}

// The held blocks in offset order, runs of adjacent ones in one write each; a block at the end
// is written only as far as the held bytes (or the file) reach, so the file grows exactly as
// the writes would have grown it.
Status FilePageStore::writeHeld() {
    assert(holding_ && "writes are held");
    std::vector<char> run;
    std::uint64_t runStart = 0;
    auto writeRun = [&]() -> Status {
        if (run.empty()) return Status::ok();
        const bool written = file_.writeAt(runStart, run);
        run.clear();
        return written ? Status::ok() : Status::of(Kind::WriteFailed);
    };
    Status s = Status::ok();
    for (const std::uint64_t at : dirty_) {
        if (!run.empty() && runStart + run.size() != at && !(s = writeRun()).isOk()) break;
        if (run.empty()) runStart = at;
        const Page& block = blocks_.find(at)->second;
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPageSize, heldEnd_ - at));
        run.insert(run.end(), block.data(), block.data() + length);
    }
    if (s.isOk()) s = writeRun();
    holding_ = false;
    dirty_.clear();
    if (!s.isOk()) blocks_.clear();  // part of it may have reached the file
    return s;
}

void FilePageStore::dropHeld() {
    if (!holding_) return;
    // The kept blocks hold what never reached the file: all of them go.
    holding_ = false;
    dirty_.clear();
    blocks_.clear();
}

void FilePageStore::endSession() {
    assert(!holding_ && "held writes are written or dropped before the session ends");
    session_ = false;
    std::unordered_map<std::uint64_t, Page>().swap(blocks_);
    std::vector<char>().swap(span_);
}

std::optional<std::uint64_t> FilePageStore::size() {
    if (holding_) return heldEnd_;
    const std::int64_t s = file_.size();
    if (s < 0) return std::nullopt;
    return static_cast<std::uint64_t>(s);
}

Status MemoryPageStore::read(std::uint64_t offset, std::span<char> out) {
    if (offset > bytes_.size() || bytes_.size() - offset < out.size())
        return Status::of(Kind::Corrupt);
    std::copy_n(bytes_.data() + offset, out.size(), out.data());
    return Status::ok();
}

Status MemoryPageStore::write(std::uint64_t offset, std::span<const char> data) {
    assert(withinOffsets(offset, data.size()) && "writers refuse a page past 32-bit offsets");
    if (offset + data.size() > bytes_.size()) bytes_.resize(offset + data.size(), '\0');
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return Status::ok();
}

}  // namespace store::cdx
