#include "store/cdx/index_file.h"

#include <algorithm>
#include <cassert>

#include "store/cdx/tag_header.h"
#include "store/cdx/verifier.h"

namespace store::cdx {

namespace {

constexpr std::uint8_t kTagOptions = kOptionCompact | kOptionCompound;
constexpr std::uint8_t kDirectoryOptions = kOptionCompact | kOptionCompound | kOptionStructure;
constexpr std::uint8_t kSignature = 0x01;
// Tag headers spread over more than this are read one by one.
constexpr std::uint32_t kHeaderSpanRead = 64 * 1024;

std::string normalName(std::string_view name) {
    while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.remove_suffix(1);
    std::string upper(name.substr(0, kTagNameLength));
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// The header fields other programs expect in a header this layer lays out from nothing.
void stampNewHeader(std::span<char, kHeaderSize> bytes, bool fileHeader) {
    bytes[15] = static_cast<char>(kSignature);
    writeLe16(bytes.data() + 16, static_cast<std::uint16_t>(kHeaderSize));
    writeLe16(bytes.data() + 18, static_cast<std::uint16_t>(kPageSize));
    if (fileHeader) writeBe32(bytes.data() + 20, 0x52434842u);
}

}  // namespace

Status IndexFile::open(platform::File& file, IndexFile* out) {
    return open(std::make_unique<FilePageStore>(file), out);
}

Status IndexFile::open(std::unique_ptr<PageStore> store, IndexFile* out) {
    // No length is asked for: the reads are exact, so a file that ends before a header or a
    // page it names is Corrupt at that read.
    constexpr std::uint64_t kUnbounded = ~std::uint64_t{0};
    IndexFile index;
    index.store_ = std::move(store);

    std::array<char, kHeaderSize> bytes;
    ++index.counters_.headerReads;
    Status s = index.store_->read(0, bytes);
    if (s != Kind::Ok) return s;
    TagHeader fileHeader;
    if ((s = parseTagHeader(bytes, kUnbounded, &fileHeader, nullptr)) != Kind::Ok) return s;
    index.directoryKeyLength_ = fileHeader.keyLength;

    std::vector<Entry> directory;
    Tree dir(*index.store_, index.counters_,
             TreeRef{0, KeyFormat{fileHeader.keyLength, ' '}, false, fileHeader.root});
    if ((s = dir.walk(&directory)) != Kind::Ok) return s;

    std::uint32_t lowest = ~std::uint32_t{0};
    std::uint32_t highest = 0;
    for (const Entry& entry : directory) {
        const std::uint32_t at = entry.recno;
        if (at % kPageSize != 0 || at < kHeaderSize || at > kNoPage - kHeaderSize) {
            return Status::of(Kind::Corrupt);
        }
        lowest = std::min(lowest, at);
        highest = std::max(highest, at);
    }
    // Tag headers usually lie close together (each followed by its first leaf): one read of
    // the span between them instead of one read per tag.
    std::vector<char> span;
    if (!directory.empty() && std::uint64_t{highest} - lowest + kHeaderSize <= kHeaderSpanRead) {
        span.resize(highest - lowest + kHeaderSize);
        ++index.counters_.headerReads;
        if ((s = index.store_->read(lowest, span)) != Kind::Ok) return s;
    }

    for (const Entry& entry : directory) {
        const std::uint32_t at = entry.recno;
        std::span<const char, kHeaderSize> header(bytes);
        if (!span.empty()) {
            header = std::span<const char, kHeaderSize>(span.data() + (at - lowest), kHeaderSize);
        } else {
            ++index.counters_.headerReads;
            if ((s = index.store_->read(at, bytes)) != Kind::Ok) return s;
        }
        TagHeader parsed;
        if ((s = parseTagHeader(header, kUnbounded, &parsed, nullptr)) != Kind::Ok) return s;
        TagInfo info;
        info.name = normalName(entry.key);
        info.headerOffset = at;
        info.keyLength = parsed.keyLength;
        info.options = parsed.options;
        info.descending = parsed.descending;
        info.unique = (parsed.options & kOptionUnique) != 0;
        info.keyExpression = std::move(parsed.keyExpression);
        info.forExpression = std::move(parsed.forExpression);
        info.collation = std::move(parsed.collation);
        index.tags_.push_back(std::move(info));
    }
    std::stable_sort(
        index.tags_.begin(), index.tags_.end(),
        [](const TagInfo& a, const TagInfo& b) { return a.headerOffset < b.headerOffset; });
    for (std::size_t i = 1; i < index.tags_.size(); ++i) {
        if (index.tags_[i].headerOffset == index.tags_[i - 1].headerOffset)
            return Status::of(Kind::Corrupt);
    }
    *out = std::move(index);
    return Status::ok();
}

Status IndexFile::create(platform::File& emptyFile, std::span<const TagDefinition> tags) {
    FilePageStore store(emptyFile);
    return create(store, tags);
}

Status IndexFile::create(PageStore& emptyStore, std::span<const TagDefinition> tags) {
    const auto size = emptyStore.size();
    if (!size) return Status::of(Kind::ReadFailed);
    if (*size != 0) return Status::of(Kind::InvalidArgument);
    std::vector<std::string> names;
    for (const TagDefinition& def : tags) {
        const std::string name = normalName(def.name);
        if (name.empty() || def.name.size() > kTagNameLength ||
            name.find(' ') != std::string::npos || def.keyExpression.empty() ||
            std::find(names.begin(), names.end(), name) != names.end()) {
            return Status::of(Kind::InvalidArgument);
        }
        names.push_back(name);
    }

    CdxCounters counters;
    std::vector<char> image(kHeaderSize + kPageSize + tags.size() * (kHeaderSize + kPageSize), 0);
    auto headerAt = [&](std::size_t offset) {
        return std::span<char, kHeaderSize>(image.data() + offset, kHeaderSize);
    };
    auto emptyRootAt = [&](std::size_t offset, std::uint16_t keyLength) {
        LeafNode root;
        root.widths = *standardLeafWidths(keyLength, 0);
        Page page;
        [[maybe_unused]] const Status encoded = encodeLeaf(root, KeyFormat{keyLength, ' '}, &page);
        assert(encoded.isOk() && "an empty leaf of a key length the definitions were checked for");
        std::copy(page.begin(), page.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
    };

    TagHeader fileHeader;
    fileHeader.root = kHeaderSize;
    fileHeader.keyLength = kTagNameLength;
    fileHeader.options = kDirectoryOptions;
    [[maybe_unused]] const Status stored = storeTagHeader(fileHeader, headerAt(0));
    assert(stored.isOk() && "the directory's header, which has no expressions");
    stampNewHeader(headerAt(0), true);
    emptyRootAt(kHeaderSize, kTagNameLength);

    std::vector<Entry> directory;
    std::uint32_t at = kHeaderSize + kPageSize;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const TagDefinition& def = tags[i];
        TagHeader header;
        header.root = at + kHeaderSize;
        header.keyLength = def.keyLength;
        header.options = kTagOptions | (def.unique ? kOptionUnique : 0) |
                         (def.forExpression.empty() ? 0 : kOptionHasFor);
        header.descending = def.descending;
        header.keyExpression = def.keyExpression;
        header.forExpression = def.forExpression;
        if (storeTagHeader(header, headerAt(at)) != Kind::Ok)
            return Status::of(Kind::InvalidArgument);
        stampNewHeader(headerAt(at), false);
        emptyRootAt(at + kHeaderSize, def.keyLength);
        std::string key = names[i];
        key.resize(kTagNameLength, ' ');
        directory.push_back(Entry{std::move(key), at});
        at += kHeaderSize + kPageSize;
    }
    Status s = emptyStore.write(0, image);
    if (s != Kind::Ok) return s;
    std::sort(directory.begin(), directory.end());
    Tree dir(emptyStore, counters, TreeRef{0, KeyFormat{kTagNameLength, ' '}, false});
    return dir.rebuild(directory);
}

int IndexFile::findTag(std::string_view name) const {
    const std::string wanted = normalName(name);
    for (std::size_t i = 0; i < tags_.size(); ++i) {
        if (normalName(tags_[i].name) == wanted) return static_cast<int>(i);
    }
    return -1;
}

Status IndexFile::setCharacterKeys(int tag, bool characterKeys) {
    if (!validTag(tag)) return Status::of(Kind::InvalidArgument);
    tags_[tag].characterKeys = characterKeys;
    tags_[tag].keyTypeKnown = true;
    return Status::ok();
}

TreeRef IndexFile::treeRef(int tag) const {
    const TagInfo& info = tags_[tag];
    // Collation weights are padded with zero bytes, not blanks.
    const char fill = info.characterKeys && isMachineCollation(info.collation) ? ' ' : '\0';
    return TreeRef{info.headerOffset, KeyFormat{info.keyLength, fill}, info.unique};
}

Status IndexFile::checkWritable(int tag) const {
    if (!validTag(tag)) return Status::of(Kind::InvalidArgument);
    const TagInfo& info = tags_[tag];
    // A collation changes only character keys; numeric, date and logical keys keep their bytes.
    if (!isMachineCollation(info.collation) && (!info.keyTypeKnown || info.characterKeys))
        return Status::of(Kind::CollationNotSupported);
    if ((info.options & ~kWritableOptions) != 0) return Status::of(Kind::UnsupportedTag);
    if (!info.keyTypeKnown) return Status::of(Kind::KeyTypeUnknown);
    return Status::ok();
}

Status IndexFile::seek(int tag, std::string_view key, SeekResult* out) {
    if (!validTag(tag) || key.size() > tags_[tag].keyLength)
        return Status::of(Kind::InvalidArgument);
    return tree(tag).seek(key, tags_[tag].descending, out);
}

Status IndexFile::contains(int tag, std::string_view key, std::uint32_t recno, bool* present) {
    if (!validTag(tag) || key.size() != tags_[tag].keyLength)
        return Status::of(Kind::InvalidArgument);
    return tree(tag).contains(key, recno, present);
}

Status IndexFile::first(int tag, Entry* out) {
    if (!validTag(tag)) return Status::of(Kind::InvalidArgument);
    return tree(tag).first(out);
}

Status IndexFile::last(int tag, Entry* out) {
    if (!validTag(tag)) return Status::of(Kind::InvalidArgument);
    return tree(tag).last(out);
}

Status IndexFile::next(int tag, const Entry& after, Entry* out) {
    if (!validTag(tag)) return Status::of(Kind::InvalidArgument);
    return tree(tag).next(after, out);
}

Status IndexFile::previous(int tag, const Entry& before, Entry* out) {
    if (!validTag(tag)) return Status::of(Kind::InvalidArgument);
    return tree(tag).previous(before, out);
}

Status IndexFile::step(int tag, const Entry& from, bool forward, LeafCursor* cursor, Entry* out) {
    if (!validTag(tag)) return Status::of(Kind::InvalidArgument);
    return tree(tag).step(from, forward, cursor, out);
}

Status IndexFile::walk(int tag, std::vector<Entry>* out) {
    if (!validTag(tag)) return Status::of(Kind::InvalidArgument);
    return tree(tag).walk(out);
}

Status IndexFile::depth(int tag, int* levels) {
    if (!validTag(tag)) return Status::of(Kind::InvalidArgument);
    return tree(tag).depth(levels);
}

Status IndexFile::insert(int tag, std::string_view key, std::uint32_t recno, bool* added) {
    bool ignored = false;
    if (const Status s = checkWritable(tag); s != Kind::Ok) return s;
    if (key.size() != tags_[tag].keyLength) return Status::of(Kind::InvalidArgument);
    return tree(tag).insert(key, recno, added ? added : &ignored);
}

Status IndexFile::remove(int tag, std::string_view key, std::uint32_t recno) {
    if (const Status s = checkWritable(tag); s != Kind::Ok) return s;
    if (key.size() != tags_[tag].keyLength) return Status::of(Kind::InvalidArgument);
    return tree(tag).remove(key, recno);
}

Status IndexFile::prepareRebuild(int tag, std::vector<Entry>& entries) const {
    if (const Status s = checkWritable(tag); s != Kind::Ok) return s;
    const TagInfo& info = tags_[tag];
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].key.size() != info.keyLength) return Status::of(Kind::InvalidArgument);
        if (i > 0 && !(entries[i - 1] < entries[i])) return Status::of(Kind::InvalidArgument);
    }
    if (info.unique) {
        auto sameKey = [](const Entry& a, const Entry& b) { return a.key == b.key; };
        entries.erase(std::unique(entries.begin(), entries.end(), sameKey), entries.end());
    }
    return Status::ok();
}

