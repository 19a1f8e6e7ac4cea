// Write sessions of the index layer: within one hold of the index lock a page is read from the
// file once, and nothing read in a session is served after it ends. Also the reads an open
// costs. Counted with platform::ioCounters() on real files in temporary folders.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cdx_test_support.h"

namespace {

using namespace store::cdx;
using namespace cdxtest;

constexpr std::uint16_t kKeyLength = 40;

std::string cardKey(std::uint32_t n, std::string_view suffix = {}) {
    char text[16];
    std::snprintf(text, sizeof text, "K%06u", static_cast<unsigned>(n));
    std::string key = std::string(text) + std::string(suffix);
    key.resize(kKeyLength, ' ');
    return key;
}

// One tag of 40-byte keys, entries K000001..K<count> with record numbers 1..count, grown by
// single inserts so that leaves are left with room.
class SessionTree : public ::testing::Test {
  protected:
    static constexpr std::uint32_t kEntries = 3000;

    void SetUp() override {
        path_ = dir_.path() / "card.cdx";
        platform::Error error;
        file_ = platform::File::create(path_, &error);
        ASSERT_TRUE(file_.isOpen());
        const TagDefinition defs[] = {{"NAME", kKeyLength, false, false, "NAME", "", true}};
        ASSERT_EQ(IndexFile::create(file_, defs), Status::Kind::Ok);
        ASSERT_EQ(IndexFile::open(file_, &index_), Status::Kind::Ok);
        (void)index_.setCharacterKeys(0, true);
        index_.beginWriteSession();
        for (std::uint32_t n = 1; n <= kEntries; ++n) {
            ASSERT_EQ(index_.insert(0, cardKey(n), n), Status::Kind::Ok);
        }
        index_.endWriteSession();
        ASSERT_EQ(index_.depth(0, &levels_), Status::Kind::Ok);
        ASSERT_GE(levels_, 3);
    }

    TempDir dir_;
    std::filesystem::path path_;
    platform::File file_;
    IndexFile index_;
    int levels_ = 0;
};

// A key change is a remove and an insert of the same record. In a session the second path
// comes from memory as far as it shares the first; without one, both are read in full.
TEST_F(SessionTree, KeyChangeReadsEachPageOnceInASession) {
    struct Case {
        const char* what;
        bool session;
        std::string newKey;
        int fileReads;  // in terms of levels L; the header's root pointer counts as one read
        int pageHits;
    };
    const int L = levels_;
    const Case cases[] = {
        // The second entry of the first leaf moves within that leaf: the same path.
        {"same leaf, session", true, cardKey(1, "5"), L + 1, L},
        {"same leaf, no session", false, cardKey(1, "5"), 2 * (L + 1), 0},
        // It moves past the last entry: only the root is shared by the two paths.
        {"far leaf, session", true, cardKey(999999), 2 * L, 1},
        {"far leaf, no session", false, cardKey(999999), 2 * (L + 1), 0},
    };
    // Each case moves record 2, the first leaf's second entry, and puts it back afterwards.
    const std::uint32_t recno = 2;
    const std::string oldKey = cardKey(recno);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.session) index_.beginWriteSession();
        index_.resetCounters();
        const std::uint64_t reads0 = platform::ioCounters().reads;
        ASSERT_EQ(index_.remove(0, oldKey, recno), Status::Kind::Ok);
        ASSERT_EQ(index_.insert(0, c.newKey, recno), Status::Kind::Ok);
        const std::uint64_t fileReads = platform::ioCounters().reads - reads0;
        if (c.session) index_.endWriteSession();

        EXPECT_EQ(fileReads, static_cast<std::uint64_t>(c.fileReads));
        EXPECT_EQ(index_.counters().pageHits, static_cast<std::uint64_t>(c.pageHits));
        EXPECT_EQ(index_.counters().pageReads + index_.counters().pageHits,
                  static_cast<std::uint64_t>(2 * L));
        bool present = false;
        ASSERT_EQ(index_.contains(0, c.newKey, recno, &present), Status::Kind::Ok);
        EXPECT_TRUE(present);
        ASSERT_EQ(index_.contains(0, oldKey, recno, &present), Status::Kind::Ok);
        EXPECT_FALSE(present);
        const auto faults = index_.verify(0);
        EXPECT_TRUE(faults.empty()) << faults.front();
        ASSERT_EQ(index_.remove(0, c.newKey, recno), Status::Kind::Ok);
        ASSERT_EQ(index_.insert(0, oldKey, recno), Status::Kind::Ok);
    }
}

