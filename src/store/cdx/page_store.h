// Byte storage under a compound index file, and the page counters of the index layer.
//
// FilePageStore goes straight to a platform::File (no cache: other programs change the file
// between operations). MemoryPageStore holds the bytes in memory, for fuzzing and scratch use.
// read() is exact: a file that ends before the range is Corrupt, an OS failure a ReadError.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/file.h"
#include "store/cdx/cdx_types.h"

namespace store::cdx {

class PageStore {
  public:
    virtual ~PageStore() = default;
    virtual CdxStatus read(std::uint64_t offset, std::span<char> out) = 0;
    virtual CdxStatus write(std::uint64_t offset, std::span<const char> data) = 0;
    virtual std::optional<std::uint64_t> size() = 0;
};

class FilePageStore final : public PageStore {
  public:
    explicit FilePageStore(platform::File& file) : file_(file) {}
    CdxStatus read(std::uint64_t offset, std::span<char> out) override;
    CdxStatus write(std::uint64_t offset, std::span<const char> data) override;
    std::optional<std::uint64_t> size() override;

  private:
    platform::File& file_;
};

class MemoryPageStore final : public PageStore {
  public:
    MemoryPageStore() = default;
    explicit MemoryPageStore(std::string bytes) : bytes_(std::move(bytes)) {}
    CdxStatus read(std::uint64_t offset, std::span<char> out) override;
    CdxStatus write(std::uint64_t offset, std::span<const char> data) override;
    std::optional<std::uint64_t> size() override { return bytes_.size(); }
    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

// What the index layer asked of its storage: node pages (512 bytes) and header fields.
struct CdxCounters {
    std::uint64_t pageReads = 0;
    std::uint64_t pageWrites = 0;
    std::uint64_t headerReads = 0;
    std::uint64_t headerWrites = 0;
};

}  // namespace store::cdx
