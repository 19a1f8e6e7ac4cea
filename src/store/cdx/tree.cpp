#include "store/cdx/tree.h"

#include <algorithm>
#include <cassert>
#include <unordered_set>

#include "store/cdx/tag_header.h"

namespace store::cdx {

namespace {

// Deeper than any tree a 4 GiB file can hold with two entries per node.
constexpr int kMaxDepth = 64;
// Contiguous new pages go to the file in runs of at most this many.
constexpr std::size_t kPagesPerWrite = 128;

struct LeafPiece {
    std::size_t begin = 0;
    std::size_t end = 0;
    LeafWidths widths;
};

template <typename AtOrAfter>
std::size_t firstOrLast(const InteriorNode& node, AtOrAfter atOrAfter) {
    for (std::size_t i = 0; i < node.entries.size(); ++i) {
        if (atOrAfter(node.entries[i])) return i;
    }
    return node.entries.size() - 1;
}

// Splits n items into ceil(n / most) runs; even sizes, or as full as possible when fill is set.
std::vector<std::pair<std::size_t, std::size_t>> splitRuns(std::size_t n, std::size_t most,
                                                           bool fill) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    const std::size_t count = (n + most - 1) / most;
    std::size_t begin = 0;
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t size =
            fill ? std::min(most, n - begin) : n / count + (j < n % count ? 1 : 0);
        runs.emplace_back(begin, begin + size);
        begin += size;
    }
    return runs;
}

// Divides sorted entries into leaves. Balanced: one page when they fit, else the most even
// split in two that fits, else leaves filled in turn (the form a bulk build wants). Widths
// follow the standard rule for each leaf's largest record number, never below floorRecno.
Status packLeaves(std::span<const Entry> entries, const KeyFormat& format, std::uint32_t floorRecno,
                  bool balanced, std::vector<LeafPiece>* pieces) {
    const std::size_t n = entries.size();
    const std::size_t keyLength = format.keyLength;
    if (!standardLeafWidths(format.keyLength, floorRecno)) floorRecno = 0;
    std::vector<std::size_t> alone(n), sum(n + 1, 0);
    std::size_t previousTrail = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t trail = trailCount(entries[i].key, format.fill);
        const std::size_t dup =
            i == 0 ? 0 : dupCount(entries[i - 1].key, previousTrail, entries[i].key, trail);
        alone[i] = keyLength - trail;
        sum[i + 1] = sum[i] + (keyLength - dup - trail);
        previousTrail = trail;
    }
    auto widthsFor = [&](std::uint32_t maxRecno) {
        return standardLeafWidths(format.keyLength, std::max(maxRecno, floorRecno));
    };
    auto bytes = [&](std::size_t a, std::size_t b, const LeafWidths& w) {
        return w.bytesPerEntry * (b - a) + alone[a] + (sum[b] - sum[a + 1]);
    };
    pieces->clear();
    if (n == 0) return Status::ok();

    if (balanced) {
        std::vector<std::uint32_t> prefixMax(n + 1, 0), suffixMax(n + 1, 0);
        for (std::size_t i = 0; i < n; ++i) {
            prefixMax[i + 1] = std::max(prefixMax[i], entries[i].recno);
        }
        for (std::size_t i = n; i-- > 0;)
            suffixMax[i] = std::max(suffixMax[i + 1], entries[i].recno);
        const auto whole = widthsFor(prefixMax[n]);
        if (!whole) return Status::of(Kind::InvalidArgument);
        if (bytes(0, n, *whole) <= kLeafSpace) {
            pieces->push_back({0, n, *whole});
            return Status::ok();
        }
        std::size_t bestSplit = 0;
        std::size_t bestSize = kLeafSpace + 1;
        LeafWidths bestLeft, bestRight;
        for (std::size_t k = 1; k < n; ++k) {
            const auto wl = widthsFor(prefixMax[k]);
            const auto wr = widthsFor(suffixMax[k]);
            const std::size_t size = std::max(bytes(0, k, *wl), bytes(k, n, *wr));
            if (size < bestSize) {
                bestSize = size;
                bestSplit = k;
                bestLeft = *wl;
                bestRight = *wr;
            }
        }
        if (bestSplit != 0) {
            pieces->push_back({0, bestSplit, bestLeft});
            pieces->push_back({bestSplit, n, bestRight});
            return Status::ok();
        }
    }

    std::size_t a = 0;
    while (a < n) {
        std::uint32_t maxRecno = entries[a].recno;
        auto w = widthsFor(maxRecno);
        if (!w || bytes(a, a + 1, *w) > kLeafSpace) return Status::of(Kind::InvalidArgument);
        std::size_t b = a + 1;
        while (b < n) {
            const std::uint32_t grown = std::max(maxRecno, entries[b].recno);
            const auto wider = widthsFor(grown);
            if (!wider || bytes(a, b + 1, *wider) > kLeafSpace) break;
            maxRecno = grown;
            w = wider;
            ++b;
        }
        pieces->push_back({a, b, *w});
        a = b;
    }
    return Status::ok();
}

