/*
 * Translates one index page at a time between its packed bytes and a node held in memory, touching
 * no file and keeping no state between calls. Decoding proves the header plausible before it
 * follows any count, width or offset in it, then rebuilds each leaf key from the one before, so
 * leaf entries can only be read from the first onward. Encoding runs the same arithmetic in
 * reverse and derives the free space and masks that decoding later compares. The size calculation
 * for leaves shares the trail and dup rules with the encoder, so its result tells beforehand
 * whether a set of entries fits.
 */
#include "store/cdx/node_codec.h"

#include <algorithm>
#include <bit>

namespace store::cdx {

namespace {

// The case for 64 is needed because shifting a 64-bit value by its full width is undefined.
// Otherwise the low bits are set: 4 gives 15, 0 gives 0.
std::uint64_t bitMask(unsigned bits) {
    return bits >= 64 ? ~0ull : (1ull << bits) - 1;
}

// kNoPage passes, as it marks the end of a sibling chain; a caller that needs a real page must
// exclude it itself. The sum is made in 64 bits so that an offset close to 4 GiB cannot wrap round
// and seem to lie inside the file.
bool validLink(std::uint32_t offset, std::uint64_t fileSize) {
    if (offset == kNoPage) return true;
    if (!isNodeOffset(offset)) return false;
    return fileSize == 0 || offset + std::uint64_t{kPageSize} <= fileSize;
}

Status fail(std::string* problem, std::string text) {
    if (problem) *problem = std::move(text);
    return Status::of(Kind::Corrupt);
}

}  // namespace

std::uint32_t LeafWidths::recnoMask() const {
    return static_cast<std::uint32_t>(bitMask(recnoBits));
}

// For key length 10, b is 4, so 3 bytes leave 24 - 8 = 16 bits and record numbers up to 65535; a
// maxRecno of 70000 moves on to 4 bytes and 24 bits. Key length 240 has b = 8 and starts with only
// 8 record number bits.
std::optional<LeafWidths> standardLeafWidths(std::uint16_t keyLength, std::uint32_t maxRecno) {
    const unsigned b = static_cast<unsigned>(std::bit_width(static_cast<unsigned>(keyLength)));
    unsigned bytes = b <= 8 ? 3 : (b <= 12 ? 4 : 5);
    unsigned recnoBits = 8 * bytes - 2 * b;
    while (bitMask(recnoBits) < maxRecno) {
        ++bytes;
        recnoBits += 8;
    }
    // The loop moves in steps of 8 and can jump over 32: key length 5 gives 18, 26, then 34 bits,
    // so a maxRecno above 67108863 yields nullopt. More than 8 bits for dup or trail cannot be
    // stored either, since their masks take one byte each in the header.
    if (recnoBits > 32 || b > 8) return std::nullopt;
    return LeafWidths{static_cast<std::uint8_t>(bytes), static_cast<std::uint8_t>(recnoBits),
                      static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(b)};
}

// A key made up wholly of fill bytes returns its full length, so nothing of it is stored.
std::size_t trailCount(std::string_view key, char fill) {
    std::size_t n = 0;
    while (n < key.size() && key[key.size() - 1 - n] == fill) ++n;
    return n;
}

// Taking the larger trail keeps dup + trail within the key length, so the stored length computed
// from them cannot go below zero. With blank fill, "AB  " followed by "AB C" gives trails 2 and 0,
// a limit of 2 and dup 2, though three bytes agree; " C" is then stored. Both trails must have
// been counted with the same fill byte.
std::size_t dupCount(std::string_view previous, std::size_t previousTrail, std::string_view key,
                     std::size_t keyTrail) {
    const std::size_t trail = std::max(previousTrail, keyTrail);
    if (trail >= key.size()) return 0;
    const std::size_t limit = key.size() - trail;
    std::size_t n = 0;
    while (n < limit && n < previous.size() && previous[n] == key[n]) ++n;
    return n;
}

// Header faults are reported before out is touched, but a fault in an entry leaves it partly
// filled, so it is usable only after Ok. A leaf without entries is accepted. The order of the keys
// is not checked here.
Status decodeLeaf(const Page& page, const KeyFormat& format, std::uint64_t fileSize, LeafNode* out,
                  std::string* problem) {
    const char* p = page.data();
    const std::uint16_t attribute = readLe16(p);
    if (attribute != kAttrLeaf && attribute != (kAttrLeaf | kAttrRoot)) {
        return fail(problem, "leaf attribute " + std::to_string(attribute));
    }
    const std::size_t count = readLe16(p + 2);
    const std::uint32_t left = readLe32(p + 4);
    const std::uint32_t right = readLe32(p + 8);
    const std::size_t freeSpace = readLe16(p + 12);
    const std::uint32_t recnoMask = readLe32(p + 14);
    const auto dupMask = static_cast<unsigned char>(p[18]);
    const auto trailMask = static_cast<unsigned char>(p[19]);
    const unsigned recnoBits = static_cast<unsigned char>(p[20]);
    const unsigned dupBits = static_cast<unsigned char>(p[21]);
    const unsigned trailBits = static_cast<unsigned char>(p[22]);
    const unsigned bytesPerEntry = static_cast<unsigned char>(p[23]);

    if (!validLink(left, fileSize) || !validLink(right, fileSize)) {
        return fail(problem, "leaf sibling offset " + hexOffset(left) + "/" + hexOffset(right));
    }
    // These limits keep an entry within the 64-bit value it is assembled in and the record number
    // within 32 bits; the shifts and masks below depend on them.
    if (bytesPerEntry < 1 || bytesPerEntry > 8 || recnoBits > 32 || dupBits > 8 || trailBits > 8 ||
        recnoBits + dupBits + trailBits > 8 * bytesPerEntry) {
        return fail(problem, "leaf bit widths " + std::to_string(recnoBits) + "/" +
                                 std::to_string(dupBits) + "/" + std::to_string(trailBits) +
                                 " in " + std::to_string(bytesPerEntry) + " bytes");
    }
    if (recnoMask != bitMask(recnoBits) || dupMask != bitMask(dupBits) ||
        trailMask != bitMask(trailBits)) {
        return fail(problem, "leaf masks do not match the bit widths");
    }
    // Checked before the loop, so that no entry is read past the page end: at 3 bytes each, at
    // most 162 entries pass.
    if (count * bytesPerEntry > kLeafSpace) {
        return fail(problem, "leaf key count " + std::to_string(count));
    }

    const std::size_t keyLength = format.keyLength;
    const std::size_t entriesEnd = kLeafHeaderSize + count * bytesPerEntry;
    std::size_t keyPos = kPageSize;
    out->attribute = attribute;
    out->left = left;
    out->right = right;
    out->widths =
        LeafWidths{static_cast<std::uint8_t>(bytesPerEntry), static_cast<std::uint8_t>(recnoBits),
                   static_cast<std::uint8_t>(dupBits), static_cast<std::uint8_t>(trailBits)};
    out->storedFirstDup = 0;
    out->entries.clear();
    out->entries.reserve(count);
    const std::string* previous = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t v = 0;
        const char* e = p + kLeafHeaderSize + i * bytesPerEntry;
        // Entries are little-endian with the record number lowest, then dup, then trail. With
        // widths 16/4/4 the bytes 05 00 12 give 0x120005: record 5, dup 2, trail 1.
        for (unsigned b = 0; b < bytesPerEntry; ++b) {
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(e[b])) << (8 * b);
        }
        const auto recno = static_cast<std::uint32_t>(v & recnoMask);
        std::size_t dup = static_cast<std::size_t>((v >> recnoBits) & dupMask);
        const std::size_t trail =
            static_cast<std::size_t>((v >> (recnoBits + dupBits)) & trailMask);
        // The first key has no predecessor to copy from, so its dup counts as 0 whatever the page
        // says; the value found is kept only in storedFirstDup.
        if (i == 0) {
            out->storedFirstDup = static_cast<std::uint32_t>(dup);
            dup = 0;
        }
        // Must come before the subtraction below, which is unsigned and would wrap to a huge
        // length.
        if (dup + trail > keyLength) {
            return fail(problem, "leaf entry " + std::to_string(i) + ": dup " +
                                     std::to_string(dup) + " + trail " + std::to_string(trail) +
                                     " exceed the key length");
        }
        const std::size_t stored = keyLength - dup - trail;
        // Written as an addition because keyPos - stored could wrap. The bound is the end of all
        // entries, not just those read so far.
        if (keyPos < entriesEnd + stored) {
            return fail(problem, "leaf key bytes overlap the entries");
        }
        keyPos -= stored;
        Entry entry;
        entry.recno = recno;
        entry.key.reserve(keyLength);
        // previous is still null for the first entry, but dup was set to 0 there, so it is not
        // dereferenced.
        if (dup > 0) entry.key.assign(*previous, 0, dup);
        entry.key.append(p + keyPos, stored);
        entry.key.append(trail, format.fill);
        out->entries.push_back(std::move(entry));
        previous = &out->entries.back().key;
    }
    // The recorded free space must match exactly: 488 for an empty leaf, 481 for a single 3-byte
    // entry with 4 stored key bytes.
    const std::size_t used = (kPageSize - keyPos) + count * bytesPerEntry;
    if (freeSpace != kLeafSpace - used) {
        return fail(problem, "leaf free space " + std::to_string(freeSpace) + ", expected " +
                                 std::to_string(kLeafSpace - used));
    }
    return Status::ok();
}

