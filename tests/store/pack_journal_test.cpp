// A pack's journal read back after the pack was cut short, with the table in each state a kill,
// a power cut or another program can leave: rolled back, finished, or kept aside for the
// operator (and then what cardq damaged reads and clears). The journals are written by the
// pack's own PackJournal; a version 2 journal, as earlier builds left them, by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "store/coding.h"
#include "store/create_table.h"
#include "store/kit/data4.h"
#include "store/kept_journal.h"
#include "store/recovery/table_journal.h"
#include "test_support.h"

using namespace store;
using testing_support::Context;
using testing_support::TempDir;

namespace {

constexpr std::size_t kLength = 12;  // deletion flag, COMMAND, CARD_NO
constexpr std::uint32_t kCount = 90;

bool deleted(std::uint32_t i) {
    return i % 3 == 0;  // the first record among them: every slot from 0 on moves
}

class PackJournalRepair : public ::testing::Test {
  public:
    void SetUp() override {
        path = testing_support::makeTable(dir.path(), "QUEUE",
                                          {{"COMMAND", 'C', 1}, {"CARD_NO", 'N', 10}});
        std::string file = testing_support::readFile(path);
        header = readLe16(file.data() + 8);
        file.resize(header);
        for (std::uint32_t i = 0; i < kCount; ++i) {
            // Digits all along the field, so that a slot torn anywhere holds neither record.
            char number[11];
            std::snprintf(number, sizeof number, "%010llu",
                          static_cast<unsigned long long>(i + 1) * 2654435761ull % 10000000000ull);
            file += std::string(deleted(i) ? "*" : " ") + "C" + number;
        }
        file += '\x1A';
        writeLe32(file.data() + 4, kCount);
        testing_support::writeFile(path, file);
        before = file;
        packed = file.substr(0, header);
        for (std::uint32_t i = 0; i < kCount; ++i) {
            if (!deleted(i)) {
                packed += record(before, i);
                ++kept;
            }
        }
        packed += '\x1A';
        writeLe32(packed.data() + 4, kept);
    }

    std::string record(const std::string& file, std::uint32_t i) const {
        return file.substr(header + i * kLength, kLength);
    }
    void put(std::string& file, std::uint32_t i, const std::string& bytes) const {
        file.replace(header + i * kLength, kLength, bytes);
    }
    // The compaction's first `slots` writes: the kept records moved down, in order.
    void move(std::string& file, std::uint32_t slots) const {
        for (std::uint32_t i = 0; i < slots; ++i) put(file, i, record(packed, i));
    }
    void setCount(std::string& file, std::uint32_t count) const {
        writeLe32(file.data() + 4, count);
    }
    // The new count written and the file cut after it, as the pack leaves it before its tags.
    void commit(std::string& file) const {
        move(file, kept);
        setCount(file, kept);
        file.resize(header + kept * kLength);
        file += '\x1A';
    }
    // Another program's pack: the records marked deleted removed, the rest moved down.
    void packByAnother(std::string& file) const {
        const std::uint32_t count = readLe32(file.data() + 4);
        std::string out = file.substr(0, header);
        std::uint32_t left = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (record(file, i)[0] != '*') {
                out += record(file, i);
                ++left;
            }
        }
        out += '\x1A';
        writeLe32(out.data() + 4, left);
        file = out;
    }
    void appendByAnother(std::string& file, const std::string& bytes) const {
        const std::uint32_t count = readLe32(file.data() + 4);
        file.resize(header + count * kLength);
        file += bytes + '\x1A';
        setCount(file, count + 1);
    }

    // The journal as the pack writes it, before its first move.
    void writeJournal(Data4& t) {
        PackJournal journal;
        ASSERT_EQ(journal.start(t, kCount, 0, 1), store::Status::Kind::Ok);
        const std::span<const char> records(before.data() + header, kCount * kLength);
        ASSERT_EQ(journal.add(0, records, kept, 1), store::Status::Kind::Ok);
        ASSERT_EQ(journal.complete(kept, 1), store::Status::Kind::Ok);
    }
    // The same pack's journal in the layout of version 2: the slots, one digest of the tail.
    void writeVersion2Journal() {
        const auto digest = [](std::string_view bytes) {
            Fnv64 sum;
            sum.add(std::span<const char>(bytes.data(), bytes.size()));
            return sum.value();
        };
        const auto chain = [](Fnv64& sum, std::uint64_t value) {
            char b[8];
            writeLe64(b, value);
            sum.add(b);
        };
        char h[48] = {'C', 'Q', 'P', 'A', 'C', 'K', '0', '2'};
        writeLe32(h + 8, static_cast<std::uint32_t>(header));
        writeLe32(h + 12, kLength);
        writeLe32(h + 16, kCount);
        writeLe32(h + 20, kept);
        writeLe32(h + 24, 0);
        Fnv64 tail;
        for (std::uint32_t i = kept; i < kCount; ++i) chain(tail, digest(record(before, i)));
        writeLe64(h + 28, tail.value());
        Fnv64 sum;
        sum.add(std::span<const char>(h, 36));
        std::string image;
        for (std::uint32_t i = 0; i < kept; ++i) {
            chain(sum, digest(record(before, i)));
            image += record(before, i);
        }
        writeLe64(h + 40, sum.value());
        testing_support::writeFile(journalPathFor(path), std::string(h, 48) + image);
    }