// What rebuild() is given: entries in strictly ascending order, each key of the key length.
[[maybe_unused]] bool strictlyAscending(std::span<const Entry> entries, std::size_t keyLength) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].key.size() != keyLength) return false;
        if (i > 0 && !(entries[i - 1] < entries[i])) return false;
    }
    return true;
}

ChildRef lastOf(const Entry& entry, std::uint32_t offset) {
    return ChildRef{entry.key, entry.recno, offset};
}

}  // namespace

// Pages and sibling-field patches of one write call, written only once all are planned.
class Tree::WritePlan {
  public:
    explicit WritePlan(Tree& tree, PageAllocator* pages = nullptr)
        : tree_(tree), allocator_(pages) {}

    Status allocate(std::uint32_t* offset) {
        if (allocator_) return allocator_->allocate(offset);
        if (!sized_) {
            const auto size = tree_.store_.size();
            if (!size) return Status::of(Kind::ReadFailed);
            next_ = (*size + kPageSize - 1) / kPageSize * kPageSize;
            if (next_ < kHeaderSize + kPageSize) return Status::of(Kind::Corrupt);
            sized_ = true;
        }
        if (next_ > std::uint64_t{kNoPage} - kPageSize) return Status::of(Kind::FileTooLarge);
        *offset = static_cast<std::uint32_t>(next_);
        next_ += kPageSize;
        return Status::ok();
    }

    void page(std::uint32_t offset, const Page& bytes) { pages_.push_back({offset, bytes}); }

    // Sets the left (or right) sibling field of the neighbour at offset, after checking that
    // it is a node of the same kind whose field points back at `current`: a damaged chain is
    // reported, never written through.
    Status link(std::uint32_t offset, bool leftField, std::uint32_t value, std::uint32_t current,
                bool leaf) {
        Page page;
        const Status s = tree_.readPage(offset, &page);
        if (s != Kind::Ok) return s;
        const std::uint32_t field = leftField ? 4u : 8u;
        if (isLeafPage(page) != leaf || readLe32(page.data() + field) != current) {
            return Status::of(Kind::Corrupt);
        }
        links_.push_back({offset + field, value});
        return Status::ok();
    }

    // Takes the node at offset out of its level's chain; its page leaves the tree.
    Status unlink(std::uint32_t offset, std::uint32_t left, std::uint32_t right, bool leaf) {
        released_.push_back(offset);
        if (left != kNoPage) {
            if (const Status s = link(left, false, right, offset, leaf); s != Kind::Ok) {
                return s;
            }
        }
        if (right != kNoPage) return link(right, true, left, offset, leaf);
        return Status::ok();
    }

    Status commit() {
        std::vector<char> run;
        std::size_t i = 0;
        while (i < pages_.size()) {
            std::size_t j = i + 1;
            while (j < pages_.size() && j - i < kPagesPerWrite &&
                   pages_[j].offset == pages_[j - 1].offset + kPageSize) {
                ++j;
            }
            run.clear();
            for (std::size_t k = i; k < j; ++k) {
                run.insert(run.end(), pages_[k].bytes.begin(), pages_[k].bytes.end());
            }
            const Status s = tree_.store_.write(pages_[i].offset, run);
            if (s != Kind::Ok) return s;
            tree_.counters_.pageWrites += j - i;
            i = j;
        }
        for (const LinkPatch& patch : links_) {
            char bytes[4];
            writeLe32(bytes, patch.value);
            const Status s = tree_.store_.write(patch.fieldOffset, bytes);
            if (s != Kind::Ok) return s;
            ++tree_.counters_.pageWrites;
        }
        if (allocator_) {
            for (const std::uint32_t offset : released_) {
                if (const Status s = allocator_->release(offset); s != Kind::Ok) return s;
            }
        }
        return Status::ok();
    }