// Keys are stored whole, so each entry sits at a fixed stride: key length 10 gives 18 bytes and at
// most 500 / 18 = 27 entries. That limit keeps the reads inside the page. A count of zero is
// refused, as such a node would lead to no child.
Status decodeInterior(const Page& page, const KeyFormat& format, std::uint64_t fileSize,
                      InteriorNode* out, std::string* problem) {
    const char* p = page.data();
    const std::uint16_t attribute = readLe16(p);
    if (attribute != 0 && attribute != kAttrRoot) {
        return fail(problem, "interior attribute " + std::to_string(attribute));
    }
    const std::size_t count = readLe16(p + 2);
    const std::uint32_t left = readLe32(p + 4);
    const std::uint32_t right = readLe32(p + 8);
    if (!validLink(left, fileSize) || !validLink(right, fileSize)) {
        return fail(problem, "interior sibling offset " + hexOffset(left) + "/" + hexOffset(right));
    }
    if (count == 0 || count > maxInteriorEntries(format.keyLength)) {
        return fail(problem, "interior key count " + std::to_string(count));
    }
    out->attribute = attribute;
    out->left = left;
    out->right = right;
    out->entries.clear();
    out->entries.reserve(count);
    const std::size_t stride = format.keyLength + 8u;
    for (std::size_t i = 0; i < count; ++i) {
        const char* e = p + kInteriorHeaderSize + i * stride;
        ChildRef ref;
        ref.key.assign(e, format.keyLength);
        ref.recno = readBe32(e + format.keyLength);
        ref.child = readBe32(e + format.keyLength + 4);
        // kNoPage is tested separately because validLink accepts it, which suits a sibling but not
        // a child.
        if (ref.child == kNoPage || !validLink(ref.child, fileSize)) {
            return fail(problem, "interior entry " + std::to_string(i) + ": child offset " +
                                     hexOffset(ref.child));
        }
        out->entries.push_back(std::move(ref));
    }
    return Status::ok();
}