Status IndexFile::rebuild(int tag, std::vector<Entry> entries) {
    if (const Status s = prepareRebuild(tag, entries); s != Kind::Ok) return s;
    return tree(tag).rebuild(entries);
}

namespace {

// Pages in ascending order, skipping the ones that must stay where they are.
class FreePages final : public PageAllocator {
  public:
    explicit FreePages(std::vector<std::uint32_t> held) : held_(std::move(held)) {
        std::sort(held_.begin(), held_.end());
    }
    Status allocate(std::uint32_t* offset) override {
        while (next_ <= std::uint64_t{kNoPage} - kPageSize) {
            const auto candidate = static_cast<std::uint32_t>(next_);
            next_ += kPageSize;
            if (!std::binary_search(held_.begin(), held_.end(), candidate)) {
                *offset = candidate;
                end_ = std::max(end_, next_);
                return Status::ok();
            }
        }
        return Status::of(Kind::FileTooLarge);
    }
    std::uint64_t end() const {
        return std::max(end_, held_.empty() ? 0 : std::uint64_t{held_.back()} + kPageSize);
    }

  private:
    std::vector<std::uint32_t> held_;
    std::uint64_t next_ = 0;
    std::uint64_t end_ = 0;
};

}  // namespace

Status IndexFile::treePages(int tag, std::uint32_t root, std::vector<std::uint32_t>* out) {
    // Level by level: interior pages are read for their children; all leaves of a tree lie on
    // one level, so the first page of a level tells whether it is the leaves, which are then
    // not read. A tree deeper than any real one is a loop in a damaged file.
    constexpr int kMaxLevels = 32;
    const KeyFormat format = treeRef(tag).format;
    std::vector<std::uint32_t> level = {root};
    Page page;
    for (int depth = 0; depth < kMaxLevels; ++depth) {
        out->insert(out->end(), level.begin(), level.end());
        std::vector<std::uint32_t> next;
        for (std::size_t i = 0; i < level.size(); ++i) {
            ++counters_.pageReads;
            if (const Status s = store_->read(level[i], page); s != Kind::Ok) return s;
            if (isLeafPage(page)) {
                if (i == 0) return Status::ok();
                return Status::of(Kind::Corrupt);  // a leaf beside interior pages
            }
            InteriorNode node;
            std::string problem;
            if (decodeInterior(page, format, 0, &node, &problem) != Kind::Ok)
                return Status::of(Kind::Corrupt);
            for (const ChildRef& child : node.entries) next.push_back(child.child);
        }
        // 32-bit offsets hold at most 2^23 pages: more children than that is a loop.
        if (next.empty() || out->size() + next.size() > (std::size_t{1} << 23))
            return Status::of(Kind::Corrupt);
        level = std::move(next);
    }
    return Status::of(Kind::Corrupt);
}