    // Puts nodes on new pages as one level chained left to right; returns their parent refs.
    Status placeLeaves(std::span<const Entry> entries, const std::vector<LeafPiece>& pieces,
                       std::vector<ChildRef>* refs) {
        std::vector<std::uint32_t> offsets(pieces.size());
        for (auto& offset : offsets) {
            if (const Status s = allocate(&offset); s != Kind::Ok) return s;
        }
        refs->clear();
        Page bytes;
        for (std::size_t j = 0; j < pieces.size(); ++j) {
            LeafNode head;
            head.attribute = kAttrLeaf;
            head.left = j == 0 ? kNoPage : offsets[j - 1];
            head.right = j + 1 < pieces.size() ? offsets[j + 1] : kNoPage;
            head.widths = pieces[j].widths;
            const auto slice = entries.subspan(pieces[j].begin, pieces[j].end - pieces[j].begin);
            const Status s = encodeLeaf(head, slice, tree_.ref_.format, &bytes);
            if (s != Kind::Ok) return s;
            page(offsets[j], bytes);
            refs->push_back(lastOf(slice.back(), offsets[j]));
        }
        return Status::ok();
    }

    Status placeInterior(const std::vector<ChildRef>& children, bool fill,
                         std::vector<ChildRef>* refs) {
        const auto runs =
            splitRuns(children.size(), maxInteriorEntries(tree_.ref_.format.keyLength), fill);
        std::vector<std::uint32_t> offsets(runs.size());
        for (auto& offset : offsets) {
            if (const Status s = allocate(&offset); s != Kind::Ok) return s;
        }
        std::vector<ChildRef> placed;
        Page bytes;
        for (std::size_t j = 0; j < runs.size(); ++j) {
            InteriorNode node;
            node.attribute = 0;
            node.left = j == 0 ? kNoPage : offsets[j - 1];
            node.right = j + 1 < runs.size() ? offsets[j + 1] : kNoPage;
            node.entries.assign(children.begin() + runs[j].first,
                                children.begin() + runs[j].second);
            const Status s = encodeInterior(node, tree_.ref_.format, &bytes);
            if (s != Kind::Ok) return s;
            page(offsets[j], bytes);
            placed.push_back(
                ChildRef{node.entries.back().key, node.entries.back().recno, offsets[j]});
        }
        *refs = std::move(placed);
        return Status::ok();
    }

    // Builds interior levels over refs until one node holds them, written at rootOffset.
    Status growRoot(std::uint32_t rootOffset, std::vector<ChildRef> refs, bool fill) {
        const std::size_t most = maxInteriorEntries(tree_.ref_.format.keyLength);
        while (refs.size() > most) {
            if (const Status s = placeInterior(refs, fill, &refs); s != Kind::Ok) return s;
        }
        InteriorNode root;
        root.attribute = kAttrRoot;
        root.entries = std::move(refs);
        Page bytes;
        if (const Status s = encodeInterior(root, tree_.ref_.format, &bytes); s != Kind::Ok) {
            return s;
        }
        page(rootOffset, bytes);
        return Status::ok();
    }

    Status emptyRoot(std::uint32_t rootOffset) {
        LeafNode root;
        root.widths = *standardLeafWidths(tree_.ref_.format.keyLength, 0);
        Page bytes;
        if (const Status s = encodeLeaf(root, tree_.ref_.format, &bytes); s != Kind::Ok) {
            return s;
        }
        page(rootOffset, bytes);
        return Status::ok();
    }

  private:
    struct PlannedPage {
        std::uint32_t offset;
        Page bytes;
    };
    struct LinkPatch {
        std::uint32_t fieldOffset;
        std::uint32_t value;
    };
    Tree& tree_;
    PageAllocator* allocator_ = nullptr;
    bool sized_ = false;
    std::uint64_t next_ = 0;
    std::vector<PlannedPage> pages_;
    std::vector<LinkPatch> links_;
    std::vector<std::uint32_t> released_;
};

Status Tree::readRoot(std::uint32_t* root) {
    if (ref_.knownRoot != 0) {
        *root = ref_.knownRoot;
        return Status::of(isNodeOffset(*root) ? Kind::Ok : Kind::Corrupt);
    }
    char bytes[4];
    ++counters_.headerReads;
    const Status s = store_.read(ref_.headerOffset + kRootField, bytes);
    if (s != Kind::Ok) return s;
    *root = readLe32(bytes);
    return Status::of(isNodeOffset(*root) ? Kind::Ok : Kind::Corrupt);
}

