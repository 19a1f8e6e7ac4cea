// Write units and table journals seen from outside: a unit whose card change reached the file
// counts as applied and gets its mark, one whose change never reached it is taken back as far
// as our own bytes still stand, a record that another program changed since is never written
// over, logs and ledgers that are damaged, cut short or of another layout are settled or kept
// aside by name, one applier at a time holds a queue's log, and a drain leaves no file of its
// own in the data folder.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "crash_harness.h"
#include "fault_injection.h"
#include "processing/queue_ledger.h"
#include "processing/request_unit.h"
#include "store/create_table.h"
#include "store/kit.h"
#include "store/kit/data4.h"
#include "store/log_format.h"
#include "test_support.h"

namespace {

// A context as the utility sets it up, holding the request rules for the queue's units.
struct Context : testing_support::Context {
    explicit Context(int lockTries = 4, int lockDelayHundredths = 1)
        : testing_support::Context(lockTries, lockDelayHundredths) {
        processing::useRequestRules(code);
    }
};
using testing_support::TempDir;

// The header of the unit log this build writes (version 4).
constexpr std::size_t kLogHeader = 32;

void writeWhole(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The next run's recovery of the queue's log, which must settle it without a word.
void recoverInTheNextRun(const crash::Scenario& s) {
    Context next;
    store::OpenTable queue(store::d4open(next.code, s.table("cardquil")));
    ASSERT_TRUE(queue);
    EXPECT_EQ(processing::settleRequests(queue.get()), 0);
    queue.reset();
    EXPECT_TRUE(next.boxes.empty()) << next.boxes.front();
}

// What one applied "A" for a new card and an "I" do inside a unit, then (when `applied`) the
// entry that says the request's changes are all on the file, and the mark of queue record 1
// when `mark`; the unit is then left without commit(), as a kill leaves it.
void applyWithoutCommit(store::Code4& code, const crash::Scenario& s, bool applied = true,
                        bool mark = true) {
    store::OpenTable queue(store::d4open(code, s.table("cardquil")));
    ASSERT_TRUE(queue);
    ASSERT_EQ(store::d4top(queue.get()), 0);
    processing::RequestUnit unit(queue.get());
    ASSERT_EQ(unit.status(), 0);
    {
        store::OpenTable card(store::d4open(code, s.table("card")));
        ASSERT_TRUE(card);
        ASSERT_EQ(store::d4appendBlank(card.get()), 0);
        store::f4assignDouble(store::d4field(card.get(), "CARD_NO"), 424242);
        ASSERT_EQ(store::d4unlock(card.get()), 0);
        ASSERT_EQ(store::d4top(card.get()), 0);
        ASSERT_EQ(store::d4lock(card.get(), 1), 0);
        store::f4assignInt(store::d4field(card.get(), "DEBIT_LEFT"), 5);
        store::f4assign(store::d4field(card.get(), "LAST_NAME"), "Undone");
    }  // the close writes record 1
    if (applied) {
        ASSERT_EQ(unit.applied(), 0);
    }
    if (!mark) return;
    ASSERT_EQ(store::d4lock(queue.get(), 1), 0);
    store::d4delete(queue.get());
    ASSERT_EQ(store::d4unlock(queue.get()), 0);
}

// A data folder (made here) with four requests queued, where a unit dies: the cards as
// they were before it, and every fault the reads of its tables met (the checks below make their
// reads first, so that none of them goes unchecked).
struct Folder {
    TempDir dir;
    crash::Scenario s;
    std::vector<std::string> faults;
    std::vector<crash::Row> cardsBefore;

    bool prepare() {
        if (!s.prepare(dir.path(), 3, 4)) return false;
        cardsBefore = rows("card");
        return true;
    }
    std::string table(const std::string& name) const { return s.table(name); }
    std::vector<crash::Row> rows(const std::string& name) {
        return crash::readRows(table(name), &faults);
    }
    // The unit of applyWithoutCommit(), in a run of its own that is killed before commit().
    void leaveDeadUnit(bool applied, bool mark) {
        Context context;
        applyWithoutCommit(context.code, s, applied, mark);
    }
    // After the recovery of a unit not known applied whose bytes all still stand: every card as
    // before it, the request queued again, nothing set aside.
    void expectUndone() {
        const std::vector<crash::Row> cards = rows("card");
        EXPECT_FALSE(rows("cardquil").front().deleted) << "the mark is put back: it runs again";
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "cardquil.cqp")) << "nothing set aside";
        EXPECT_TRUE(crash::tableFaults(table("card")).empty());
        EXPECT_TRUE(faults.empty()) << faults.front();
        ASSERT_EQ(cards.size(), cardsBefore.size()) << "the appended card is taken away";
        for (std::size_t i = 0; i < cards.size(); ++i)
            EXPECT_EQ(cards[i].fields, cardsBefore[i].fields) << "card " << i;
    }
    // After the recovery of a unit logged as applied: its card changes stay (the appended card,
    // card 1's new name) and its request's mark is written.
    void expectFinished() {
        const std::vector<crash::Row> cards = rows("card");
        EXPECT_TRUE(rows("cardquil").front().deleted) << "the mark is written";
        EXPECT_TRUE(crash::tableFaults(table("card")).empty());
        EXPECT_TRUE(faults.empty()) << faults.front();
        ASSERT_EQ(cards.size(), cardsBefore.size() + 1) << "the card changes stay";
        EXPECT_EQ(cards.front().fields.at("LAST_NAME"), "Undone");
    }
};

// A recovery of the queue's log in a run of its own, with a fault plan armed (a plan that never
// fires counts the calls); the calls the recovery made.
std::uint64_t recoverUnder(const crash::Scenario& s, const platform::faults::Plan& plan) {
    Context cut;
    store::OpenTable queue(store::d4open(cut.code, s.table("cardquil")));
    if (!queue) return 0;
    platform::faults::arm(plan);
    processing::settleRequests(queue.get());
    queue.reset();
    store::code4initUndo(cut.code);
    const std::uint64_t calls = platform::faults::calls();
    platform::faults::disarm();
    return calls;
}

// A unit whose only change is a blank card appended, left without commit().
void leaveDeadAppend(const Folder& folder) {
    Context context;
    store::OpenTable queue(store::d4open(context.code, folder.table("cardquil")));
    ASSERT_EQ(store::d4top(queue.get()), 0);
    processing::RequestUnit unit(queue.get());
    ASSERT_EQ(unit.status(), 0);
    store::OpenTable card(store::d4open(context.code, folder.table("card")));
    ASSERT_EQ(store::d4appendBlank(card.get()), 0);
    store::d4unlock(card.get());
}