Status IndexFile::rebuildAll(std::vector<std::vector<Entry>> entries, std::uint64_t* end) {
    *end = 0;
    if (entries.size() != tags_.size()) return Status::of(Kind::InvalidArgument);
    for (std::size_t k = 0; k < tags_.size(); ++k) {
        if (const Status s = prepareRebuild(static_cast<int>(k), entries[k]); s != Kind::Ok)
            return s;
    }
    // The pages that stay: the file header, the directory's root, each tag's header and the
    // pages of its current tree.
    std::vector<std::uint32_t> held = {0, kPageSize};
    auto rootOf = [&](std::uint32_t headerOffset, std::uint32_t* root) {
        char bytes[4];
        ++counters_.headerReads;
        const Status s = store_->read(headerOffset + kRootField, bytes);
        if (s != Kind::Ok) return s;
        *root = readLe32(bytes);
        return Status::of(*root % kPageSize == 0 && *root != kNoPage ? Kind::Ok : Kind::Corrupt);
    };
    std::uint32_t directoryRoot = 0;
    Status s = rootOf(0, &directoryRoot);
    if (s != Kind::Ok) return s;
    Page page;
    ++counters_.pageReads;
    if ((s = store_->read(directoryRoot, page)) != Kind::Ok) return s;
    char freeHead[4];
    ++counters_.headerReads;
    if ((s = store_->read(kFreeListField, freeHead)) != Kind::Ok) return s;
    // Pages another program keeps on its free list must not be taken, nor cut off.
    const std::uint32_t free = readLe32(freeHead);
    const bool reclaimable = isLeafPage(page) && (free == 0 || free == kNoPage);
    held.push_back(directoryRoot);
    bool reclaim = reclaimable;
    for (std::size_t k = 0; k < tags_.size(); ++k) {
        const TagInfo& info = tags_[k];
        std::uint32_t root = 0;
        if ((s = rootOf(info.headerOffset, &root)) != Kind::Ok) return s;
        held.insert(held.end(), {info.headerOffset, info.headerOffset + kPageSize, root});
        // Readers take no lock: one may still be walking the current trees while the new ones
        // are written, so only pages that no tag reaches any more are taken again. A tree
        // that cannot be walked (the rebuild may be its repair) leaves new pages at the end.
        if (reclaim && treePages(static_cast<int>(k), root, &held) != Kind::Ok) reclaim = false;
    }
    FreePages pages(std::move(held));
    for (std::size_t k = 0; k < tags_.size(); ++k) {
        s = tree(static_cast<int>(k)).rebuild(entries[k], reclaim ? &pages : nullptr);
        if (s != Kind::Ok) return s;
    }
    if (reclaim) *end = pages.end();
    return Status::ok();
}