Status Tree::readPage(std::uint32_t offset, Page* page) {
    // Every offset the tree follows was checked where it was read (root, child, sibling).
    assert(isNodeOffset(offset) && "a page offset the decoders accepted");
    const std::uint64_t hits = store_.sessionHits();
    const Status s = store_.read(offset, *page);
    ++(store_.sessionHits() != hits ? counters_.pageHits : counters_.pageReads);
    return s;
}

Status Tree::readLeaf(std::uint32_t offset, LeafNode* out) {
    Page page;
    const Status s = readPage(offset, &page);
    if (s != Kind::Ok) return s;
    return decodeLeaf(page, ref_.format, 0, out, nullptr);
}

template <typename Choose>
Status Tree::descend(Choose choose, std::vector<PathStep>* path, LeafAt* leaf) {
    std::uint32_t offset = 0;
    Status s = readRoot(&offset);
    if (s != Kind::Ok) return s;
    std::vector<std::uint32_t> seen;
    Page page;
    PathStep step;
    for (int level = 0; level < kMaxDepth; ++level) {
        if (std::find(seen.begin(), seen.end(), offset) != seen.end())
            return Status::of(Kind::Corrupt);
        seen.push_back(offset);
        if ((s = readPage(offset, &page)) != Kind::Ok) return s;
        if (isLeafPage(page)) {
            leaf->offset = offset;
            return decodeLeaf(page, ref_.format, 0, &leaf->node, nullptr);
        }
        step.offset = offset;
        s = decodeInterior(page, ref_.format, 0, &step.node, nullptr);
        if (s != Kind::Ok) return s;
        step.index = choose(step.node);
        offset = step.node.entries[step.index].child;
        if (path) path->push_back(std::move(step));
    }
    return Status::of(Kind::Corrupt);
}

// The one walk along a level's sibling chain: empty leaves, which other writers may leave
// behind, are passed over until a leaf holds an entry or the chain ends. Only the empty leaves
// passed over are remembered, to tell a chain that comes back on itself (Corrupt); a walk that
// finds an entry on the first leaf it reads, as nearly all do, keeps nothing but that leaf.
Status Tree::neighbourLeaf(const LeafNode& from, bool rightward, LeafCursor* cursor, Entry* out,
                           bool* found) {
    // Read before the cursor changes: `from` may be the cursor's own leaf.
    std::uint32_t offset = rightward ? from.right : from.left;
    std::unordered_set<std::uint32_t> passed;
    LeafNode node;
    *found = false;
    while (offset != kNoPage) {
        if (passed.contains(offset)) return Status::of(Kind::Corrupt);
        const Status s = readLeaf(offset, &node);
        if (s != Kind::Ok) return s;
        if (!node.entries.empty()) {
            *out = rightward ? node.entries.front() : node.entries.back();
            *found = true;
            cursor->offset = offset;
            cursor->node = std::move(node);
            return Status::ok();
        }
        passed.insert(offset);
        offset = rightward ? node.right : node.left;
    }
    return Status::ok();
}

Status Tree::neighbourEntry(const LeafNode& from, bool rightward, Entry* out, bool* found) {
    LeafCursor landed;
    return neighbourLeaf(from, rightward, &landed, out, found);
}

Status Tree::entryBeyond(const LeafNode& from, bool rightward, Entry* out) {
    bool found = false;
    const Status s = neighbourEntry(from, rightward, out, &found);
    if (s != Kind::Ok) return s;
    return Status::of(found ? Kind::Ok : Kind::EndOfTag);
}

Status Tree::descendToward(std::string_view key, std::uint32_t recno, std::vector<PathStep>* path,
                           LeafAt* leaf) {
    return descend(
        [&](const InteriorNode& n) {
            return firstOrLast(n, [&](const ChildRef& e) {
                return compareEntries(e.key, e.recno, key, recno) >= 0;
            });
        },
        path, leaf);
}