// A unit that died: logged as applied, it is finished (its mark written, nothing taken back);
// not logged as applied, it is undone whole where every record still holds our bytes (the
// appended card taken away, the mark put back) and its request runs again.
TEST(WriteUnit, AUnitThatDiedIsFinishedOrUndoneByWhatItLogged) {
    struct Case {
        bool applied, markWritten;
    };
    for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(std::string("applied ") + (c.applied ? "yes" : "no") + ", mark written " +
                     (c.markWritten ? "yes" : "no"));
        Folder folder;
        ASSERT_TRUE(folder.prepare());
        folder.leaveDeadUnit(c.applied, c.markWritten);
        recoverInTheNextRun(folder.s);
        if (c.applied) {
            folder.expectFinished();
        } else {
            folder.expectUndone();
        }
    }
}

// The units of one pass stay in the log one after another until the pass ends. A run that dies
// after two committed units and in the middle of a third, with the marks of the first two lost
// (a power cut before the queue was forced to the disk): the committed units get their marks
// again and keep their changes, the last one is undone and its request stays queued.
TEST(WriteUnit, TheCommittedUnitsOfAPassGetTheirMarksAndOnlyTheLastIsUndone) {
    Folder folder;
    ASSERT_TRUE(folder.prepare());
    {
        Context context;
        store::OpenTable queue(store::d4open(context.code, folder.table("cardquil")));
        ASSERT_TRUE(queue);
        for (long n = 1; n <= 3; ++n) {
            ASSERT_EQ(store::d4readRecord(queue.get(), n), 0);
            processing::RequestUnit unit(queue.get());
            ASSERT_EQ(unit.status(), 0);
            {
                store::OpenTable card(store::d4open(context.code, folder.table("card")));
                ASSERT_EQ(store::d4readRecord(card.get(), n), 0);
                ASSERT_EQ(store::d4lock(card.get(), n), 0);
                store::f4assign(store::d4field(card.get(), "MISC_1"), "unit " + std::to_string(n));
            }
            if (n == 3) break;  // the run dies in the third unit
            ASSERT_EQ(unit.applied(), 0);
            ASSERT_EQ(store::d4lock(queue.get(), n), 0);
            store::d4delete(queue.get());
            ASSERT_EQ(store::d4unlock(queue.get()), 0);
            ASSERT_EQ(unit.commit(), 0);
        }
    }
    // The marks never reached the disk.
    const std::string queueFile = folder.table("cardquil") + ".dbf";
    std::string bytes = testing_support::readFile(queueFile);
    const std::size_t header = store::readLe16(bytes.data() + 8);
    const std::size_t record = store::readLe16(bytes.data() + 10);
    for (std::size_t n = 1; n <= 2; ++n) {
        ASSERT_EQ(bytes[header + (n - 1) * record], '*');
        bytes[header + (n - 1) * record] = ' ';
    }
    writeWhole(queueFile, bytes);
    recoverInTheNextRun(folder.s);
    const std::vector<crash::Row> requests = folder.rows("cardquil");
    const std::vector<crash::Row> cards = folder.rows("card");
    ASSERT_GE(requests.size(), 3u);
    EXPECT_TRUE(requests[0].deleted && requests[1].deleted) << "the committed units' marks";
    EXPECT_FALSE(requests[2].deleted) << "the last unit's request runs again";
    EXPECT_EQ(cards[0].fields.at("MISC_1"), "unit 1");
    EXPECT_EQ(cards[1].fields.at("MISC_1"), "unit 2");
    EXPECT_EQ(cards[2].fields.at("MISC_1"), folder.cardsBefore[2].fields.at("MISC_1"));
    EXPECT_FALSE(std::filesystem::exists(folder.dir.path() / "cardquil.cqu"));
    EXPECT_TRUE(folder.faults.empty()) << folder.faults.front();
}

// A new card appended, the request's write never made: not applied. The blank record, still
// exactly as we wrote it, is taken away, and the request stays queued.
TEST(WriteUnit, AnAppendWhoseRequestNeverReachedItsCardIsTakenAway) {
    Folder folder;
    ASSERT_TRUE(folder.prepare());
    leaveDeadAppend(folder);
    EXPECT_EQ(folder.rows("card").size(), folder.cardsBefore.size() + 1);
    recoverInTheNextRun(folder.s);
    folder.expectUndone();
}

// The same unit, its recovery cut short at each of its calls in turn, then another program
// appends a card before the next run: where the cut recovery had taken our blank away, theirs
// stands in its slot. Nothing tells theirs from ours changed since, so their card is never
// marked deleted or taken away: it stays as they wrote it.
TEST(WriteUnit, AnotherProgramsCardInTheSlotOfOursIsNeverTakenForOurs) {
    std::uint64_t calls = 0;
    {
        Folder folder;
        ASSERT_TRUE(folder.prepare());
        leaveDeadAppend(folder);
        calls = recoverUnder(folder.s, {});
    }
    ASSERT_GT(calls, 5u);
    for (std::uint64_t at = 1; at <= calls; ++at) {
        SCOPED_TRACE("recovery cut at call " + std::to_string(at));
        Folder folder;
        ASSERT_TRUE(folder.prepare());
        leaveDeadAppend(folder);
        recoverUnder(folder.s, {std::nullopt, at, platform::faults::Effect::IoError, false});
        {
            Context other;
            store::OpenTable card(store::d4open(other.code, folder.table("card")));
            ASSERT_TRUE(card);
            ASSERT_EQ(store::d4appendBlank(card.get()), 0);
            store::f4assignDouble(store::d4field(card.get(), "CARD_NO"), 777777);
            ASSERT_EQ(store::d4unlock(card.get()), 0);
        }
        recoverInTheNextRun(folder.s);
        const std::vector<crash::Row> cards = folder.rows("card");
        const auto theirs = std::find_if(cards.begin(), cards.end(), [](const crash::Row& r) {
            return r.fields.at("CARD_NO") == "777777";
        });
        ASSERT_NE(theirs, cards.end()) << "their card is taken away";
        EXPECT_FALSE(theirs->deleted) << "their card is marked deleted";
        EXPECT_TRUE(crash::tableFaults(folder.table("card")).empty());
        EXPECT_TRUE(folder.faults.empty()) << folder.faults.front();
    }
}