// The first entry is counted with dup 0, so a part of a longer list costs what it would on a page
// of its own. With blank fill, key length 4 and 3-byte entries, "AB  " takes 3 + 2 and "ABC "
// takes 3 + 1, 9 bytes in all. The sum is not capped at the page's space, and every key must
// already have the format's length.
std::size_t leafBytesUsed(std::span<const Entry> entries, const KeyFormat& format,
                          std::size_t bytesPerEntry) {
    std::size_t used = 0;
    std::size_t previousTrail = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& key = entries[i].key;
        const std::size_t trail = trailCount(key, format.fill);
        const std::size_t dup =
            i == 0 ? 0 : dupCount(entries[i - 1].key, previousTrail, key, trail);
        used += bytesPerEntry + (format.keyLength - dup - trail);
        previousTrail = trail;
    }
    return used;
}

Status encodeLeaf(const LeafNode& node, const KeyFormat& format, Page* out) {
    return encodeLeaf(node, node.entries, format, out);
}

// A refusal inside the loop leaves out without a header and with only some entries, so the page
// may be written only after Ok. The node's storedFirstDup is not used: the first dup goes out as
// 0.
Status encodeLeaf(const LeafNode& node, std::span<const Entry> entries, const KeyFormat& format,
                  Page* out) {
    const LeafWidths& w = node.widths;
    // Both fields must be able to hold the whole key length, since an all-fill key has a trail
    // that long.
    if (unsigned{w.recnoBits} + w.dupBits + w.trailBits > 8u * w.bytesPerEntry ||
        w.bytesPerEntry > 8 || w.recnoBits > 32 || bitMask(w.dupBits) < format.keyLength ||
        bitMask(w.trailBits) < format.keyLength) {
        return Status::of(Kind::InvalidArgument);
    }
    out->fill(0);
    char* p = out->data();
    std::size_t keyPos = kPageSize;
    std::size_t previousTrail = 0;
    const std::size_t count = entries.size();
    for (std::size_t i = 0; i < count; ++i) {
        const Entry& entry = entries[i];
        if (entry.key.size() != format.keyLength || entry.recno > w.recnoMask()) {
            return Status::of(Kind::InvalidArgument);
        }
        const std::size_t trail = trailCount(entry.key, format.fill);
        const std::size_t dup =
            i == 0 ? 0 : dupCount(entries[i - 1].key, previousTrail, entry.key, trail);
        const std::size_t stored = format.keyLength - dup - trail;
        // Entries grow up and keys grow down, so each step tests the gap with the current entry
        // included; the last step thereby covers the whole page.
        const std::size_t entriesEnd = kLeafHeaderSize + (i + 1) * w.bytesPerEntry;
        if (keyPos < entriesEnd + stored) return Status::of(Kind::InvalidArgument);
        keyPos -= stored;
        std::copy_n(entry.key.data() + dup, stored, p + keyPos);
        const std::uint64_t v = entry.recno | (std::uint64_t{dup} << w.recnoBits) |
                                (std::uint64_t{trail} << (w.recnoBits + w.dupBits));
        char* e = p + kLeafHeaderSize + i * w.bytesPerEntry;
        for (unsigned b = 0; b < w.bytesPerEntry; ++b)
            e[b] = static_cast<char>((v >> (8 * b)) & 0xFF);
        previousTrail = trail;
    }
    // Known only once every key is placed, which is why the header is filled in last.
    const std::size_t used = (kPageSize - keyPos) + count * w.bytesPerEntry;
    writeLe16(p, node.attribute);
    writeLe16(p + 2, static_cast<std::uint16_t>(count));
    writeLe32(p + 4, node.left);
    writeLe32(p + 8, node.right);
    writeLe16(p + 12, static_cast<std::uint16_t>(kLeafSpace - used));
    writeLe32(p + 14, w.recnoMask());
    p[18] = static_cast<char>(bitMask(w.dupBits));
    p[19] = static_cast<char>(bitMask(w.trailBits));
    p[20] = static_cast<char>(w.recnoBits);
    p[21] = static_cast<char>(w.dupBits);
    p[22] = static_cast<char>(w.trailBits);
    p[23] = static_cast<char>(w.bytesPerEntry);
    return Status::ok();
}

// The caller answers for key order and valid child offsets; only the entry count and key lengths
// are checked. A wrong key length is found after the header is written, so a failed call leaves a
// partial page in out.
Status encodeInterior(const InteriorNode& node, const KeyFormat& format, Page* out) {
    if (node.entries.empty() || node.entries.size() > maxInteriorEntries(format.keyLength)) {
        return Status::of(Kind::InvalidArgument);
    }
    out->fill(0);
    char* p = out->data();
    writeLe16(p, node.attribute);
    writeLe16(p + 2, static_cast<std::uint16_t>(node.entries.size()));
    writeLe32(p + 4, node.left);
    writeLe32(p + 8, node.right);
    const std::size_t stride = format.keyLength + 8u;
    for (std::size_t i = 0; i < node.entries.size(); ++i) {
        const ChildRef& ref = node.entries[i];
        if (ref.key.size() != format.keyLength) return Status::of(Kind::InvalidArgument);
        char* e = p + kInteriorHeaderSize + i * stride;
        std::copy_n(ref.key.data(), format.keyLength, e);
        writeBe32(e + format.keyLength, ref.recno);
        writeBe32(e + format.keyLength + 4, ref.child);
    }
    return Status::ok();
}

}  // namespace store::cdx