Status Tree::seek(std::string_view key, bool descending, SeekResult* out) {
    assert(key.size() <= ref_.format.keyLength && "a search text no longer than the key");
    LeafAt leaf;
    const auto& entries = leaf.node.entries;
    bool found = false;
    if (!descending) {
        auto atOrAfter = [&](const ChildRef& e) { return comparePrefix(e.key, key) >= 0; };
        Status s = descend([&](const InteriorNode& n) { return firstOrLast(n, atOrAfter); },
                           nullptr, &leaf);
        if (s != Kind::Ok) return s;
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const Entry& e) { return comparePrefix(e.key, key) >= 0; });
        if (it != entries.end()) {
            out->entry = *it;
            found = true;
        } else if ((s = neighbourEntry(leaf.node, true, &out->entry, &found)) != Kind::Ok) {
            return s;
        }
    } else {
        auto beyond = [&](const ChildRef& e) { return comparePrefix(e.key, key) > 0; };
        Status s =
            descend([&](const InteriorNode& n) { return firstOrLast(n, beyond); }, nullptr, &leaf);
        if (s != Kind::Ok) return s;
        auto it = std::find_if(entries.rbegin(), entries.rend(),
                               [&](const Entry& e) { return comparePrefix(e.key, key) <= 0; });
        if (it != entries.rend()) {
            out->entry = *it;
            found = true;
        } else if ((s = neighbourEntry(leaf.node, false, &out->entry, &found)) != Kind::Ok) {
            return s;
        }
    }
    if (!found) {
        out->outcome = SeekOutcome::End;
        out->entry = Entry{};
    } else {
        out->outcome =
            comparePrefix(out->entry.key, key) == 0 ? SeekOutcome::Found : SeekOutcome::After;
    }
    return Status::ok();
}

Status Tree::contains(std::string_view key, std::uint32_t recno, bool* present) {
    assert(key.size() == ref_.format.keyLength && "a key of the key length");
    LeafAt leaf;
    auto atOrAfter = [&](const ChildRef& e) {
        return compareEntries(e.key, e.recno, key, recno) >= 0;
    };
    const Status s =
        descend([&](const InteriorNode& n) { return firstOrLast(n, atOrAfter); }, nullptr, &leaf);
    if (s != Kind::Ok) return s;
    *present = std::any_of(leaf.node.entries.begin(), leaf.node.entries.end(),
                           [&](const Entry& e) { return e.recno == recno && e.key == key; });
    return Status::ok();
}

Status Tree::first(Entry* out) {
    LeafAt leaf;
    Status s = descend([](const InteriorNode&) { return std::size_t{0}; }, nullptr, &leaf);
    if (s != Kind::Ok) return s;
    if (!leaf.node.entries.empty()) {
        *out = leaf.node.entries.front();
        return Status::ok();
    }
    return entryBeyond(leaf.node, true, out);
}

Status Tree::last(Entry* out) {
    LeafAt leaf;
    Status s = descend([](const InteriorNode& n) { return n.entries.size() - 1; }, nullptr, &leaf);
    if (s != Kind::Ok) return s;
    if (!leaf.node.entries.empty()) {
        *out = leaf.node.entries.back();
        return Status::ok();
    }
    return entryBeyond(leaf.node, false, out);
}

Status Tree::next(const Entry& after, Entry* out) {
    LeafAt leaf;
    auto beyond = [&](const std::string& k, std::uint32_t r) {
        return compareEntries(k, r, after.key, after.recno) > 0;
    };
    Status s = descend(
        [&](const InteriorNode& n) {
            return firstOrLast(n, [&](const ChildRef& e) { return beyond(e.key, e.recno); });
        },
        nullptr, &leaf);
    if (s != Kind::Ok) return s;
    for (const Entry& e : leaf.node.entries) {
        if (beyond(e.key, e.recno)) {
            *out = e;
            return Status::ok();
        }
    }
    return entryBeyond(leaf.node, true, out);
}

Status Tree::previous(const Entry& before, Entry* out) {
    LeafAt leaf;
    auto atOrAfter = [&](const std::string& k, std::uint32_t r) {
        return compareEntries(k, r, before.key, before.recno) >= 0;
    };
    Status s = descendToward(before.key, before.recno, nullptr, &leaf);
    if (s != Kind::Ok) return s;
    const auto& entries = leaf.node.entries;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!atOrAfter(it->key, it->recno)) {
            *out = *it;
            return Status::ok();
        }
    }
    return entryBeyond(leaf.node, false, out);
}

