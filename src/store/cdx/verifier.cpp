/*
 * Walks one index tree breadth-first from its root and returns a list of text faults, empty when
 * none was found. The root offset comes from the header; each level is then read left to right,
 * and its interior pages queue the children that form the next level. Pages are checked singly,
 * against the entry their parent holds for them, and, once the level is read, against their
 * siblings. The set of seen offsets, the last leaf entry and the fault list carry over from page
 * to page, so a checker object serves one run.
 */
#include "store/cdx/verifier.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "store/cdx/node_codec.h"
#include "store/cdx/tag_header.h"

namespace store::cdx {

namespace {

class Checker {
  public:
    // Keeps references to the store, the counters and the tree reference, so all three must
    // outlive the checker.
    Checker(PageStore& store, CdxCounters& counters, const TreeRef& ref, std::size_t maxFaults)
        : store_(store), counters_(counters), ref_(ref), maxFaults_(maxFaults) {}

    std::vector<std::string> run();

  private:
    // A page still to be read, with the parent's entry for it, so that the child can be compared
    // without reading the parent again.
    struct Pending {
        std::uint32_t offset = 0;
        std::optional<ChildRef> parentEntry;  // none for the root
    };
    // What the chain check needs of a page. A page that could not be read or decoded stays in the
    // list with decoded false, so its neighbours are still measured against its offset.
    struct Visited {
        std::uint32_t offset = 0;
        bool decoded = false;
        std::uint32_t left = kNoPage;
        std::uint32_t right = kNoPage;
    };

    bool full() const { return faults_.size() >= maxFaults_; }
    // Once the limit is reached, one closing note is added and later faults are dropped. With a
    // limit of 3 the list ends at 4 strings: three faults and the note.
    void fault(std::uint32_t offset, const std::string& text) {
        if (full()) return;
        faults_.push_back("page " + hexOffset(offset) + ": " + text);
        if (full()) faults_.push_back("further faults not listed");
    }
    void checkLeaf(const Page& page, const Pending& item, bool isRoot, Visited* v);
    void checkInterior(const Page& page, const Pending& item, bool isRoot, Visited* v,
                       std::vector<Pending>* below);
    void checkParent(const Pending& item, const std::string& key, std::uint32_t recno);
    void checkChain(const std::vector<Visited>& level);