// A recovery that is itself cut short, at each of its calls through the file layer in turn: the
// unit it undoes appended a card and wrote it, and changed an existing card. Whatever the cut
// left (the appended card already taken away, the existing one already put back, or nothing
// begun), the next recovery finishes the undo: every card as before the unit, the request
// queued again, nothing set aside. A card taken away by the recovery that began the undo is
// that recovery's own work, not another program's. But where another program packed the cards
// before the next run, a card gone from its slot may have moved down instead, and the request
// must never be queued again while the card it added still stands.
TEST(WriteUnit, ARecoveryCutShortAnywhereIsFinishedByTheNext) {
    std::uint64_t calls = 0;
    {
        Folder folder;
        ASSERT_TRUE(folder.prepare());
        folder.leaveDeadUnit(/*applied=*/false, /*mark=*/false);
        calls = recoverUnder(folder.s, {});
    }
    ASSERT_GT(calls, 10u);
    for (const bool packedBetween : {false, true}) {
        for (std::uint64_t at = 1; at <= calls; ++at) {
            SCOPED_TRACE("recovery cut at call " + std::to_string(at) +
                         (packedBetween ? ", then another program packs the cards" : ""));
            Folder folder;
            ASSERT_TRUE(folder.prepare());
            folder.leaveDeadUnit(/*applied=*/false, /*mark=*/false);
            recoverUnder(folder.s, {std::nullopt, at, platform::faults::Effect::IoError, false});
            if (!packedBetween) {
                recoverInTheNextRun(folder.s);
                folder.expectUndone();
                continue;
            }
            {
                // Another program deletes card 2 and packs: the records after it move down, the
                // card the unit added among them if the cut recovery had not taken it away yet.
                Context other;
                store::OpenTable card(store::d4open(other.code, folder.table("card")));
                ASSERT_TRUE(card);
                ASSERT_EQ(store::d4readRecord(card.get(), 2), 0);
                ASSERT_EQ(store::d4lock(card.get(), 2), 0);
                store::d4delete(card.get());
                ASSERT_EQ(store::d4unlock(card.get()), 0);
                ASSERT_EQ(store::d4pack(card.get()), 0);
            }
            recoverInTheNextRun(folder.s);
            const std::vector<crash::Row> cards = folder.rows("card");
            const bool added = std::any_of(cards.begin(), cards.end(), [](const crash::Row& r) {
                return r.fields.at("CARD_NO") == "424242";
            });
            const bool queued = !folder.rows("cardquil").front().deleted;
            const bool setAside = std::filesystem::exists(folder.dir.path() / "cardquil.cqp");
            EXPECT_FALSE(added && queued && !setAside)
                << "the card the unit added stands and its request would run again";
            EXPECT_TRUE(crash::tableFaults(folder.table("card")).empty());
            EXPECT_TRUE(folder.faults.empty()) << folder.faults.front();
        }
    }
}

// The card a dead unit added, logged as on the disk, taken away by another program (deleted and
// packed) before the next run: no recovery of ours took it, so the unit is neither known applied
// nor known not applied. Nothing is written back (the unit's change to card 1 stays) and the
// request is set aside.
TEST(WriteUnit, ACardTheUnitAddedThatAnotherProgramTookAwaySetsTheRequestAside) {
    Folder folder;
    ASSERT_TRUE(folder.prepare());
    folder.leaveDeadUnit(/*applied=*/false, /*mark=*/false);
    const long added = static_cast<long>(folder.cardsBefore.size()) + 1;
    {
        Context other;
        store::OpenTable card(store::d4open(other.code, folder.table("card")));
        ASSERT_TRUE(card);
        ASSERT_EQ(store::d4readRecord(card.get(), added), 0);
        ASSERT_EQ(store::d4lock(card.get(), added), 0);
        store::d4delete(card.get());
        ASSERT_EQ(store::d4unlock(card.get()), 0);
        ASSERT_EQ(store::d4pack(card.get()), 0);
    }
    const std::vector<crash::Row> packed = folder.rows("card");
    ASSERT_LT(packed.size(), folder.cardsBefore.size() + 1);
    recoverInTheNextRun(folder.s);
    const std::vector<crash::Row> cards = folder.rows("card");
    ASSERT_EQ(cards.size(), packed.size());
    for (std::size_t i = 0; i < cards.size(); ++i)
        EXPECT_EQ(cards[i].fields, packed[i].fields) << "nothing is written back: " << i;
    EXPECT_EQ(cards.front().fields.at("LAST_NAME"), "Undone");
    EXPECT_FALSE(folder.rows("cardquil").front().deleted);
    const std::string ledger = testing_support::readFile(folder.dir.path() / "cardquil.cqp");
    EXPECT_NE(ledger.find("record " + std::to_string(folder.cardsBefore.size() + 1) + " of"),
              std::string::npos)
        << "set aside for the card the unit added";
    EXPECT_TRUE(folder.faults.empty()) << folder.faults.front();
}

// What a power cut can leave of a log whose every intent was forced to the disk before its
// change: the "applied" entry torn off or damaged (never forced there), and entries of the
// request before left past the end of a new request's header (the emptying never reached the
// disk). The tail is never read as evidence: a request whose "applied" is gone is undone and
// runs again while it is still queued; entries that do not chain to the present request are
// not taken for its writes, so the earlier request's card changes stay.
TEST(WriteUnit, WhatAPowerCutLeavesOfALogIsNeverReadAsEvidence) {
    enum class Cut { TornApplied, DamagedApplied, StaleEntriesOfTheRequestBefore };
    struct Case {
        const char* name;
        Cut cut;
        bool undone;  // the card changes taken back, the request queued again
    };
    for (const Case c :
         {Case{"applied torn off", Cut::TornApplied, true},
          Case{"applied with a wrong checksum", Cut::DamagedApplied, true},
          Case{"entries of the request before", Cut::StaleEntriesOfTheRequestBefore, false}}) {
        SCOPED_TRACE(c.name);
        Folder folder;
        ASSERT_TRUE(folder.prepare());
        folder.leaveDeadUnit(true, c.cut == Cut::StaleEntriesOfTheRequestBefore);
        const std::filesystem::path logPath = folder.dir.path() / "cardquil.cqu";
        std::string log = testing_support::readFile(logPath);
        ASSERT_GT(log.size(), kLogHeader + 13u);
        if (c.cut == Cut::TornApplied) log.resize(log.size() - 5);
        if (c.cut == Cut::DamagedApplied) log.back() = static_cast<char>(log.back() ^ 0x40);
        if (c.cut == Cut::StaleEntriesOfTheRequestBefore) {
            // A new request's header and request entry over the start of the old log: queue
            // record 2, chained from the header as the writer does.
            const std::uint32_t length = store::readLe32(log.data() + kLogHeader);
            const std::string queueFile =
                testing_support::readFile(folder.table("cardquil") + ".dbf");
            const std::size_t header = store::readLe16(queueFile.data() + 8);
            const std::size_t record = store::readLe16(queueFile.data() + 10);
            ASSERT_EQ(length, 5 + record);
            std::string payload = log.substr(kLogHeader + store::kEntryFrameSize, 5);
            payload[1] = 2;
            payload += queueFile.substr(header + record, record);
            const std::uint64_t sum =
                store::fnv64(payload, store::fnv64(std::string_view(log.data(), kLogHeader)));
            for (int i = 0; i < 8; ++i)
                log[kLogHeader + 4 + i] = static_cast<char>((sum >> (8 * i)) & 0xFF);
            log.replace(kLogHeader + store::kEntryFrameSize, length, payload);
        }
        writeWhole(logPath, log);
        recoverInTheNextRun(folder.s);
        if (c.undone) {
            folder.expectUndone();
        } else {
            EXPECT_FALSE(folder.rows("cardquil").at(1).deleted) << "the new request never began";
            folder.expectFinished();
        }
    }
}