// Another handle on the file (standing for another program) changes the tag between two
// sessions of this one: the second session reads the pages again and sees the change.
TEST_F(SessionTree, ASessionNeverOutlivesItsLock) {
    platform::Error error;
    platform::File otherFile = platform::File::open(path_, platform::OpenMode::ReadWrite, &error);
    ASSERT_TRUE(otherFile.isOpen());
    IndexFile other;
    ASSERT_EQ(IndexFile::open(otherFile, &other), Status::Kind::Ok);
    (void)other.setCharacterKeys(0, true);

    const std::string added = cardKey(1500, "A");
    SeekResult r;
    index_.beginWriteSession();
    ASSERT_EQ(index_.seek(0, added, &r), Status::Kind::Ok);
    EXPECT_EQ(r.outcome, SeekOutcome::After);
    // The same seek again in the session: served from memory, no read reaches the file.
    std::uint64_t reads0 = platform::ioCounters().reads;
    ASSERT_EQ(index_.seek(0, added, &r), Status::Kind::Ok);
    EXPECT_EQ(platform::ioCounters().reads, reads0);
    index_.endWriteSession();

    ASSERT_EQ(other.insert(0, added, 7777), Status::Kind::Ok);

    index_.beginWriteSession();
    reads0 = platform::ioCounters().reads;
    ASSERT_EQ(index_.seek(0, added, &r), Status::Kind::Ok);
    EXPECT_EQ(platform::ioCounters().reads - reads0, static_cast<std::uint64_t>(levels_ + 1));
    EXPECT_EQ(r.outcome, SeekOutcome::Found);
    EXPECT_EQ(r.entry.recno, 7777u);
    // Writes in a session go to the file at once and into the kept pages: the other handle
    // sees this removal, and this session's next seek sees it too.
    ASSERT_EQ(index_.remove(0, added, 7777), Status::Kind::Ok);
    ASSERT_EQ(index_.seek(0, added, &r), Status::Kind::Ok);
    EXPECT_EQ(r.outcome, SeekOutcome::After);
    index_.endWriteSession();
    ASSERT_EQ(other.seek(0, added, &r), Status::Kind::Ok);
    EXPECT_EQ(r.outcome, SeekOutcome::After);
}

// Blocks kept by a session, seen from FilePageStore itself: ranges across block edges, a write
// that patches part of a kept block, a file that ends inside a block.
TEST(FilePageStoreSession, ServesKeptBlocksAndFollowsWrites) {
    TempDir dir;
    platform::Error error;
    platform::File file = platform::File::create(dir.path() / "x.cdx", &error);
    ASSERT_TRUE(file.isOpen());
    std::string bytes(3 * kPageSize + 100, '\0');  // the last block is cut short
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    ASSERT_TRUE(file.writeAt(0, bytes));

    FilePageStore store(file);
    store.beginSession();
    struct Read {
        std::uint64_t offset;
        std::size_t length;
        std::uint64_t fileReads;  // expected reads reaching the file
        Status::Kind status;
    };
    const Read reads[] = {
        {500, 30, 1, Status::Kind::Ok},             // two blocks in one read
        {510, 10, 0, Status::Kind::Ok},             // inside them
        {1000, 600, 1, Status::Kind::Ok},           // block 2 is new: the file once more
        {3 * kPageSize, 100, 1, Status::Kind::Ok},  // the short last block is not kept
        {3 * kPageSize + 50, 10, 1, Status::Kind::Ok},
        {3 * kPageSize + 50, 60, 2, Status::Kind::Corrupt},  // asks once more at the end
        {0, 1536, 0, Status::Kind::Ok},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.offset);
        std::string out(r.length, '\0');
        const std::uint64_t reads0 = platform::ioCounters().reads;
        EXPECT_EQ(store.read(r.offset, out), r.status);
        EXPECT_EQ(platform::ioCounters().reads - reads0, r.fileReads);
        if (r.status == Status::Kind::Ok) {
            EXPECT_EQ(out, bytes.substr(r.offset, r.length));
        }
    }
    EXPECT_EQ(store.sessionBlocks(), 3u);

    const std::string patch(700, 'P');
    ASSERT_EQ(store.write(300, patch), Status::Kind::Ok);
    bytes.replace(300, patch.size(), patch);
    std::string out(1536, '\0');
    const std::uint64_t reads0 = platform::ioCounters().reads;
    ASSERT_EQ(store.read(0, out), Status::Kind::Ok);
    EXPECT_EQ(platform::ioCounters().reads, reads0);
    EXPECT_EQ(out, bytes.substr(0, 1536));

    store.endSession();
    EXPECT_EQ(store.sessionBlocks(), 0u);
    ASSERT_TRUE(file.writeAt(0, std::string(1536, 'Z')));  // another program, between sessions
    ASSERT_EQ(store.read(0, out), Status::Kind::Ok);
    EXPECT_EQ(out, std::string(1536, 'Z'));
}

