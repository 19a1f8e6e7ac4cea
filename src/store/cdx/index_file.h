// A compound index file: the tag directory at offset 0 and the trees of its tags.
//
// open() reads the file header, walks the directory (tag names, each with the offset of its
// 1024-byte header) and parses every tag header; any fault makes the whole file Corrupt. The
// caller owns the file and takes the index lock around every call; no page is kept between
// calls, only the tag list, except within a write session (one hold of the index lock). Keys
// are byte strings of the tag's key length, entries are (key, record number); what a key means
// (the key expression, the FOR condition) is the caller's.
//
// Writes are refused, with the file untouched, on a tag with a non-machine collation
// (CollationNotSupported), with option bits this layer does not maintain (UnsupportedTag),
// or before setCharacterKeys() has declared the tag's key type (KeyTypeUnknown): the fill
// byte of the trailing-byte compression is 0x20 for character keys and 0x00 for all others,
// and only the key expression tells which. Reading works on every tag; a collated tag stores
// collation weights and is read with the fill byte 0x00 whatever was declared.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/file.h"
#include "store/cdx/page_store.h"
#include "store/cdx/tree.h"

namespace store::cdx {

struct TagInfo {
    std::string name;  // upper case as stored, at most 10 characters
    std::uint32_t headerOffset = 0;
    std::uint16_t keyLength = 0;
    std::uint8_t options = 0;
    bool descending = false;
    bool unique = false;
    std::string keyExpression;
    std::string forExpression;
    std::string collation;  // "" (machine order), "MACHINE" or "GENERAL"
    bool characterKeys = false;
    bool keyTypeKnown = false;
};

struct TagDefinition {
    std::string name;  // 1 to 10 characters; stored in upper case
    std::uint16_t keyLength = 0;
    bool unique = false;
    bool descending = false;
    std::string keyExpression;
    std::string forExpression;  // empty: no FOR condition
    bool characterKeys = false;
};

class IndexFile {
  public:
    IndexFile() = default;
    IndexFile(IndexFile&&) noexcept = default;
    IndexFile& operator=(IndexFile&&) noexcept = default;

    // The File must outlive the IndexFile.
    static Status open(platform::File& file, IndexFile* out);
    static Status open(std::unique_ptr<PageStore> store, IndexFile* out);

    // Lays out a new file in an empty one: file header at 0, the directory's root leaf at
    // 1024, then each tag's header followed by its empty root leaf, in the given order.
    static Status create(platform::File& emptyFile, std::span<const TagDefinition> tags);
    static Status create(PageStore& emptyStore, std::span<const TagDefinition> tags);

    // Tags in the order of their headers in the file (the order they were created in).
    const std::vector<TagInfo>& tags() const { return tags_; }
    // Index of the tag named so, without regard to case and trailing blanks, compared over at
    // most 10 characters; -1 when there is none.
    int findTag(std::string_view name) const;
    Status setCharacterKeys(int tag, bool characterKeys);

    Status seek(int tag, std::string_view key, SeekResult* out);
    Status contains(int tag, std::string_view key, std::uint32_t recno, bool* present);
    Status first(int tag, Entry* out);
    Status last(int tag, Entry* out);
    Status next(int tag, const Entry& after, Entry* out);
    Status previous(int tag, const Entry& before, Entry* out);
    Status step(int tag, const Entry& from, bool forward, LeafCursor* cursor, Entry* out);
    Status walk(int tag, std::vector<Entry>* out);
    Status depth(int tag, int* levels);

    Status insert(int tag, std::string_view key, std::uint32_t recno, bool* added = nullptr);
    Status remove(int tag, std::string_view key, std::uint32_t recno);
    // entries: ascending (key, record number), no entry twice; on a unique tag only the first
    // record of each key value is kept.
    Status rebuild(int tag, std::vector<Entry> entries);
    // Every tag rebuilt at once (entries[i] as for rebuild(i)), the file's pages used anew: the
    // file header, the directory, the tag headers and the tags' roots stay where they are, so
    // that a reader's tag list stays right and the file opens at every step; every other page
    // is taken from the lowest offset that none of those nor the current trees hold (readers
    // take no lock and may still walk them), so pages of earlier trees are used again and the
    // file holds at most about two sets of trees.
    // *end: where the last page ends, for the caller to cut the file there. Only for a caller
    // that shuts out every other writer of the file and of the table (a failure leaves tags for
    // a rebuild to put right, never the directory or a header). A directory of more than one page,
    // or a free-page list kept by another program, keeps the pages at the end as rebuild() does;
    // *end is then 0.
    Status rebuildAll(std::vector<std::vector<Entry>> entries, std::uint64_t* end);

    // Between taking the index lock and releasing it: pages read once are served again from
    // memory until endWriteSession(), which the holder calls before the lock is released, on
    // every path. Only then, as no other program changes the file while the lock is held.
    void beginWriteSession();
    void endWriteSession();
    // Inside a write session: the writes held back in memory until writeHeld(), or dropped
    // (page_store.h); this index's reads see them.
    void holdWrites();
    Status writeHeld();
    void dropHeld();

    // Adds one to the big-endian change counter at offset 8; once at the end of every write
    // session, before the index lock is released, so that peers drop their cached pages.
    Status bumpChangeCounter();
    Status readChangeCounter(std::uint32_t* value);

    std::vector<std::string> verify(int tag);
    std::vector<std::string> verifyDirectory();

    // Ordinary writes (insert, remove) take pages from and give them back to `pages` instead of
    // taking new ones at the end; for tests that play a writer keeping a free-page list.
    void setPageAllocator(PageAllocator* pages) { pageAllocator_ = pages; }

    const CdxCounters& counters() const { return counters_; }
    void resetCounters() { counters_ = CdxCounters{}; }

  private:
    bool validTag(int tag) const {
        return tag >= 0 && static_cast<std::size_t>(tag) < tags_.size();
    }
    TreeRef treeRef(int tag) const;
    Tree tree(int tag) { return Tree(*store_, counters_, treeRef(tag), pageAllocator_); }
    Status checkWritable(int tag) const;
    Status prepareRebuild(int tag, std::vector<Entry>& entries) const;
    // Appends every page of the tag's tree under `root` to out.
    Status treePages(int tag, std::uint32_t root, std::vector<std::uint32_t>* out);

    std::unique_ptr<PageStore> store_;
    std::vector<TagInfo> tags_;
    std::uint16_t directoryKeyLength_ = kTagNameLength;
    CdxCounters counters_;
    PageAllocator* pageAllocator_ = nullptr;
};

}  // namespace store::cdx