// A card write never logged as reached, found after a power cut partly as ours and partly as
// the old bytes. Only what a tear leaves (a prefix of whole 512-byte sectors of the file ours,
// the rest old) is taken for our torn write and undone; any other mix may be another program
// putting a field back after our write reached the disk, and undoing the rest would apply the
// request twice: it is set aside. Card record 1 lies right after the header (801 or 802 bytes), so
// the file's sector boundary 1024 falls at offset 222 or 223 of the record, inside LIC_ENSE2
// (214..224); the unit changes LAST_NAME (83), LIC_ENSE2 and MISC_1 (234).
TEST(WriteUnit, ATornWriteIsToldFromAnotherProgramsChangeByWhereItSplits) {
    std::size_t headerLength = 0;
    {
        Folder probe;
        ASSERT_TRUE(probe.prepare());
        headerLength =
            store::readLe16(testing_support::readFile(probe.table("card") + ".dbf").data() + 8);
    }
    ASSERT_GT(headerLength, 1024u - 224);
    ASSERT_LT(headerLength, 1024u - 214);
    const std::size_t kSplitAtSector = 1024 - headerLength;
    struct Case {
        const char* name;
        // The record after the cut, from the record before our write and the one we wrote.
        std::function<std::string(const std::string& before, const std::string& after)> now;
        bool undone;  // else set aside, the record left as it is
    };
    auto spliced = [](std::size_t at, bool oursFirst) {
        return [at, oursFirst](const std::string& before, const std::string& after) {
            const std::string& head = oursFirst ? after : before;
            const std::string& tail = oursFirst ? before : after;
            return head.substr(0, at) + tail.substr(at);
        };
    };
    const Case cases[] = {
        {"our write, whole", [](const std::string&, const std::string& after) { return after; },
         true},
        {"torn at the sector: ours, then the old bytes", spliced(kSplitAtSector, true), true},
        {"the old bytes, then ours at the sector", spliced(kSplitAtSector, false), false},
        {"split inside a sector, in MISC_1", spliced(236, true), false},
        {"ours, old, ours: LIC_ENSE2 put back",
         [](const std::string& before, const std::string& after) {
             std::string now = after;
             now.replace(214, 10, before.substr(214, 10));
             return now;
         },
         false},
        {"torn at the sector, and LAST_NAME changed to a third value",
         [kSplitAtSector](const std::string& before, const std::string& after) {
             std::string now = after.substr(0, kSplitAtSector) + before.substr(kSplitAtSector);
             now.replace(83, 20, std::string("Someone else").append(8, ' '));
             return now;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        ASSERT_TRUE(folder.prepare());
        {
            Context context;
            store::OpenTable queue(store::d4open(context.code, folder.table("cardquil")));
            ASSERT_EQ(store::d4top(queue.get()), 0);
            processing::RequestUnit unit(queue.get());
            ASSERT_EQ(unit.status(), 0);
            store::OpenTable card(store::d4open(context.code, folder.table("card")));
            ASSERT_EQ(store::d4top(card.get()), 0);
            ASSERT_EQ(store::d4lock(card.get(), 1), 0);
            store::f4assign(store::d4field(card.get(), "LAST_NAME"), "Torn");
            store::f4assign(store::d4field(card.get(), "LIC_ENSE2"), "SPLIT-1234");
            store::f4assign(store::d4field(card.get(), "MISC_1"), "after");
            ASSERT_EQ(store::d4unlock(card.get()), 0);
        }  // the unit dies uncommitted
        // The log without the write's "reached" (never forced to the disk), and the write's
        // images from its intent.
        const std::filesystem::path logPath = folder.dir.path() / "cardquil.cqu";
        std::string log = testing_support::readFile(logPath);
        std::uint64_t chain = store::fnv64(std::string_view(log.data(), kLogHeader));
        std::size_t at = kLogHeader;
        std::string before, after;
        for (std::span<const char> payload;;) {
            const std::size_t start = at;
            ASSERT_TRUE(store::nextEntry(log, &at, &payload, &chain)) << "no reached entry";
            if (payload[0] == 1) {  // the intent: u32 number, u32 length, u32, u16 path length
                const std::uint32_t length = store::readLe32(payload.data() + 5);
                const std::size_t images = 15 + store::readLe16(payload.data() + 13);
                before.assign(payload.data() + images, length);
                after.assign(payload.data() + images + length, length);
            } else if (payload[0] == 4) {
                log.resize(start);
                break;
            }
        }
        ASSERT_EQ(before.size(), 274u);
        {
            std::ofstream out(logPath, std::ios::binary | std::ios::trunc);
            out << log;
        }
        const std::string now = c.now(before, after);
        {
            std::fstream card(folder.table("card") + ".dbf",
                              std::ios::binary | std::ios::in | std::ios::out);
            card.seekp(static_cast<std::streamoff>(headerLength));
            card.write(now.data(), static_cast<std::streamsize>(now.size()));
        }
        Context next;
        store::OpenTable queue(store::d4open(next.code, folder.table("cardquil")));
        ASSERT_TRUE(queue);
        EXPECT_EQ(processing::settleRequests(queue.get()), 0);
        std::vector<processing::LedgerItem> ledger;
        ASSERT_EQ(processing::loadLedger(*queue.get(), &ledger), 0);
        queue.reset();
        const std::string card = testing_support::readFile(folder.table("card") + ".dbf");
        EXPECT_EQ(card.substr(headerLength, 274), c.undone ? before : now);
        EXPECT_EQ(ledger.size(), c.undone ? 0u : 1u);
        if (!c.undone && !ledger.empty()) {
            EXPECT_EQ(ledger.front().state, processing::LedgerState::SetAside);
        }
    }
}

// Logs that recovery cannot read as a request: another version or queue (a header that does
// not match), and bytes of no layout at all. Each is kept under another name and reported by
// that name; no table is written. Another queue's log is emptied and the queue goes on; any other
// may be this queue's (a request in it may have been applied), so it stays and stops the queue,
// run after run, until the operator clears it with cardq damaged.
TEST(WriteUnit, ALogThatIsNotOneOfThisQueueIsKeptAsideByName) {
    struct Case {
        const char* name;
        std::string bytes;  // empty: a log of another queue with the same record length
        bool stops;
    };
    const Case cases[] = {
        {"another version", std::string("CQWU\x09\x00\x00\x00", 8) + std::string(40, 'x'), true},
        {"no layout at all", std::string(64, '\x7f'), true},
        {"another queue with the same record length", {}, false},
    };
    for (Case c : cases) {
        TempDir dir;
        crash::Scenario s;
        ASSERT_TRUE(s.prepare(dir.path(), 3, 2));
        const std::string card = testing_support::readFile(dir.path() / "card.dbf");
        if (c.bytes.empty()) {
            // A whole log of version 4 (a request entry of queue record 1, chained from its
            // header), whose header names other field descriptors.
            const std::string queueFile = testing_support::readFile(s.table("cardquil") + ".dbf");
            const std::size_t headerLength = store::readLe16(queueFile.data() + 8);
            const std::size_t recordLength = store::readLe16(queueFile.data() + 10);
            std::vector<char> header = {'C', 'Q', 'W', 'U'};
            store::putLe16(header, 4);
            store::putLe16(header, 0);
            store::putLe32(header, static_cast<std::uint32_t>(recordLength));
            store::putLe64(header, 0x0123456789abcdefull);
            store::putLe64(header, 7);
            store::putLe32(header, static_cast<std::uint32_t>(store::fnv64(header)));
            std::vector<char> request = {3, 1, 0, 0, 0};
            request.insert(request.end(), queueFile.begin() + static_cast<long>(headerLength),
                           queueFile.begin() + static_cast<long>(headerLength + recordLength));
            const std::vector<char> entry = store::framedEntry(request, store::fnv64(header));
            c.bytes.assign(header.begin(), header.end());
            c.bytes.append(entry.begin(), entry.end());
        }
        {
            std::ofstream log(dir.path() / "cardquil.cqu", std::ios::binary);
            log << c.bytes;
        }
        const std::filesystem::path log = dir.path() / "cardquil.cqu";
        for (int run = 0; run < (c.stops ? 2 : 1); ++run) {
            Context next;
            store::OpenTable queue(store::d4open(next.code, s.table("cardquil")));
            EXPECT_EQ(processing::settleRequests(queue.get()) != 0, c.stops) << c.name;
            queue.reset();
            ASSERT_EQ(next.boxes.size(), 1u) << c.name;
            EXPECT_NE(next.boxes[0].find("cardquil.cqu.damaged"), std::string::npos)
                << next.boxes[0];
            EXPECT_NE(next.boxes[0].find("cardq damaged"), std::string::npos) << next.boxes[0];
            if (!c.stops) {
                EXPECT_NE(next.boxes[0].find("another queue"), std::string::npos) << next.boxes[0];
            }
            EXPECT_EQ(testing_support::readFile(dir.path() / "cardquil.cqu.damaged"), c.bytes);
            EXPECT_EQ(std::filesystem::exists(log), c.stops) << c.name;
            EXPECT_EQ(testing_support::readFile(dir.path() / "card.dbf"), card) << c.name;
        }
        if (!c.stops) continue;
        // The operator has looked, and clears it: the log goes, and the queue with it.
        EXPECT_EQ(testing_support::readFile(log), c.bytes) << "the log stays as it was";
        EXPECT_EQ(
            crash::waitFor(crash::startProgram(
                CQ_CARDQ, {"damaged", dir.path().string(), "--clear", "cardquil.cqu.damaged"})),
            0);
        EXPECT_FALSE(std::filesystem::exists(log));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "cardquil.cqu.damaged"));
        Context after;
        store::OpenTable queue(store::d4open(after.code, s.table("cardquil")));
        EXPECT_EQ(processing::settleRequests(queue.get()), 0);
        EXPECT_TRUE(after.boxes.empty());
    }
}