// A step from a kept leaf costs no read until the walk leaves that leaf; a step without one
// descends to the leaf where `from` stands (or would stand) and steps from there.
Status Tree::step(const Entry& from, bool forward, LeafCursor* cursor, Entry* out) {
    assert((cursor->offset == kNoPage || isNodeOffset(cursor->offset)) && "a cursor steps left");
    auto fromAt = [&](const std::vector<Entry>& entries) -> std::ptrdiff_t {
        const auto it = std::lower_bound(entries.begin(), entries.end(), from);
        return it != entries.end() && *it == from ? it - entries.begin() : -1;
    };
    if (cursor->offset != kNoPage) {
        const auto& entries = cursor->node.entries;
        const std::ptrdiff_t at = fromAt(entries);
        if (at >= 0) {
            const std::ptrdiff_t to = forward ? at + 1 : at - 1;
            if (to >= 0 && to < static_cast<std::ptrdiff_t>(entries.size())) {
                *out = entries[static_cast<std::size_t>(to)];
                return Status::ok();
            }
            bool found = false;
            const Status s = neighbourLeaf(cursor->node, forward, cursor, out, &found);
            if (s != Kind::Ok) cursor->offset = kNoPage;
            if (s != Kind::Ok) return s;
            return Status::of(found ? Kind::Ok : Kind::EndOfTag);
        }
    }
    cursor->offset = kNoPage;
    // Ascending: the first entry beyond `from`; descending: the last one before it.
    auto past = [&](std::string_view k, std::uint32_t r) {
        const int order = compareEntries(k, r, from.key, from.recno);
        return forward ? order > 0 : order >= 0;
    };
    LeafAt leaf;
    Status s = descend(
        [&](const InteriorNode& n) {
            return firstOrLast(n, [&](const ChildRef& e) { return past(e.key, e.recno); });
        },
        nullptr, &leaf);
    if (s != Kind::Ok) return s;
    cursor->offset = leaf.offset;
    cursor->node = std::move(leaf.node);
    const auto& entries = cursor->node.entries;
    if (forward) {
        for (const Entry& e : entries) {
            if (past(e.key, e.recno)) {
                *out = e;
                return Status::ok();
            }
        }
    } else {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (!past(it->key, it->recno)) {
                *out = *it;
                return Status::ok();
            }
        }
    }
    bool found = false;
    if ((s = neighbourLeaf(cursor->node, forward, cursor, out, &found)) != Kind::Ok) {
        cursor->offset = kNoPage;
        return s;
    }
    return Status::of(found ? Kind::Ok : Kind::EndOfTag);
}

Status Tree::walk(std::vector<Entry>* out) {
    out->clear();
    LeafAt leaf;
    Status s = descend([](const InteriorNode&) { return std::size_t{0}; }, nullptr, &leaf);
    if (s != Kind::Ok) return s;
    std::unordered_set<std::uint32_t> seen{leaf.offset};
    LeafNode node = std::move(leaf.node);
    while (true) {
        out->insert(out->end(), std::make_move_iterator(node.entries.begin()),
                    std::make_move_iterator(node.entries.end()));
        const std::uint32_t right = node.right;
        if (right == kNoPage) return Status::ok();
        if (!seen.insert(right).second) return Status::of(Kind::Corrupt);
        if ((s = readLeaf(right, &node)) != Kind::Ok) return s;
    }
}

Status Tree::depth(int* levels) {
    std::vector<PathStep> path;
    LeafAt leaf;
    const Status s = descend([](const InteriorNode&) { return std::size_t{0}; }, &path, &leaf);
    if (s != Kind::Ok) return s;
    *levels = static_cast<int>(path.size()) + 1;
    return Status::ok();
}

Status Tree::insert(std::string_view key, std::uint32_t recno, bool* added) {
    assert(key.size() == ref_.format.keyLength && "a key of the key length");
    *added = false;
    // On a unique tree the search for (key, 0) lands on an existing entry of the same key.
    const std::uint32_t target = ref_.unique ? 0 : recno;
    auto atOrAfter = [&](std::string_view k, std::uint32_t r) {
        return compareEntries(k, r, key, target) >= 0;
    };
    std::vector<PathStep> path;
    LeafAt leaf;
    if (const Status s = descendToward(key, target, &path, &leaf); s != Kind::Ok) return s;
    auto& entries = leaf.node.entries;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return atOrAfter(e.key, e.recno); });
    if (it != entries.end() && it->key == key && (ref_.unique || it->recno == recno)) {
        return Status::ok();
    }
    entries.insert(it, Entry{std::string(key), recno});
    *added = true;
    return rewrite(path, leaf);
}