// Writes a session holds back: the file and another handle see none of them until writeHeld(),
// the session's own reads (and size()) see all of them, also in a read that spans held blocks
// and blocks not kept; writeHeld() hands them over in runs of adjacent blocks, the file then
// exactly as the writes would have left it; dropHeld() leaves the file as it was.
TEST(FilePageStoreSession, HeldWritesReachTheFileOnlyAtWriteHeld) {
    TempDir dir;
    platform::Error error;
    const auto path = dir.path() / "x.cdx";
    platform::File file = platform::File::create(path, &error);
    ASSERT_TRUE(file.isOpen());
    std::string bytes(3 * kPageSize + 100, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    ASSERT_TRUE(file.writeAt(0, bytes));
    platform::File other = platform::File::open(path, platform::OpenMode::ReadOnly, &error);
    ASSERT_TRUE(other.isOpen());
    auto onFile = [&] {
        std::string now(static_cast<std::size_t>(other.size()), '\0');
        EXPECT_EQ(other.readAt(0, now), static_cast<std::int64_t>(now.size()));
        return now;
    };

    for (const bool written : {true, false}) {
        SCOPED_TRACE(written ? "written" : "dropped");
        ASSERT_TRUE(file.writeAt(0, bytes));
        ASSERT_TRUE(file.truncate(bytes.size()));
        FilePageStore store(file);
        store.beginSession();
        store.holdWrites();
        std::string expected = bytes;
        const std::string patch(700, 'P');  // blocks 0 and 1
        const std::string page(kPageSize, 'N');  // a new page past the end
        const std::uint64_t writes0 = platform::ioCounters().writes;
        ASSERT_EQ(store.write(300, patch), Status::Kind::Ok);
        ASSERT_EQ(store.write(4 * kPageSize, page), Status::Kind::Ok);
        EXPECT_EQ(platform::ioCounters().writes, writes0);
        EXPECT_EQ(onFile(), bytes);
        expected.replace(300, patch.size(), patch);
        expected.resize(4 * kPageSize, '\0');
        expected += page;
        EXPECT_EQ(store.size(), std::optional<std::uint64_t>(expected.size()));

        // Block 2 is not kept: the file is read for the span, the held blocks laid over it.
        std::string out(3 * kPageSize, '\0');
        ASSERT_EQ(store.read(0, out), Status::Kind::Ok);
        EXPECT_EQ(out, expected.substr(0, out.size()));
        out.assign(kPageSize, '\0');
        ASSERT_EQ(store.read(4 * kPageSize, out), Status::Kind::Ok);
        EXPECT_EQ(out, page);

        if (written) {
            ASSERT_EQ(store.writeHeld(), Status::Kind::Ok);
            EXPECT_EQ(platform::ioCounters().writes - writes0, 2u);  // blocks 0-1, block 4
            EXPECT_EQ(onFile(), expected);
        } else {
            store.dropHeld();
            EXPECT_EQ(onFile(), bytes);
            out.assign(1000, '\0');
            ASSERT_EQ(store.read(300, out), Status::Kind::Ok);
            EXPECT_EQ(out, bytes.substr(300, 1000));
        }
        EXPECT_FALSE(store.holdsWrites());
        store.endSession();
    }
}

// An open reads the file header, the directory's pages and the tag headers; the headers in one
// read when they lie close together, and without asking for the file's length.
TEST(IndexOpen, ReadsTheTagHeadersInOneSpan) {
    TempDir dir;
    platform::Error error;
    platform::File file = platform::File::create(dir.path() / "card.cdx", &error);
    ASSERT_TRUE(file.isOpen());
    std::vector<TagDefinition> defs;
    for (int i = 0; i < 8; ++i) {
        defs.push_back({"TAG" + std::to_string(i), 10, false, false, "NAME", "", true});
    }
    ASSERT_EQ(IndexFile::create(file, defs), Status::Kind::Ok);

    const platform::IoCounters before = platform::ioCounters();
    IndexFile index;
    ASSERT_EQ(IndexFile::open(file, &index), Status::Kind::Ok);
    EXPECT_EQ(platform::ioCounters().reads - before.reads, 3u);  // header, directory, tags
    EXPECT_EQ(platform::ioCounters().stats - before.stats, 0u);
    ASSERT_EQ(index.tags().size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(index.tags()[i].name, "TAG" + std::to_string(i));

    // Cut inside the last tag header: the span read finds the end of the file.
    ASSERT_TRUE(file.truncate(index.tags().back().headerOffset + 100));
    IndexFile cut;
    EXPECT_EQ(IndexFile::open(file, &cut), Status::Kind::Corrupt);
}

}  // namespace