// Not logged as applied, and another program changed a card record after the unit wrote it:
// nothing is written back, the request is set aside (every drain reports it and leaves it),
// "cardq queue" shows it, and "cardq resolve" settles it either way.
TEST(WriteUnit, ARecordChangedSinceIsNotOverwrittenAndItsRequestWaitsForTheOperator) {
    for (const bool counted : {true, false}) {
        SCOPED_TRACE(counted ? "resolved --applied" : "resolved --not-applied");
        Folder folder;
        ASSERT_TRUE(folder.prepare());
        folder.leaveDeadUnit(/*applied=*/false, /*mark=*/false);
        const std::filesystem::path& dir = folder.dir.path();
        {
            // Another program changes the card after the unit died.
            Context other;
            store::OpenTable card(store::d4open(other.code, folder.table("card")));
            ASSERT_EQ(store::d4top(card.get()), 0);
            ASSERT_EQ(store::d4lock(card.get(), 1), 0);
            store::f4assign(store::d4field(card.get(), "LAST_NAME"), "Other");
        }
        const std::string drained = (dir / "drain.txt").string();
        EXPECT_NE(
            crash::waitFor(crash::startProgram(CQ_CARDQ, {"drain", dir.string()}, {}, {}, drained)),
            0)
            << "a request is set aside";
        const std::vector<crash::Row> cards = folder.rows("card");
        EXPECT_EQ(cards.front().fields.at("LAST_NAME"), "Other");
        EXPECT_EQ(cards.back().fields.at("CARD_NO"), "424242") << "nothing of the unit is undone";
        const std::vector<crash::Row> queue = folder.rows("cardquil");
        // The others are applied, and the pack once per run took them out.
        ASSERT_EQ(queue.size(), 1u) << testing_support::readFile(drained);
        EXPECT_FALSE(queue.front().deleted) << "the request set aside stays";

        const std::string listing = (dir / "queue.txt").string();
        crash::waitFor(crash::startProgram(CQ_CARDQ, {"queue", dir.string()}, {}, {}, listing));
        EXPECT_NE(testing_support::readFile(listing).find("SET ASIDE"), std::string::npos)
            << testing_support::readFile(listing);

        EXPECT_EQ(
            crash::waitFor(crash::startProgram(
                CQ_CARDQ, {"resolve", dir.string(), "1", counted ? "--applied" : "--not-applied"})),
            0);
        EXPECT_EQ(crash::runCardq({"drain", dir.string()}), 0);
        for (const crash::Row& row : folder.rows("cardquil"))
            EXPECT_TRUE(row.deleted) << "nothing is left in the queue";
        EXPECT_FALSE(std::filesystem::exists(dir / "cardquil.cqp"));
    }
}