    TempDir dir;
    std::filesystem::path path;
    std::size_t header = 0;
    std::uint32_t kept = 0;
    std::string before, packed;
};

enum class Settled { RolledBack, Finished, KeptAside };

struct Case {
    const char* name;
    bool version2;
    std::function<void(const PackJournalRepair&, std::string&)> leave;  // the table's bytes
    Settled expected;
    std::string (*result)(const PackJournalRepair&, const std::string& left) = nullptr;
};

}  // namespace

// Every state the table can be found in, and what the next open makes of it. Rolled back: the
// table before the pack, byte for byte. Finished: the packed table (and what another program
// appended after it). Kept aside: not a byte of the table written, the journal left in place
// with a copy beside it, the open refused.
TEST_F(PackJournalRepair, EachStateIsRolledBackFinishedOrKeptAside) {
    using R = PackJournalRepair;
    const std::string appended = " A      9999";
    const std::vector<Case> cases = {
        {"half the slots moved", false, [](const R& r, std::string& f) { r.move(f, r.kept / 2); },
         Settled::RolledBack},
        {"every slot moved, the count not written", false,
         [](const R& r, std::string& f) { r.move(f, r.kept); }, Settled::RolledBack},
        {"half moved, a request appended since", false,
         [&](const R& r, std::string& f) {
             r.move(f, r.kept / 2);
             r.appendByAnother(f, appended);
         },
         Settled::RolledBack,
         [](const R& r, const std::string&) {
             std::string expected = r.before;
             expected.insert(expected.size() - 1, " A      9999");
             writeLe32(expected.data() + 4, kCount + 1);
             return expected;
         }},
        {"a slot torn at a sector of the file (a power cut)", false,
         [](const R& r, std::string& f) {
             r.move(f, 40);
             // The slot across the first 512-byte boundary: its first sector old, its second moved.
             const std::uint32_t j = static_cast<std::uint32_t>((512 - r.header) / kLength);
             ASSERT_LT(j, 40u);
             const std::size_t cut = 512 - (r.header + j * kLength);
             std::string slot =
                 r.record(r.before, j).substr(0, cut) + r.record(r.packed, j).substr(cut);
             ASSERT_NE(slot, r.record(r.packed, j));
             r.put(f, j, slot);
         },
         Settled::RolledBack},
        {"the count written and the file cut", false,
         [](const R& r, std::string& f) { r.commit(f); }, Settled::Finished},
        {"the count written, not yet cut", false,
         [](const R& r, std::string& f) {
             r.move(f, r.kept);
             r.setCount(f, r.kept);
         },
         Settled::Finished},
        {"the count written, then another program appended a request", false,
         [&](const R& r, std::string& f) {
             r.commit(f);
             r.appendByAnother(f, appended);
         },
         Settled::Finished,
         [](const R& r, const std::string&) {
             std::string expected = r.packed;
             expected.insert(expected.size() - 1, " A      9999");
             writeLe32(expected.data() + 4, r.kept + 1);
             return expected;
         }},
        {"the count written, then a request equal to a moved one appended", false,
         [](const R& r, std::string& f) {
             r.commit(f);
             r.appendByAnother(f, r.record(r.before, kCount - 1));
         },
         Settled::KeptAside},
        {"half moved, then another program's pack", false,
         [](const R& r, std::string& f) {
             r.move(f, r.kept / 2);
             r.packByAnother(f);
         },
         Settled::KeptAside},
        {"every slot moved, then another program's pack", false,
         [](const R& r, std::string& f) {
             r.move(f, r.kept);
             r.packByAnother(f);
         },
         Settled::KeptAside},
        {"half moved, then another program marked a moved record deleted", false,
         [](const R& r, std::string& f) {
             r.move(f, r.kept / 2);
             std::string slot = r.record(f, 2);
             slot[0] = '*';
             r.put(f, 2, slot);
         },
         Settled::KeptAside},
        {"version 2: half the slots moved", true,
         [](const R& r, std::string& f) { r.move(f, r.kept / 2); }, Settled::RolledBack},
        {"version 2: the count written and the file cut", true,
         [](const R& r, std::string& f) { r.commit(f); }, Settled::Finished},
        {"version 2: half moved, then another program's pack", true,
         [](const R& r, std::string& f) {
             r.move(f, r.kept / 2);
             r.packByAnother(f);
         },
         Settled::KeptAside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::writeFile(path, before);
        std::filesystem::remove(journalPathFor(path));
        std::filesystem::path copy = journalPathFor(path);
        copy += ".damaged";
        std::filesystem::remove(copy);
        {
            Context writer;
            OpenTable t(d4open(writer.code, path.string()));
            ASSERT_TRUE(t);
            if (c.version2) {
                writeVersion2Journal();
            } else {
                writeJournal(*t.get());
            }
            ASSERT_TRUE(std::filesystem::exists(journalPathFor(path)));
        }
        std::string left = before;
        c.leave(*this, left);
        if (HasFatalFailure()) return;
        testing_support::writeFile(path, left);
        const std::string journal = testing_support::readFile(journalPathFor(path));

        Context next;
        OpenTable t(d4open(next.code, path.string()));
        ASSERT_TRUE(t);
        const int r = d4top(t.get());
        t.reset();
        std::string now = testing_support::readFile(path);
        if (c.expected == Settled::KeptAside) {
            EXPECT_EQ(r, e4::data);
            EXPECT_EQ(now, left) << "not a byte of the table written";
            EXPECT_EQ(testing_support::readFile(journalPathFor(path)), journal);
            EXPECT_EQ(testing_support::readFile(copy), journal);
            continue;
        }
        EXPECT_EQ(r, 0);
        EXPECT_FALSE(std::filesystem::exists(journalPathFor(path)));
        EXPECT_FALSE(std::filesystem::exists(copy));
        const std::string expected = c.result                          ? c.result(*this, left)
                                     : c.expected == Settled::Finished ? packed
                                                                       : before;
        ASSERT_EQ(now.size(), expected.size());
        EXPECT_EQ(now, expected);
    }
}

// What the operator is shown of a journal kept aside: the counts, and the live records that hold
// the bytes of a record the pack moved more than once. Clearing it lets the table go on as it
// stands: the next open settles the emptied journal (a session mark) and removes it.
TEST_F(PackJournalRepair, AJournalKeptAsideIsDescribedAndClearedByTheOperator) {
    {
        Context writer;
        OpenTable t(d4open(writer.code, path.string()));
        ASSERT_TRUE(t);
        writeJournal(*t.get());
    }
    std::string left = before;
    move(left, kept / 2);  // some of the records moved into slots 0..29 were read from 30 on
    packByAnother(left);
    // A power cut tore slot 0 before the other program's pack: the deleted record it held, with
    // the live flag of the record moved there, which now stands nowhere else.
    ASSERT_EQ(record(left, 0), record(before, 1));
    put(left, 0, " " + record(before, 0).substr(1));
    testing_support::writeFile(path, left);
    {
        Context next;
        OpenTable t(d4open(next.code, path.string()));
        ASSERT_TRUE(t);
        EXPECT_EQ(d4top(t.get()), e4::data);
    }
    std::filesystem::path copy = journalPathFor(path);
    copy += ".damaged";
    ASSERT_TRUE(isKeptPackJournal(copy));
    EXPECT_FALSE(isKeptPackJournal(dir.path() / "CARDQUIL.CQU.damaged"));
    const std::string bytes = testing_support::readFile(copy);
    const std::vector<std::string> lines = describeKeptPackJournal(copy, bytes);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[0].find(std::to_string(kCount) + " records before the pack, " +
                            std::to_string(kept) + " after"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("not written"), std::string::npos) << lines[0];
    // Those still stand where they were read, moved down by the other program's pack: twice.
    std::size_t twice = 0;
    for (const std::string& line : lines)
        twice += line.find("may be its copy") != std::string::npos;
    std::size_t expectedTwice = 0;
    for (std::uint32_t i = 0; i < kept / 2; ++i) {
        const std::string moved = record(packed, i);
        std::size_t found = 0;
        const std::uint32_t count = readLe32(left.data() + 4);
        for (std::uint32_t j = 0; j < count; ++j) found += record(left, j) == moved;
        expectedTwice += found > 1;
    }
    EXPECT_GT(expectedTwice, 0u);
    EXPECT_EQ(twice, expectedTwice);
    const auto shown = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(shown("live records #1 hold bytes the pack never read as a live record"));
    EXPECT_TRUE(
        shown("record #2 as the pack read it is no live record now: [" + record(before, 1) + "]"));

    // A journal that no longer holds the copy's bytes is left alone; the copy goes either way.
    EXPECT_EQ(releaseKeptPackJournal(copy, bytes), "");
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_EQ(std::filesystem::file_size(journalPathFor(path)), 0u);
    Context after;
    OpenTable t(d4open(after.code, path.string()));
    ASSERT_TRUE(t);
    EXPECT_EQ(d4top(t.get()), 0);
    EXPECT_EQ(d4recCount(t.get()), static_cast<long>(readLe32(left.data() + 4)));
    EXPECT_FALSE(std::filesystem::exists(journalPathFor(path)));
}

// The card table has an index: its repair runs at the open, so a journal kept aside refuses the
// open itself (no seek may answer from tags that do not match the records), and once the operator
// has cleared it the open rebuilds every tag from the records as they stand.
TEST(PackJournalOfAnIndexedTable, KeptAsideRefusesTheOpenUntilCleared) {
    TempDir dir;
    Context ctx;
    ASSERT_EQ(createTable(ctx.code, (dir.path() / "card").string(),
                          {FieldInfo{"CARD_NO", 'N', 0, 10}}, {{"card_no", "CARD_NO"}}),
              0);
    const std::filesystem::path table = dir.path() / "card.dbf";
    constexpr std::uint32_t kCards = 30;
    {
        OpenTable t(d4open(ctx.code, dir / "card"));
        ASSERT_TRUE(t);
        for (std::uint32_t n = 1; n <= kCards; ++n) {
            ASSERT_EQ(d4appendBlank(t.get()), 0);
            f4assignInt(d4field(t.get(), "card_no"), static_cast<int>(n * 7919 % 1000));
            if (n % 3 == 1) {
                ASSERT_EQ(d4delete(t.get()), 0);
            }
        }
    }
    std::string file = testing_support::readFile(table);
    const std::size_t header = readLe16(file.data() + 8), length = readLe16(file.data() + 10);
    ASSERT_EQ(readLe32(file.data() + 4), kCards);
    const std::string records = file.substr(header, kCards * length);
    std::string kept;
    for (std::uint32_t i = 0; i < kCards; ++i)
        if (records[i * length] == ' ') kept += records.substr(i * length, length);
    const auto keptCount = static_cast<std::uint32_t>(kept.size() / length);
    {
        Context writer;
        OpenTable t(d4open(writer.code, dir / "card"));
        ASSERT_TRUE(t);
        PackJournal journal;
        ASSERT_EQ(journal.start(*t.get(), kCards, 0, 1), store::Status::Kind::Ok);
        ASSERT_EQ(journal.add(0, records, keptCount, 1), store::Status::Kind::Ok);
        ASSERT_EQ(journal.complete(keptCount, 1), store::Status::Kind::Ok);
    }
    // Half the slots moved, then another program's pack (which leaves the index as it was).
    std::string moved = records;
    moved.replace(0, kept.size() / 2 / length * length,
                  kept.substr(0, kept.size() / 2 / length * length));
    std::string left;
    for (std::uint32_t i = 0; i < kCards; ++i)
        if (moved[i * length] == ' ') left += moved.substr(i * length, length);
    file = file.substr(0, header) + left + '\x1A';
    writeLe32(file.data() + 4, static_cast<std::uint32_t>(left.size() / length));
    testing_support::writeFile(table, file);

    {
        Context next;
        EXPECT_EQ(d4open(next.code, dir / "card"), nullptr);
        EXPECT_EQ(next.code.errorCode(), e4::data);
    }
    EXPECT_EQ(testing_support::readFile(table), file);
    std::filesystem::path copy = journalPathFor(table);
    copy += ".damaged";
    ASSERT_TRUE(std::filesystem::exists(copy));
    EXPECT_EQ(releaseKeptPackJournal(copy, testing_support::readFile(copy)), "");

    Context after;
    OpenTable t(d4open(after.code, dir / "card"));
    ASSERT_TRUE(t);
    EXPECT_EQ(d4recCount(t.get()), static_cast<long>(left.size() / length));
    EXPECT_EQ(d4check(t.get()), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(journalPathFor(table)));
}