void IndexFile::beginWriteSession() {
    store_->beginSession();
}

void IndexFile::endWriteSession() {
    if (store_) store_->endSession();
}

void IndexFile::holdWrites() {
    store_->holdWrites();
}

Status IndexFile::writeHeld() {
    return store_->holdsWrites() ? store_->writeHeld() : Status::ok();
}

void IndexFile::dropHeld() {
    if (store_) store_->dropHeld();
}

Status IndexFile::readChangeCounter(std::uint32_t* value) {
    char bytes[4];
    ++counters_.headerReads;
    const Status s = store_->read(kChangeCounterField, bytes);
    if (s == Kind::Ok) *value = readBe32(bytes);
    return s;
}

Status IndexFile::bumpChangeCounter() {
    std::uint32_t value = 0;
    Status s = readChangeCounter(&value);
    if (s != Kind::Ok) return s;
    char bytes[4];
    writeBe32(bytes, value + 1);
    ++counters_.headerWrites;
    return store_->write(kChangeCounterField, bytes);
}

std::vector<std::string> IndexFile::verify(int tag) {
    if (!validTag(tag)) return {"no such tag"};
    std::vector<std::string> faults = verifyTree(*store_, counters_, treeRef(tag));
    for (std::string& f : faults) f = tags_[tag].name + ": " + f;
    return faults;
}

std::vector<std::string> IndexFile::verifyDirectory() {
    std::vector<std::string> faults =
        verifyTree(*store_, counters_, TreeRef{0, KeyFormat{directoryKeyLength_, ' '}, false});
    for (std::string& f : faults) f = "directory: " + f;
    return faults;
}

}  // namespace store::cdx