// A log of the earlier layout (no header; before and after images), naming the deletion mark of
// queue record 1, still on the file: the mark, which still holds what we wrote, is put back and
// the request runs again; a field another program changed since stays as they left it.
TEST(WriteUnit, ALogOfTheEarlierLayoutIsSettledSafely) {
    for (const bool changedSince : {false, true}) {
        SCOPED_TRACE(changedSince ? "record changed since" : "record as the unit left it");
        TempDir dir;
        crash::Scenario s;
        ASSERT_TRUE(s.prepare(dir.path(), 3, 2));
        std::vector<char> before, after;
        std::string path;
        {
            Context context;
            store::OpenTable q(store::d4open(context.code, s.table("cardquil")));
            ASSERT_EQ(store::d4top(q.get()), 0);
            before.assign(q.get()->record().begin(), q.get()->record().end());
            path = q.get()->path().string();
        }
        after = before;
        after[0] = '*';
        std::vector<char> payload = {1};  // a record write
        store::putLe32(payload, 1);
        store::putLe32(payload, static_cast<std::uint32_t>(before.size()));
        store::putLe32(payload, 0);
        store::putLe16(payload, static_cast<std::uint16_t>(path.size()));
        payload.insert(payload.end(), path.begin(), path.end());
        payload.insert(payload.end(), before.begin(), before.end());
        payload.insert(payload.end(), after.begin(), after.end());
        const std::vector<char> entry = store::framedEntry(payload);
        {
            std::ofstream log(dir.path() / "cardquil.cqu", std::ios::binary);
            log.write(entry.data(), static_cast<std::streamsize>(entry.size()));
        }
        {
            // As the earlier run left it: the mark on the file; or changed by another program.
            Context other;
            store::OpenTable q(store::d4open(other.code, s.table("cardquil")));
            ASSERT_EQ(store::d4top(q.get()), 0);
            ASSERT_EQ(store::d4lock(q.get(), 1), 0);
            store::d4delete(q.get());
            if (changedSince) store::f4assign(store::d4field(q.get(), "DESC"), "other program");
        }
        Context next;
        store::OpenTable queue(store::d4open(next.code, s.table("cardquil")));
        EXPECT_EQ(processing::settleRequests(queue.get()), 0);
        std::vector<processing::LedgerItem> ledger;
        EXPECT_EQ(processing::loadLedger(*queue.get(), &ledger), 0);
        queue.reset();
        std::vector<std::string> faults;
        const crash::Row first = crash::readRows(s.table("cardquil"), &faults).front();
        EXPECT_FALSE(first.deleted) << "our mark is put back: the request runs again";
        EXPECT_TRUE(ledger.empty());
        if (changedSince) {
            EXPECT_EQ(first.fields.at("DESC"), "other program") << "theirs stays";
        }
        EXPECT_TRUE(next.boxes.empty());
    }
}

// A ledger of ours that is cut short keeps its whole entries; one whose header is not this
// queue's is kept aside by name and reported, never read as pending requests.
TEST(WriteUnit, ALedgerCutShortOrOfAnotherQueueIsNeverReadBlindly) {
    TempDir dir;
    crash::Scenario s;
    ASSERT_TRUE(s.prepare(dir.path(), 3, 2));
    Context context;
    store::OpenTable q(store::d4open(context.code, s.table("cardquil")));
    ASSERT_EQ(store::d4top(q.get()), 0);
    const std::string record(q.get()->record().begin(), q.get()->record().end());
    ASSERT_EQ(processing::addToLedger(*q.get(), {processing::LedgerState::Pending, 1, record, {}}),
              store::Status::Kind::Ok);
    ASSERT_EQ(
        processing::addToLedger(*q.get(), {processing::LedgerState::SetAside, 2, record, "why"}),
        store::Status::Kind::Ok);
    const std::filesystem::path ledger = dir.path() / "cardquil.cqp";
    std::filesystem::resize_file(ledger, std::filesystem::file_size(ledger) - 3);
    std::vector<processing::LedgerItem> items;
    ASSERT_EQ(processing::loadLedger(*q.get(), &items), 0);
    ASSERT_EQ(items.size(), 1u) << "the torn last entry is not read";
    EXPECT_EQ(items[0].state, processing::LedgerState::Pending);
    EXPECT_EQ(processing::forgetInLedger(*q.get(), 1, record), 0);
    EXPECT_FALSE(std::filesystem::exists(ledger)) << "an empty ledger is removed";

    {
        // Another queue's ledger: a whole header of this layout naming another record length.
        std::vector<char> header = {'C', 'Q', 'P', 'L'};
        store::putLe16(header, 1);
        store::putLe16(header, 0);
        store::putLe32(header, static_cast<std::uint32_t>(record.size() + 7));
        store::putLe32(header, static_cast<std::uint32_t>(store::fnv64(header)));
        std::ofstream other(ledger, std::ios::binary);
        other << std::string(header.begin(), header.end()) << std::string(40, '\x01');
    }
    EXPECT_NE(processing::loadLedger(*q.get(), &items), 0);
    EXPECT_TRUE(items.empty());
    ASSERT_FALSE(context.boxes.empty());
    EXPECT_NE(context.boxes.back().find("cardquil.cqp.damaged"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "cardquil.cqp.damaged"));
    EXPECT_FALSE(std::filesystem::exists(ledger));
}

// A queue of three requests and a ledger to fill by hand: `record` is its first request.
struct LedgerQueue {
    LedgerQueue() {
        if (!s.prepare(dir.path(), 3, 2)) return;
        q = store::OpenTable(store::d4open(context.code, s.table("cardquil")));
        if (!q || store::d4top(q.get()) != 0) return;
        record.assign(q.get()->record().begin(), q.get()->record().end());
    }
    TempDir dir;
    crash::Scenario s;
    Context context;
    store::OpenTable q;
    std::string record;
};