Status Tree::remove(std::string_view key, std::uint32_t recno) {
    assert(key.size() == ref_.format.keyLength && "a key of the key length");
    std::vector<PathStep> path;
    LeafAt leaf;
    if (const Status s = descendToward(key, recno, &path, &leaf); s != Kind::Ok) return s;
    auto& entries = leaf.node.entries;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.recno == recno && e.key == key; });
    if (it == entries.end()) return Status::of(Kind::NotFound);
    entries.erase(it);
    return rewrite(path, leaf);
}

// Writes back a leaf whose entries insert() or remove() changed, and carries the change up.
//
// How it works. `path` holds the interior nodes from the root down to the leaf's parent, each
// with the index of the child taken; `leaf` holds the changed entries. Nothing is written until
// every page is planned (WritePlan), so a failure in planning leaves the file as it was.
//  1. The leaf's entries are packed into as many leaf pages as they need (packLeaves): none when
//     the leaf is empty, one in the usual case, more when an insert overflowed it. The first
//     piece keeps the leaf's own offset; further pieces get new pages at the end of the file
//     and are linked in between the leaf and its right neighbour, whose left link is patched.
//     An emptied leaf is unlinked from its neighbours instead.
//  2. The pieces' last entries (one per piece, none for an emptied leaf) replace the leaf's one
//     entry in its parent. When the parent's entries come out as they were, the tree above is
//     unchanged and the plan is committed. Otherwise the parent is split the same way when it
//     now holds more than a page can, or unlinked when it is empty, and its own replacement
//     entries go one level up.
//  3. At the root: a leaf root is rewritten in place or, when it overflows, its pieces go to new
//     pages and the root becomes an interior node over them at the same offset (growRoot); an
//     interior root that overflows is split the same way, so the tree gains a level while the
//     header's root offset never changes. An emptied root becomes an empty root leaf.
// The rule kept at every level: an interior entry equals its child's last entry.
Status Tree::rewrite(std::vector<PathStep>& path, LeafAt& leaf) {
    assert(isNodeOffset(leaf.offset) && "the leaf was read from the tree");
    for ([[maybe_unused]] const PathStep& step : path)
        assert(step.index < step.node.entries.size() && "each step names a child of its node");
    WritePlan plan(*this, pages_);
    const KeyFormat& format = ref_.format;
    const LeafNode& node = leaf.node;
    Status s;
    std::vector<ChildRef> replacement;

    std::vector<LeafPiece> pieces;
    if (!node.entries.empty()) {
        s = packLeaves(node.entries, format, node.widths.recnoMask(), true, &pieces);
        if (s != Kind::Ok) return s;
    }
    if (path.empty()) {  // the root is a leaf
        if (pieces.empty()) {
            s = plan.emptyRoot(leaf.offset);
        } else if (pieces.size() == 1) {
            LeafNode root;
            root.widths = pieces[0].widths;
            Page bytes;
            s = encodeLeaf(root, node.entries, format, &bytes);
            plan.page(leaf.offset, bytes);
        } else {
            std::vector<ChildRef> refs;
            s = plan.placeLeaves(node.entries, pieces, &refs);
            if (s == Kind::Ok) s = plan.growRoot(leaf.offset, std::move(refs), false);
        }
        return s == Kind::Ok ? plan.commit() : s;
    }

    if (pieces.empty()) {
        if ((s = plan.unlink(leaf.offset, node.left, node.right, true)) != Kind::Ok) return s;
    } else {
        std::vector<std::uint32_t> offsets(pieces.size(), leaf.offset);
        for (std::size_t j = 1; j < pieces.size(); ++j) {
            if ((s = plan.allocate(&offsets[j])) != Kind::Ok) return s;
        }
        Page bytes;
        const std::span<const Entry> all(node.entries);
        for (std::size_t j = 0; j < pieces.size(); ++j) {
            LeafNode head;
            head.attribute = kAttrLeaf;
            head.left = j == 0 ? node.left : offsets[j - 1];
            head.right = j + 1 < pieces.size() ? offsets[j + 1] : node.right;
            head.widths = pieces[j].widths;
            const auto slice = all.subspan(pieces[j].begin, pieces[j].end - pieces[j].begin);
            if ((s = encodeLeaf(head, slice, format, &bytes)) != Kind::Ok) return s;
            plan.page(offsets[j], bytes);
            replacement.push_back(lastOf(slice.back(), offsets[j]));
        }
        if (pieces.size() > 1 && node.right != kNoPage) {
            s = plan.link(node.right, true, offsets.back(), leaf.offset, true);
            if (s != Kind::Ok) return s;
        }
    }

    const std::size_t most = maxInteriorEntries(format.keyLength);
    for (std::size_t level = path.size(); level-- > 0;) {
        PathStep& step = path[level];
        const auto& old = step.node.entries;
        std::vector<ChildRef> updated;
        updated.reserve(old.size() + replacement.size());
        updated.insert(updated.end(), old.begin(), old.begin() + step.index);
        updated.insert(updated.end(), replacement.begin(), replacement.end());
        updated.insert(updated.end(), old.begin() + step.index + 1, old.end());
        if (updated == old) return plan.commit();
        replacement.clear();
        const bool isRoot = level == 0;
        if (updated.empty()) {
            if (isRoot) {
                if ((s = plan.emptyRoot(step.offset)) != Kind::Ok) return s;
                return plan.commit();
            }
            s = plan.unlink(step.offset, step.node.left, step.node.right, false);
            if (s != Kind::Ok) return s;
            continue;
        }
        if (isRoot) {
            if (updated.size() > most) {
                std::vector<ChildRef> refs;
                s = plan.placeInterior(updated, false, &refs);
                if (s == Kind::Ok) s = plan.growRoot(step.offset, std::move(refs), false);
            } else {
                s = plan.growRoot(step.offset, std::move(updated), false);
            }
            return s == Kind::Ok ? plan.commit() : s;
        }
        const auto runs = splitRuns(updated.size(), most, false);
        std::vector<std::uint32_t> offsets(runs.size(), step.offset);
        for (std::size_t j = 1; j < runs.size(); ++j) {
            if ((s = plan.allocate(&offsets[j])) != Kind::Ok) return s;
        }
        Page bytes;
        for (std::size_t j = 0; j < runs.size(); ++j) {
            InteriorNode piece;
            piece.attribute = 0;
            piece.left = j == 0 ? step.node.left : offsets[j - 1];
            piece.right = j + 1 < runs.size() ? offsets[j + 1] : step.node.right;
            piece.entries.assign(updated.begin() + runs[j].first, updated.begin() + runs[j].second);
            if ((s = encodeInterior(piece, format, &bytes)) != Kind::Ok) return s;
            plan.page(offsets[j], bytes);
            replacement.push_back(
                ChildRef{piece.entries.back().key, piece.entries.back().recno, offsets[j]});
        }
        if (runs.size() > 1 && step.node.right != kNoPage) {
            s = plan.link(step.node.right, true, offsets.back(), step.offset, false);
            if (s != Kind::Ok) return s;
        }
    }
    return plan.commit();
}

