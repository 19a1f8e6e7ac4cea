// Damaged index files: every damage ends in a Corrupt status or verifier faults, never in a
// crash or an endless walk, and writes to a damaged tree do not crash either.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "cdx_test_support.h"
#include "store/cdx/node_codec.h"

namespace {

using namespace store::cdx;
using namespace cdxtest;
namespace fs = std::filesystem;

// A file that can't be opened yields an empty string, not an error.
std::string fixtureBytes(const std::string& set, const std::string& name) {
    std::ifstream in(sharedFixtures() / set / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The three flags stay separate here and are only combined by detected(). After a failed open the
// other two remain false, because exercise() returns before any tag is read.
struct Outcome {
    bool openFailed = false;
    bool readFailed = false;  // some walk, seek or step returned an error status
    bool faultsFound = false;
};

// Opens the bytes and runs every read path and the verifier on every tag.
Outcome exercise(const std::string& bytes, bool alsoWrite) {
    Outcome outcome;
    IndexFile index;
    if (IndexFile::open(std::make_unique<MemoryPageStore>(bytes), &index) != Status::Kind::Ok) {
        outcome.openFailed = true;
        return outcome;
    }
    // Directory faults count even if every single tag verifies without one.
    outcome.faultsFound = !index.verifyDirectory().empty();
    for (int tag = 0; tag < static_cast<int>(index.tags().size()); ++tag) {
        (void)index.setCharacterKeys(tag, isCharacterTag(index.tags()[tag].name));
        std::vector<Entry> entries;
        const Status walked = index.walk(tag, &entries);
        const auto faults = index.verify(tag);
        if (walked != Status::Kind::Ok) outcome.readFailed = true;
        if (!faults.empty()) outcome.faultsFound = true;
        // Whenever the verifier passes, the walk is in strictly ascending order.
        if (faults.empty() && walked == Status::Kind::Ok) {
            for (std::size_t i = 1; i < entries.size(); ++i) {
                EXPECT_TRUE(entries[i - 1] < entries[i]) << index.tags()[tag].name;
            }
        }
        // The middle entry's key, such as index 2 of 5, makes the seek descend to a key the walk
        // really saw. Without entries, a made-up key of the tag's full key length still exercises
        // the descent.
        const std::string probe = entries.empty() ? std::string(index.tags()[tag].keyLength, 'M')
                                                  : entries[entries.size() / 2].key;
        SeekResult r;
        Entry e;
        // All five calls run while the list is built, before the loop body, and overwrite the same
        // r and e; only their statuses matter. EndOfTag is a normal answer, for instance for the
        // step past the last entry, so it doesn't count as a failure.
        for (Status s :
             {index.seek(tag, probe, &r), index.first(tag, &e), index.last(tag, &e),
              index.next(tag, Entry{probe, 1}, &e), index.previous(tag, Entry{probe, 1}, &e)}) {
            if (s != Status::Kind::Ok && s != Status::Kind::EndOfTag) outcome.readFailed = true;
        }
        // Writes come after this tag's reads, so they can't alter what was recorded for it, but
        // later tags are read from the same modified index. Results are dropped: after damage a
        // write may fail or succeed, it just has to return.
        if (alsoWrite) {
            (void)index.insert(tag, probe, 77777);
            (void)index.remove(tag, probe, 77777);
            index.verify(tag);
        }
    }
    return outcome;
}

bool detected(const Outcome& o) {
    return o.openFailed || o.readFailed || o.faultsFound;
}

// Offsets of the first leaf and of the root of a fixture tag (vfp CARD_NO has two levels).
struct TagPages {
    std::uint32_t root = 0;
    std::uint32_t firstLeaf = 0;
    std::uint32_t secondLeaf = 0;
};
// Interior pages hold a 12-byte header, then 16-byte entries here: an 8-byte key, four more bytes,
// and the child offset. The first child is therefore at root + 24 and the second at root + 40.
// Child offsets are big-endian, while the root offset in the tag header is little-endian.
TagPages pagesOf(const std::string& bytes, std::uint32_t headerOffset) {
    TagPages pages;
    pages.root = store::readLe32(bytes.data() + headerOffset);
    const char* root = bytes.data() + pages.root;
    pages.firstLeaf = store::readBe32(root + 12 + 8 + 4);
    pages.secondLeaf = store::readBe32(root + 12 + 16 + 12);
    return pages;
}

TEST(DamagedFile, EachDamageIsReportedNeverCrashes) {
    if (sharedFixtures().empty()) GTEST_SKIP() << "shared fixtures folder missing";
    const std::string good = fixtureBytes("vfp", "card.cdx");
    // The untouched file must raise nothing, otherwise every damage below would appear detected
    // without proving anything.
    ASSERT_FALSE(detected(exercise(good, false)));
    // CARD_NO's header is the first tag header of the file.
    const std::uint32_t header = 0x600;
    const TagPages pages = pagesOf(good, header);
    // The damages below patch the root as an interior page with child entries, so its attribute
    // has to be exactly kAttrRoot.
    ASSERT_EQ(store::readLe16(good.data() + pages.root), kAttrRoot);

    struct Damage {
        const char* what;
        std::function<void(std::string&)> apply;
    };
    auto put32 = [](std::string& b, std::size_t at, std::uint32_t v) {
        store::writeLe32(b.data() + at, v);
    };
    auto putBe32 = [](std::string& b, std::size_t at, std::uint32_t v) {
        store::writeBe32(b.data() + at, v);
    };
    // Offsets are taken from the undamaged file and stay valid in each copy, because a damage
    // overwrites bytes in place or cuts the end but never shifts a page.
    const Damage damages[] = {
        {"truncated inside the file header", [](std::string& b) { b.resize(1000); }},
        {"truncated by eight pages", [](std::string& b) { b.resize(b.size() - 8 * 512); }},
        {"root attribute 7", [&](std::string& b) { b[pages.root] = 7; }},
        {"child offset not on a page",
         [&](std::string& b) { putBe32(b, pages.root + 24, 0x1234); }},
        {"child offset past the end",
         [&](std::string& b) { putBe32(b, pages.root + 24, 0x7ffffe00); }},
        {"child is the root itself",
         [&](std::string& b) { putBe32(b, pages.root + 24, pages.root); }},
        {"two entries share a child",
         [&](std::string& b) { putBe32(b, pages.root + 24 + 16, pages.firstLeaf); }},
        {"leaf free space off by one", [&](std::string& b) { b[pages.firstLeaf + 12] ^= 1; }},
        {"leaf links to itself",
         [&](std::string& b) { put32(b, pages.firstLeaf + 8, pages.firstLeaf); }},
        {"two leaves link to each other",
         [&](std::string& b) { put32(b, pages.secondLeaf + 8, pages.firstLeaf); }},
        {"interior key differs from the child",
         [&](std::string& b) { b[pages.root + 12 + 3] ^= 0x40; }},
        {"record number of a leaf's last entry changed",
         [&](std::string& b) {
             // Leaf entries start at byte 24 and byte 23 gives their width, so with 10 entries of
             // 3 bytes the last one starts at 24 + 9 * 3 = 51. XOR with a nonzero value guarantees
             // that the byte changes.
             const std::size_t count = store::readLe16(b.data() + pages.firstLeaf + 2);
             const std::size_t width = static_cast<unsigned char>(b[pages.firstLeaf + 23]);
             b[pages.firstLeaf + 24 + (count - 1) * width] ^= 0x55;
         }},
        {"root flag cleared", [&](std::string& b) { b[pages.root] = 0; }},
        {"leaf claims to be the root", [&](std::string& b) { b[pages.firstLeaf] = 3; }},
        {"key length 241", [&](std::string& b) { b[header + 12] = static_cast<char>(241); }},
        {"root offset in the header area", [&](std::string& b) { put32(b, header, 0x200); }},
        {"directory points past the end",
         [&](std::string& b) { put32(b, 0, static_cast<std::uint32_t>(b.size())); }},
        {"expression pool overflow",
         [&](std::string& b) { store::writeLe16(b.data() + header + 510, 600); }},
    };
    for (const Damage& d : damages) {
        // Each damage gets a fresh copy, so one can't mask or cause the detection of another.
        std::string bytes = good;
        d.apply(bytes);
        EXPECT_TRUE(detected(exercise(bytes, true))) << d.what;
    }
}

TEST(DamagedFile, RandomGarbageNeverCrashesOrHangs) {
    if (sharedFixtures().empty()) GTEST_SKIP() << "shared fixtures folder missing";
    const std::string good = fixtureBytes("vfp", "card.cdx");
    // The fixed seed repeats the same damage sequence on every run, so a failing round can be
    // reproduced.
    std::mt19937 rng(2024);
    const int rounds = envFlag("CQ_CDX_LONG_TESTS") ? 3000 : 60;
    int noticed = 0;
    for (int round = 0; round < rounds; ++round) {
        std::string bytes = good;
        const int hits = 1 + static_cast<int>(rng() % 6);
        for (int h = 0; h < hits; ++h) {
            // Skips pages 0 and 1, the first 1024 bytes, so the file header survives and damage
            // reaches the trees behind it. A 10-page file gives pages 2 to 9.
            const std::size_t page = 2 + rng() % (bytes.size() / 512 - 2);
            if (rng() % 4 == 0) {  // a whole page of noise
                for (std::size_t i = 0; i < 512; ++i)
                    bytes[page * 512 + i] = static_cast<char>(rng());
            } else {  // a few bytes in a page's header, where the structure lives
                bytes[page * 512 + rng() % 24] = static_cast<char>(rng());
            }
        }
        // Even rounds also write to the damaged trees; odd rounds only read.
        if (detected(exercise(bytes, round % 2 == 0))) ++noticed;
    }
    // Most damage lands in pages that matter; noise in orphaned or unused bytes may not.
    EXPECT_GT(noticed, rounds / 2);
}

TEST(DamagedFile, GarbageFilesOfEverySize) {
    std::mt19937 rng(5);
    // Covers an empty file, one byte short of a page, and whole-page sizes from two to eight
    // pages. Needs no fixtures, so it runs even where the other tests are skipped.
    for (std::size_t size : {0u, 1u, 511u, 1024u, 1536u, 2048u, 4096u}) {
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        EXPECT_TRUE(exercise(bytes, true).openFailed) << size;
    }
}

}  // namespace