// A ledger of version 1 (entries without the queue's evidence) is read as it was; the first entry
// added rewrites its header as version 2 and keeps the evidence; a pending request set aside
// becomes, in one entry, a request set aside under the live record's number.
TEST(WriteUnit, ALedgerOfVersionOneIsStillReadAndPendingEntriesKeepTheQueuesEvidence) {
    LedgerQueue lq;
    ASSERT_FALSE(lq.record.empty());
    store::Data4& queue = *lq.q.get();
    const std::string& record = lq.record;
    const std::filesystem::path ledger = lq.dir.path() / "cardquil.cqp";
    {
        std::vector<char> header = {'C', 'Q', 'P', 'L'};
        store::putLe16(header, 1);
        store::putLe16(header, 0);
        store::putLe32(header, static_cast<std::uint32_t>(record.size()));
        store::putLe32(header, static_cast<std::uint32_t>(store::fnv64(header)));
        std::vector<char> payload = {1, 1};  // add, pending
        store::putLe32(payload, 1);
        store::putLe16(payload, 0);
        payload.insert(payload.end(), record.begin(), record.end());
        const std::vector<char> entry = store::framedEntry(payload);
        header.insert(header.end(), entry.begin(), entry.end());
        std::ofstream old(ledger, std::ios::binary);
        old << std::string(header.begin(), header.end());
    }
    std::vector<processing::LedgerItem> items;
    ASSERT_EQ(processing::loadLedger(queue, &items), 0);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].state, processing::LedgerState::Pending);
    EXPECT_FALSE(items[0].hasEvidence);

    processing::LedgerItem second;
    ASSERT_EQ(processing::pendingWithEvidence(queue, 2, record, &second), store::Status::Kind::Ok);
    ASSERT_TRUE(second.hasEvidence);
    EXPECT_EQ(second.countThen, static_cast<std::uint32_t>(store::d4recCount(&queue)));
    ASSERT_EQ(processing::addToLedger(queue, second), store::Status::Kind::Ok);
    EXPECT_EQ(store::readLe16(testing_support::readFile(ledger).data() + 4), 2);
    ASSERT_EQ(processing::loadLedger(queue, &items), 0);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_FALSE(items[0].hasEvidence);
    EXPECT_TRUE(items[1].hasEvidence);
    EXPECT_EQ(items[1].countThen, second.countThen);
    EXPECT_EQ(items[1].contentSum, second.contentSum);

    ASSERT_EQ(processing::setAsidePendingInLedger(queue, 2, record, 1, "why"), 0);
    ASSERT_EQ(processing::loadLedger(queue, &items), 0);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].state, processing::LedgerState::Pending);
    EXPECT_EQ(items[1].state, processing::LedgerState::SetAside);
    EXPECT_EQ(items[1].recordNumber, 1u);
    EXPECT_EQ(items[1].reason, "why");
}

