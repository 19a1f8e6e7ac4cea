// Operations on one compact B+tree of the index file: a tag or the tag directory.
//
// Every call reads what it needs from the store (the root offset from the header, then one page
// per level) and keeps nothing afterwards, because other programs change the file between
// calls; the caller holds the index lock around each call. Within one hold of the lock the
// store may serve a page read before (PageStore sessions). Entries are kept in ascending
// (key, record number) order on the leaves; a descending tag differs only in the direction its
// reader walks, which seek() takes into account.
//
// Writes keep every structural rule: each interior entry equals its child's last entry on
// every level, the left/right chains of every level are exact, no non-root node is empty, and
// an emptied root becomes an empty root leaf. Split pages and new levels are taken at the end
// of the file (its length stays a multiple of 512); the root keeps its offset, so the header
// never changes. Pages that leave the tree are not reused. A write call plans all its pages
// first and then writes them: a failure in planning leaves the file untouched. A neighbour
// whose sibling field is patched is read first and must point back at the node in question.
//
// The caller (IndexFile, which checks its own arguments) keeps the preconditions, asserted here:
// keys of the key length (a seek text at most that long), rebuild's entries strictly ascending,
// a cursor that only a step has set.
#pragma once

#include <cassert>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "store/cdx/node_codec.h"
#include "store/cdx/page_store.h"

namespace store::cdx {

struct TreeRef {
    std::uint32_t headerOffset = 0;  // the root offset is in the header's first 4 bytes
    KeyFormat format;
    bool unique = false;  // a key value is stored once, with the first record inserted
    // The root offset when the caller has just read the header (0: read it from the header).
    std::uint32_t knownRoot = 0;
};

enum class SeekOutcome {
    Found,  // on the first entry (in the tag's order) whose key starts with the search text
    After,  // not found; on the next entry in the tag's order
    End,    // not found and no entry follows
};

// Where a rebuild puts the pages other than the root, when the file's free pages are known.
// Given to a Tree for its ordinary writes as well, it also takes the pages that leave the tree
// (release, after the write that unlinked them): the policy of writers that keep a free-page
// list. This engine's own writes take new pages at the end and never reuse one; only tests
// that play such a writer install an allocator for ordinary writes.
class PageAllocator {
  public:
    virtual ~PageAllocator() = default;
    virtual Status allocate(std::uint32_t* offset) = 0;
    virtual Status release(std::uint32_t /*offset*/) { return Status::ok(); }
};

// The leaf a step in a tag's order stood on, kept by a caller that knows the file unchanged
// since (its change counter tells); offset kNoPage when nothing is kept.
struct LeafCursor {
    std::uint32_t offset = kNoPage;
    LeafNode node;
};

struct SeekResult {
    SeekOutcome outcome = SeekOutcome::End;
    Entry entry;
};

class Tree {
  public:
    Tree(PageStore& store, CdxCounters& counters, const TreeRef& ref,
         PageAllocator* pages = nullptr)
        : store_(store), counters_(counters), ref_(ref), pages_(pages) {
        assert(ref.format.keyLength >= 1 && ref.format.keyLength <= kMaxKeyLength &&
               ref.headerOffset % kPageSize == 0 && "a tree of a header the index file read");
    }

    // Compares key over its own length (a shorter text finds the first key starting with it).
    // Ascending: the first entry whose key is >= text. Descending order: the first entry in
    // that order (the highest record number among equal keys) whose key is <= text.
    Status seek(std::string_view key, bool descending, SeekResult* out);
    Status contains(std::string_view key, std::uint32_t recno, bool* present);

    // Ascending order of (key, record number); EndOfTag when there is no such entry. The given
    // entry need not be in the tag any more.
    Status first(Entry* out);
    Status last(Entry* out);
    Status next(const Entry& after, Entry* out);
    Status previous(const Entry& before, Entry* out);
    // The entry after `from` in ascending order (forward) or before it; EndOfTag when none.
    // When the cursor holds the leaf that holds `from`, the step starts there without a
    // descent; otherwise `from` (which need not be in the tag any more) is sought from the root.
    // The cursor is left on the leaf of the answer.
    Status step(const Entry& from, bool forward, LeafCursor* cursor, Entry* out);
    Status walk(std::vector<Entry>* out);
    Status depth(int* levels);

    // *added is false when the entry is there already, or on a unique tree the key value is.
    Status insert(std::string_view key, std::uint32_t recno, bool* added);
    Status remove(std::string_view key, std::uint32_t recno);
    // Replaces the whole tree by entries (strictly ascending, keys of the key length): full
    // leaves and interior nodes, each page written once, all leaves sized for the largest
    // record number. The old pages other than the root are left unused, and the new ones taken
    // at the end of the file; or, with `pages`, wherever it says.
    Status rebuild(std::span<const Entry> entries, PageAllocator* pages = nullptr);

  private:
    struct PathStep {
        std::uint32_t offset = 0;
        InteriorNode node;
        std::size_t index = 0;
    };
    struct LeafAt {
        std::uint32_t offset = 0;
        LeafNode node;
    };
    class WritePlan;

    Status readRoot(std::uint32_t* root);
    Status readPage(std::uint32_t offset, Page* page);
    Status readLeaf(std::uint32_t offset, LeafNode* out);
    template <typename Choose>
    Status descend(Choose choose, std::vector<PathStep>* path, LeafAt* leaf);
    // Descends to the leaf where (key, recno) stands or would stand: at each interior node the
    // first child whose highest entry is at or after it, else the last child.
    Status descendToward(std::string_view key, std::uint32_t recno, std::vector<PathStep>* path,
                         LeafAt* leaf);
    // The nearest entry of the leaves beyond `from` in one direction, with the cursor left on
    // the leaf it was found in (untouched when there is none); `from` may be the cursor's leaf.
    Status neighbourLeaf(const LeafNode& from, bool rightward, LeafCursor* cursor, Entry* out,
                         bool* found);
    // The same entry, through the same walk, for a caller that keeps no cursor.
    Status neighbourEntry(const LeafNode& from, bool rightward, Entry* out, bool* found);
    // The same, or EndOfTag when there is none.
    Status entryBeyond(const LeafNode& from, bool rightward, Entry* out);
    Status rewrite(std::vector<PathStep>& path, LeafAt& leaf);

    PageStore& store_;
    CdxCounters& counters_;
    TreeRef ref_;
    PageAllocator* pages_ = nullptr;  // ordinary writes: new pages at the end when none
};

}  // namespace store::cdx
