// Byte storage under a compound index file, and the page counters of the index layer.
//
// FilePageStore goes to a platform::File. Outside a session every read goes to the file, since
// other programs change it between operations. A session spans one hold of the index lock, when
// no other program may change the file: the 512-byte blocks read in it are kept and served
// again, writes go to the file and update the kept blocks, and endSession() drops them all (so
// does a failed write, which leaves the file's bytes unknown). MemoryPageStore holds the bytes
// in memory, for fuzzing and scratch use, and keeps no session.
// A session may also hold its writes back (holdWrites): they change the kept blocks only, which
// every read of the session (and size()) sees, and reach the file together at writeHeld(), in
// the order of their offsets; endSession() is then refused until writeHeld() or dropHeld(). A
// group commit uses this to keep an index's changes off the file until the records they point
// at are written with them, under one hold of the index lock.
// read() is exact: a file that ends before the range is Corrupt, an OS failure a ReadError.
// write() is given a range below 4 GiB, the reach of the format's offsets (asserted).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os/file.h"
#include "store/cdx/cdx_types.h"

namespace store::cdx {

class PageStore {
  public:
    virtual ~PageStore() = default;
    virtual Status read(std::uint64_t offset, std::span<char> out) = 0;
    virtual Status write(std::uint64_t offset, std::span<const char> data) = 0;
    virtual std::optional<std::uint64_t> size() = 0;
    // Only under the index lock; endSession() is safe to call when none is open.
    virtual void beginSession() {}
    virtual void endSession() {}
    // Reads served from a session's blocks without reaching the file, since construction.
    virtual std::uint64_t sessionHits() const { return 0; }
    // Held writes (see the top): a store that cannot hold writes them at once.
    virtual void holdWrites() {}
    virtual bool holdsWrites() const { return false; }
    virtual Status writeHeld() { return Status::ok(); }
    virtual void dropHeld() {}
};

class FilePageStore final : public PageStore {
  public:
    // Blocks one session keeps at most (2 MiB); past that, further blocks are read each time.
    static constexpr std::size_t kMaxSessionBlocks = 4096;

    explicit FilePageStore(platform::File& file) : file_(file) {}
    Status read(std::uint64_t offset, std::span<char> out) override;
    Status write(std::uint64_t offset, std::span<const char> data) override;
    std::optional<std::uint64_t> size() override;
    void beginSession() override { session_ = true; }
    void endSession() override;
    std::uint64_t sessionHits() const override { return hits_; }
    std::size_t sessionBlocks() const { return blocks_.size(); }
    void holdWrites() override;
    bool holdsWrites() const override { return holding_; }
    Status writeHeld() override;
    void dropHeld() override;

  private:
    Status readFile(std::uint64_t offset, std::span<char> out, std::size_t needed,
                    std::size_t* got);
    Status holdWrite(std::uint64_t offset, std::span<const char> data);

    platform::File& file_;
    bool session_ = false;
    std::unordered_map<std::uint64_t, Page> blocks_;  // by offset, a multiple of 512
    // Held writes: the blocks they changed (kept in blocks_, never dropped for the bound), the
    // file's size when holding began and where the held bytes end.
    bool holding_ = false;
    std::set<std::uint64_t> dirty_;
    std::uint64_t fileEnd_ = 0;
    std::uint64_t heldEnd_ = 0;
    std::vector<char> span_;                          // whole blocks around one missed read
    std::uint64_t hits_ = 0;
};

class MemoryPageStore final : public PageStore {
  public:
    MemoryPageStore() = default;
    explicit MemoryPageStore(std::string bytes) : bytes_(std::move(bytes)) {}
    Status read(std::uint64_t offset, std::span<char> out) override;
    Status write(std::uint64_t offset, std::span<const char> data) override;
    std::optional<std::uint64_t> size() override { return bytes_.size(); }
    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

// What the index layer asked of its storage: node pages (512 bytes) and header fields.
struct CdxCounters {
    std::uint64_t pageReads = 0;  // from the file
    std::uint64_t pageHits = 0;   // served by the write session's kept blocks
    std::uint64_t pageWrites = 0;
    std::uint64_t headerReads = 0;
    std::uint64_t headerWrites = 0;
};

}  // namespace store::cdx