// A ledger's damaged header, and what follows its last whole entry. An entry cut short by the end
// of the file, or zeros where a power cut left the file longer than its bytes, was never relied on
// (each entry is on the disk before the unit log that also knows is emptied): dropped without a
// word. A whole entry that does not read is damage: what it said (a pending mark, perhaps) is lost,
// so the ledger is never read past it, a copy is kept aside, the box names it and cardq, and every
// pass stops until the operator has looked (cardq damaged) and cleared it.
TEST(WriteUnit, ALedgerDamagedAfterItsLastWholeEntryStopsTheQueueUntilTheOperatorClearsIt) {
    enum class Damage { ZerosAfter, LastChecksum, FirstChecksum, Header };
    struct Case {
        const char* name;
        Damage damage;
        bool stops;
        std::size_t itemsKept;  // read after the operator cleared it (or without a word)
    };
    const Case cases[] = {
        {"zeros after the last entry", Damage::ZerosAfter, false, 2},
        {"the last entry with a wrong checksum", Damage::LastChecksum, true, 1},
        {"the first entry with a wrong checksum", Damage::FirstChecksum, true, 0},
        {"a damaged header", Damage::Header, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        crash::Scenario s;
        ASSERT_TRUE(s.prepare(dir.path(), 3, 2));
        const std::filesystem::path ledger = dir.path() / "cardquil.cqp";
        std::size_t firstEntryEnd = 0;
        {
            Context context;
            store::OpenTable q(store::d4open(context.code, s.table("cardquil")));
            ASSERT_EQ(store::d4top(q.get()), 0);
            const std::string record(q.get()->record().begin(), q.get()->record().end());
            ASSERT_EQ(processing::addToLedger(*q.get(),
                                              {processing::LedgerState::Pending, 1, record, {}}),
                      store::Status::Kind::Ok);
            firstEntryEnd = std::filesystem::file_size(ledger);
            ASSERT_EQ(processing::addToLedger(
                          *q.get(), {processing::LedgerState::SetAside, 2, record, "why"}),
                      store::Status::Kind::Ok);
        }
        std::string bytes = testing_support::readFile(ledger);
        if (c.damage == Damage::ZerosAfter) bytes.append(64, '\0');
        if (c.damage == Damage::LastChecksum) bytes.back() = static_cast<char>(bytes.back() ^ 1);
        if (c.damage == Damage::FirstChecksum)
            bytes[firstEntryEnd - 1] = static_cast<char>(bytes[firstEntryEnd - 1] ^ 1);
        if (c.damage == Damage::Header) bytes[5] = static_cast<char>(bytes[5] ^ 1);
        {
            std::ofstream out(ledger, std::ios::binary | std::ios::trunc);
            out << bytes;
        }
        const std::filesystem::path copy = dir.path() / "cardquil.cqp.damaged";
        {
            Context context;
            store::OpenTable q(store::d4open(context.code, s.table("cardquil")));
            std::vector<processing::LedgerItem> items;
            EXPECT_EQ(processing::loadLedger(*q.get(), &items) != 0, c.stops);
            if (!c.stops) {
                EXPECT_EQ(items.size(), c.itemsKept);
                EXPECT_TRUE(context.boxes.empty());
                EXPECT_FALSE(std::filesystem::exists(copy));
                continue;
            }
            EXPECT_TRUE(items.empty()) << "nothing of a damaged ledger is read";
            ASSERT_EQ(context.boxes.size(), 1u);
            EXPECT_NE(context.boxes[0].find("cardquil.cqp.damaged"), std::string::npos);
            EXPECT_NE(context.boxes[0].find("cardq damaged"), std::string::npos);
        }
        EXPECT_EQ(testing_support::readFile(ledger), bytes) << "the ledger stays as it is";
        EXPECT_EQ(testing_support::readFile(copy), bytes);
        // Every drain stops at it, and hands nothing over.
        const std::string queueBefore = testing_support::readFile(s.table("cardquil") + ".dbf");
        EXPECT_NE(crash::runCardq({"drain", dir.path().string()}), 0);
        EXPECT_EQ(testing_support::readFile(s.table("cardquil") + ".dbf"), queueBefore);
        // The operator looks, and clears it.
        const std::string shown = (dir.path() / "damaged.txt").string();
        EXPECT_EQ(crash::waitFor(crash::startProgram(CQ_CARDQ, {"damaged", dir.path().string()}, {},
                                                     {}, shown)),
                  0);
        const std::string listing = testing_support::readFile(shown);
        EXPECT_NE(listing.find("cardquil.cqp.damaged"), std::string::npos) << listing;
        EXPECT_NE(listing.find(c.damage == Damage::Header ? "not a ledger of this queue"
                                                          : "damaged, what they said is lost"),
                  std::string::npos)
            << listing;
        if (c.itemsKept > 0) {
            EXPECT_NE(listing.find("add pending, queue record 1"), std::string::npos) << listing;
        }
        EXPECT_NE(crash::waitFor(crash::startProgram(
                      CQ_CARDQ, {"damaged", dir.path().string(), "--clear", "../card.dbf"})),
                  0)
            << "only a copy it listed";
        EXPECT_EQ(
            crash::waitFor(crash::startProgram(
                CQ_CARDQ, {"damaged", dir.path().string(), "--clear", "cardquil.cqp.damaged"})),
            0);
        EXPECT_FALSE(std::filesystem::exists(copy));
        Context after;
        store::OpenTable q(store::d4open(after.code, s.table("cardquil")));
        std::vector<processing::LedgerItem> items;
        EXPECT_EQ(processing::loadLedger(*q.get(), &items), 0);
        EXPECT_EQ(items.size(), c.itemsKept);
        EXPECT_TRUE(after.boxes.empty());
    }
}

TEST(WriteUnit, OneApplierAtATimeHoldsAQueuesLog) {
    TempDir dir;
    crash::Scenario s;
    ASSERT_TRUE(s.prepare(dir.path(), 3, 2));
    Context first, second(1, 1);
    store::OpenTable a(store::d4open(first.code, s.table("cardquil")));
    store::OpenTable b(store::d4open(second.code, s.table("cardquil")));
    ASSERT_TRUE(a && b);
    processing::RequestUnit held(a.get());
    ASSERT_EQ(held.status(), 0);
    processing::RequestUnit refused(b.get());
    EXPECT_EQ(refused.status(), store::r4locked);
    EXPECT_EQ(held.commit(), 0);
}

TEST(WriteUnit, ADrainLeavesNoFileOfItsOwn) {
    TempDir dir;
    crash::Scenario s;
    ASSERT_TRUE(s.prepare(dir.path(), 3, 8));
    std::set<std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        before.insert(entry.path().filename());
    before.insert("cardquil.lck");  // the instance hold's lock file stays, by design
    ASSERT_EQ(crash::runCardq({"drain", dir.path().string()}), 0);
    std::set<std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        after.insert(entry.path().filename());
    EXPECT_EQ(after, before);
    EXPECT_TRUE(s.checkComplete().empty());
}

// A card write whose tag entries change, inside a unit, that fails once the record is on the
// file (its sync, or the log's "reached" after it): the tags are repaired at once, and when the
// repair fails too, both failures are reported, the write's first. Every call of the write from
// some point on fails, in turn from each of its calls.
TEST(WriteUnit, AWriteThatFailsAfterTheRecordIsReportedBeforeItsRepair) {
    struct Box {
        std::string operation;
        int location = 0;
    };
    const std::set<std::string> ofTheWrite = {"d4write", "write unit"};
    std::uint64_t calls = 0;  // of the write, counted by a first run with nothing failing
    bool repairFailedToo = false;
    for (std::uint64_t from = 0; from == 0 || from <= calls; ++from) {
        SCOPED_TRACE("failing from call " + std::to_string(from));
        TempDir dir;
        Context context;
        std::vector<Box> boxes;
        context.code.setErrorHandler([&boxes](const store::KitReport& r) {
            boxes.push_back({std::string(r.operation), r.location});
        });
        ASSERT_EQ(store::createTable(context.code, dir / "card",
                                     {store::FieldInfo{"NAME", 'C', 0, 10}}, {{"name", "NAME"}}),
                  0);
        ASSERT_EQ(store::createTable(context.code, dir / "cardquil",
                                     {store::FieldInfo{"COMMAND", 'C', 0, 5}}, {}),
                  0);
        store::OpenTable card(store::d4open(context.code, dir / "card"));
        store::OpenTable queue(store::d4open(context.code, dir / "cardquil"));
        ASSERT_TRUE(card && queue);
        for (store::Data4* t : {card.get(), queue.get()}) {
            ASSERT_EQ(store::d4appendBlank(t), 0);
            ASSERT_EQ(store::d4unlock(t), 0);
        }
        ASSERT_EQ(store::d4top(queue.get()), 0);
        store::UndoUnit unit(queue.get());
        ASSERT_EQ(unit.status(), 0);
        ASSERT_EQ(store::d4top(card.get()), 0);
        ASSERT_EQ(store::d4lock(card.get(), 1), 0);
        store::f4assign(store::d4field(card.get(), "name"), "CHANGED");

        platform::faults::arm(
            {std::nullopt, from, platform::faults::Effect::IoError, /*sticky=*/true});
        const int written = store::d4unlock(card.get());
        if (from == 0) calls = platform::faults::calls();
        platform::faults::disarm();
        if (from == 0) {
            EXPECT_EQ(written, 0);
            EXPECT_TRUE(boxes.empty());
            ASSERT_GT(calls, 0u);
        }
        if (boxes.size() >= 2) {
            EXPECT_TRUE(ofTheWrite.count(boxes[0].operation)) << boxes[0].operation;
            EXPECT_FALSE(ofTheWrite.count(boxes[1].operation)) << boxes[1].operation;
            repairFailedToo = true;
        }
        unit.abandon();
        context.code.clearErrorState();
    }
    EXPECT_TRUE(repairFailedToo) << "no run failed both the write and its repair";
}

}  // namespace