Status Tree::rebuild(std::span<const Entry> entries, PageAllocator* pages) {
    assert(strictlyAscending(entries, ref_.format.keyLength) && "entries as rebuild() takes them");
    std::uint32_t root = 0;
    Status s = readRoot(&root);
    if (s != Kind::Ok) return s;
    WritePlan plan(*this, pages);
    if (entries.empty()) {
        if ((s = plan.emptyRoot(root)) != Kind::Ok) return s;
        return plan.commit();
    }
    std::uint32_t maxRecno = 0;
    for (const Entry& e : entries) maxRecno = std::max(maxRecno, e.recno);
    std::vector<LeafPiece> pieces;
    if ((s = packLeaves(entries, ref_.format, maxRecno, false, &pieces)) != Kind::Ok) {
        return s;
    }
    if (pieces.size() == 1) {
        LeafNode head;
        head.widths = pieces[0].widths;
        Page bytes;
        if ((s = encodeLeaf(head, entries, ref_.format, &bytes)) != Kind::Ok) return s;
        plan.page(root, bytes);
        return plan.commit();
    }
    std::vector<ChildRef> refs;
    if ((s = plan.placeLeaves(entries, pieces, &refs)) != Kind::Ok) return s;
    if ((s = plan.growRoot(root, std::move(refs), true)) != Kind::Ok) return s;
    return plan.commit();
}

}  // namespace store::cdx