    PageStore& store_;
    CdxCounters& counters_;
    const TreeRef& ref_;
    std::size_t maxFaults_;
    std::uint64_t fileSize_ = 0;
    // Offsets already queued, the root included. A page is queued once at most, which is what ends
    // the walk on a file whose child links form a loop.
    std::unordered_set<std::uint32_t> seen_;
    std::vector<std::string> faults_;
    // Kept across leaves, so the first entry of a leaf is also compared with the last entry of the
    // leaf decoded before it.
    std::optional<Entry> previousLeafEntry_;
};

// Both key and record number must match the page's own last entry. The root has no parent entry
// and passes.
void Checker::checkParent(const Pending& item, const std::string& key, std::uint32_t recno) {
    if (item.parentEntry && (item.parentEntry->key != key || item.parentEntry->recno != recno)) {
        fault(item.offset, "parent entry (record " + std::to_string(item.parentEntry->recno) +
                               ") differs from the last entry (record " + std::to_string(recno) +
                               ")");
    }
}

void Checker::checkLeaf(const Page& page, const Pending& item, bool isRoot, Visited* v) {
    LeafNode node;
    std::string problem;
    if (decodeLeaf(page, ref_.format, fileSize_, &node, &problem) != Kind::Ok) {
        fault(item.offset, problem);
        return;
    }
    v->decoded = true;
    v->left = node.left;
    v->right = node.right;
    const LeafWidths& w = node.widths;
    const std::uint32_t keyLength = ref_.format.keyLength;
    // The three bit fields must fill the packed entry exactly: 16 + 4 + 4 bits suit 3 bytes, while
    // 16 + 4 + 3 would be reported.
    if (unsigned{w.recnoBits} + w.dupBits + w.trailBits != 8u * w.bytesPerEntry) {
        fault(item.offset, "bit widths do not fill the entry bytes");
    }
    // Both counts can run up to the key length. For keys of 10 bytes, 4 bits suffice (up to 15)
    // but 3 do not (up to 7).
    if ((1u << w.dupBits) - 1 < keyLength || (1u << w.trailBits) - 1 < keyLength) {
        fault(item.offset, "dup/trail widths cannot hold the key length");
    }
    if (node.storedFirstDup != 0) fault(item.offset, "first entry has a dup count");
    // An empty tree is a root leaf without entries, so only the root may be empty.
    if (!isRoot && node.entries.empty()) fault(item.offset, "non-root leaf without keys");
    for (const Entry& e : node.entries) {
        if (previousLeafEntry_) {
            const int order =
                compareEntries(previousLeafEntry_->key, previousLeafEntry_->recno, e.key, e.recno);
            // Equal entries are a fault too: the order of (key, record number) is strict. Equal
            // keys with rising record numbers pass here and are a fault only in a unique tag.
            if (order >= 0) {
                fault(item.offset, "entry (record " + std::to_string(e.recno) +
                                       ") out of order after record " +
                                       std::to_string(previousLeafEntry_->recno));
            } else if (ref_.unique && previousLeafEntry_->key == e.key) {
                fault(item.offset,
                      "duplicate key in a unique tag (record " + std::to_string(e.recno) + ")");
            }
        }
        previousLeafEntry_ = e;
    }
    if (!node.entries.empty()) {
        checkParent(item, node.entries.back().key, node.entries.back().recno);
    }
}

void Checker::checkInterior(const Page& page, const Pending& item, bool isRoot, Visited* v,
                            std::vector<Pending>* below) {
    (void)isRoot;
    InteriorNode node;
    std::string problem;
    if (decodeInterior(page, ref_.format, fileSize_, &node, &problem) != Kind::Ok) {
        fault(item.offset, problem);
        return;
    }
    v->decoded = true;
    v->left = node.left;
    v->right = node.right;
    for (std::size_t i = 1; i < node.entries.size(); ++i) {
        const ChildRef& a = node.entries[i - 1];
        const ChildRef& b = node.entries[i];
        if (compareEntries(a.key, a.recno, b.key, b.recno) >= 0) {
            fault(item.offset, "interior entries out of order at " + std::to_string(i));
        }
    }
    checkParent(item, node.entries.back().key, node.entries.back().recno);
    for (const ChildRef& ref : node.entries) {
        // A child met before is reported but not queued again, so it is also absent from the next
        // level's sibling check.
        if (!seen_.insert(ref.child).second) {
            fault(item.offset, "child " + hexOffset(ref.child) + " is shared or cyclic");
            continue;
        }
        // Children are queued in entry order, which gives the next level its left-to-right order;
        // the chain check and the comparison between leaves both depend on it.
        below->push_back(Pending{ref.child, ref});
    }
}

// Takes the order reached through the parents as the expected one and compares each page's stored
// siblings with it. The two ends must hold kNoPage, and so must both sides of a root, which is
// alone on its level.
void Checker::checkChain(const std::vector<Visited>& level) {
    for (std::size_t i = 0; i < level.size(); ++i) {
        const Visited& v = level[i];
        if (!v.decoded) continue;
        const std::uint32_t expectedLeft = i == 0 ? kNoPage : level[i - 1].offset;
        const std::uint32_t expectedRight = i + 1 == level.size() ? kNoPage : level[i + 1].offset;
        if (v.left != expectedLeft) {
            fault(v.offset,
                  "left sibling " + hexOffset(v.left) + ", expected " + hexOffset(expectedLeft));
        }
        if (v.right != expectedRight) {
            fault(v.offset,
                  "right sibling " + hexOffset(v.right) + ", expected " + hexOffset(expectedRight));
        }
    }
}

std::vector<std::string> Checker::run() {
    const auto size = store_.size();
    if (!size) return {"cannot read the file size"};
    fileSize_ = *size;
    char rootBytes[4];
    // Counted before the read, so failed attempts count as well; page reads below are treated
    // alike.
    ++counters_.headerReads;
    // The root is read from the header even when the reference carries a knownRoot.
    if (store_.read(ref_.headerOffset + kRootField, rootBytes) != Kind::Ok) {
        return {std::string(kHeaderFault) + "cannot be read at " + hexOffset(ref_.headerOffset)};
    }
    const std::uint32_t root = readLe32(rootBytes);
    // The sum is made in 64 bits: a root of 0xFFFFFE00 plus a 512-byte page would wrap to 0 in 32
    // bits and pass the size test.
    if (!isNodeOffset(root) || root + std::uint64_t{kPageSize} > fileSize_) {
        return {std::string(kHeaderFault) + "root offset " + hexOffset(root) +
                " is not a page of the file"};
    }
    seen_.insert(root);
    std::vector<Pending> level{Pending{root, std::nullopt}};
    // The limit is tested between levels; a level once begun is read to its end, though faults
    // past the limit are not recorded.
    for (int depth = 0; !level.empty() && !full(); ++depth) {
        std::vector<Pending> below;
        std::vector<Visited> visited;
        bool sawLeaf = false;
        bool sawInterior = false;
        for (const Pending& item : level) {
            Visited v;
            v.offset = item.offset;
            Page page;
            ++counters_.pageReads;
            if (store_.read(item.offset, page) != Kind::Ok) {
                fault(item.offset, "cannot be read");
                visited.push_back(v);
                continue;
            }
            const std::uint16_t attribute = pageAttribute(page);
            const bool isRoot = depth == 0;
            // Fails both ways: a root without the flag, or a lower page with it.
            if (isRoot != ((attribute & kAttrRoot) != 0)) {
                fault(item.offset,
                      isRoot ? "root lacks the root flag" : "root flag on a page below the root");
            }
            if (attribute & kAttrLeaf) {
                sawLeaf = true;
                checkLeaf(page, item, isRoot, &v);
            } else {
                sawInterior = true;
                checkInterior(page, item, isRoot, &v, &below);
            }
            visited.push_back(v);
        }
        // Leaves must all lie at one depth, so a level holding both kinds means branches of
        // unequal height. Unreadable pages count as neither.
        if (sawLeaf && sawInterior) {
            fault(level.front().offset,
                  "leaves and interior nodes on one level (depth " + std::to_string(depth) + ")");
        }
        checkChain(visited);
        level = std::move(below);
    }
    return std::move(faults_);
}

}  // namespace

std::vector<std::string> verifyTree(PageStore& store, CdxCounters& counters, const TreeRef& ref,
                                    std::size_t maxFaults) {
    return Checker(store, counters, ref, maxFaults).run();
}

}  // namespace store::cdx
