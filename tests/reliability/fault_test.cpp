// Kit operations with a fault injected at every call they make through the file layer, in turn:
// the call fails with EIO or ENOSPC, a read or write moves only half its bytes, or a lock is
// found held elsewhere. Every run either completes or reports the kit's error; either way the
// tables and every tag are valid at once (read as they are, before any repair) and at the next
// open, and no record is lost, duplicated or torn.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include "crash_harness.h"
#include "fault_injection.h"
#include "store/kit.h"
#include "test_support.h"

namespace {

using platform::faults::Effect;
using testing_support::Context;
using testing_support::TempDir;

// One kit operation on a data folder made here, and what must hold after it.
struct Operation {
    const char* name;
    int deleteStep;  // queue records marked deleted first (for the pack)
    std::function<int(store::Code4&, const crash::Scenario&)> run;
    // Faults in the tables after the run (opened afresh, as the next run would).
    std::function<std::vector<std::string>(crash::Scenario&, const std::vector<crash::Row>& before)>
        check;
};

std::vector<std::string> allTablesValid(const crash::Scenario& s) {
    std::vector<std::string> faults;
    for (const char* name : {"card", "cardquil", "cardtype"}) {
        for (const std::string& f : crash::tableFaults(s.table(name)))
            faults.push_back(std::string(name) + ": " + f);
    }
    return faults;
}

// Every card record other than `except` (0-based) as it was; `except` as it was or as `after`.
std::vector<std::string> cardsUnchangedBut(const crash::Scenario& s,
                                           const std::vector<crash::Row>& before,
                                           std::size_t except,
                                           const std::function<bool(const crash::Row&)>& after) {
    std::vector<std::string> faults = allTablesValid(s);
    const std::vector<crash::Row> now = crash::readRows(s.table("card"), &faults);
    if (now.size() != before.size()) {
        faults.push_back("card: " + std::to_string(now.size()) + " records, " +
                         std::to_string(before.size()) + " before");
        return faults;
    }
    for (std::size_t i = 0; i < now.size(); ++i) {
        const bool same = now[i].deleted == before[i].deleted && now[i].fields == before[i].fields;
        if (!same && !(i == except && after(now[i])))
            faults.push_back("card record " + std::to_string(i + 1) +
                             " is neither its old nor its new self");
    }
    return faults;
}

const std::vector<Operation>& operations() {
    static const std::vector<Operation> ops = {
        {"append a card", 0,
         [](store::Code4& code, const crash::Scenario& s) {
             store::OpenTable t(store::d4open(code, s.table("card")));
             if (!t) return -1;
             int r = store::d4appendBlank(t.get());
             if (r != 0) return r;
             store::f4assignDouble(store::d4field(t.get(), "CARD_NO"), 777777);
             store::f4assign(store::d4field(t.get(), "LAST_NAME"), "Zed");
             return store::d4unlock(t.get());
         },
         [](crash::Scenario& s, const std::vector<crash::Row>& before) {
             std::vector<std::string> faults = allTablesValid(s);
             std::vector<crash::Row> now = crash::readRows(s.table("card"), &faults);
             if (now.size() == before.size() + 1) {
                 // The append is whole: a blank record, or the new card complete.
                 const crash::Row& added = now.back();
                 const bool blank =
                     added.fields.at("CARD_NO").empty() && added.fields.at("LAST_NAME").empty();
                 const bool full = added.fields.at("CARD_NO") == "777777" &&
                                   added.fields.at("LAST_NAME") == "Zed";
                 if (!blank && !full) faults.push_back("the appended record is torn");
                 now.pop_back();
             } else if (now.size() != before.size()) {
                 faults.push_back("card: " + std::to_string(now.size()) + " records");
                 return faults;
             }
             for (std::size_t i = 0; i < now.size(); ++i) {
                 if (now[i].fields != before[i].fields || now[i].deleted != before[i].deleted)
                     faults.push_back("card record " + std::to_string(i + 1) + " changed");
             }
             return faults;
         }},
        {"change a key (NAME, UNAME)", 0,
         [](store::Code4& code, const crash::Scenario& s) {
             store::OpenTable t(store::d4open(code, s.table("card")));
             if (!t) return -1;
             store::d4tagSelect(t.get(), store::d4tag(t.get(), "card_no"));
             if (store::d4seekDouble(t.get(), 1004) != 0) return -2;
             int r = store::d4lock(t.get(), store::d4recNo(t.get()));
             if (r != 0) return r;
             store::f4assign(store::d4field(t.get(), "LAST_NAME"), "Zulu");
             return store::d4unlock(t.get());
         },
         [](crash::Scenario& s, const std::vector<crash::Row>& before) {
             return cardsUnchangedBut(s, before, 0, [](const crash::Row& r) {
                 return r.fields.at("LAST_NAME") == "Zulu";
             });
         }},
        {"delete a card (LIVE has a FOR condition)", 0,
         [](store::Code4& code, const crash::Scenario& s) {
             store::OpenTable t(store::d4open(code, s.table("card")));
             if (!t) return -1;
             store::d4tagSelect(t.get(), store::d4tag(t.get(), "card_no"));
             if (store::d4seekDouble(t.get(), 1004) != 0) return -2;
             store::d4delete(t.get());
             return store::d4close(t.release());
         },
         [](crash::Scenario& s, const std::vector<crash::Row>& before) {
             return cardsUnchangedBut(s, before, 0, [](const crash::Row& r) { return r.deleted; });
         }},
        {"pack the queue", 3,
         [](store::Code4& code, const crash::Scenario& s) {
             store::OpenTable t(store::d4open(code, s.table("cardquil")));
             if (!t) return -1;
             return store::d4pack(t.get());
         },
         [](crash::Scenario& s, const std::vector<crash::Row>&) { return s.checkPacked(false); }},
        {"reindex the cards", 0,
         [](store::Code4& code, const crash::Scenario& s) {
             store::OpenTable t(store::d4open(code, s.table("card")));
             if (!t) return -1;
             return store::d4reindex(t.get());
         },
         [](crash::Scenario& s, const std::vector<crash::Row>&) { return s.checkReindexed(); }},
    };
    return ops;
}

const char* effectName(Effect effect) {
    switch (effect) {
        case Effect::IoError:
            return "EIO";
        case Effect::NoSpace:
            return "ENOSPC";
        case Effect::Short:
            return "half the bytes";
        case Effect::Busy:
            return "lock held elsewhere";
        default:
            return "other";
    }
}

// The faults of the tables as they lie on the disk, read without the repair an open makes: a
// table nobody may write is opened for reading only, and then nothing is repaired.
std::vector<std::string> faultsBeforeRepair(const crash::Scenario& s) {
    namespace fs = std::filesystem;
    std::vector<std::string> faults;
    for (const char* name : {"card", "cardquil", "cardtype"}) {
        const fs::path table = s.table(name) + ".dbf";
        const fs::path index = s.table(name) + ".cdx";
        const fs::perms writable =
            fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
        fs::permissions(table, writable, fs::perm_options::remove);
        if (fs::exists(index)) fs::permissions(index, writable, fs::perm_options::remove);
        for (const std::string& f : crash::tableFaults(s.table(name)))
            faults.push_back(std::string(name) + " before any repair: " + f);
        fs::permissions(table, fs::perms::owner_write, fs::perm_options::add);
        if (fs::exists(index))
            fs::permissions(index, fs::perms::owner_write, fs::perm_options::add);
    }
    return faults;
}

// Runs an operation once with the plan armed; the faults found afterwards.
std::vector<std::string> runWithFault(const Operation& op, const platform::faults::Plan& plan,
                                      int* result, std::uint64_t* calls) {
    TempDir dir;
    crash::Scenario s;
    if (!s.prepare(dir.path(), 5, 9)) return {"the scenario cannot be prepared"};
    if (op.deleteStep > 0) s.deleteEveryNth(op.deleteStep);
    std::vector<std::string> faults;
    const std::vector<crash::Row> before = crash::readRows(s.table("card"), &faults);
    std::optional<platform::FileOperation> firedOn;
    {
        Context context;
        platform::faults::arm(plan);
        *result = op.run(context.code, s);
        store::code4initUndo(context.code);  // closes what the run left open, still under the fault
        if (calls) *calls = platform::faults::calls();
        firedOn = platform::faults::firedOn();
        platform::faults::disarm();
        // A run that failed said so through the kit; a run that answered 0 raised no error.
        if (*result == 0 && !context.boxes.empty())
            faults.push_back("answered 0 after an error box");
    }
    // One failed call leaves nothing to repair: the writer put right what it had begun, and
    // only a journal that could not be removed, or whose table the disk would not take (a
    // failed sync), is left behind (it repairs nothing that is not whole).
    if (!plan.sticky) {
        for (std::string& f : faultsBeforeRepair(s)) faults.push_back(std::move(f));
        for (const char* name : {"card", "cardquil"}) {
            if (std::filesystem::exists(s.table(name) + ".cqj") &&
                firedOn != platform::FileOperation::Remove &&
                firedOn != platform::FileOperation::Sync)
                faults.push_back(std::string(name) + ": a journal was left behind");
        }
    }
    for (std::string& f : op.check(s, before)) faults.push_back(std::move(f));
    return faults;
}

TEST(FaultInjection, EveryCallOfEveryOperationFailsInTurn) {
    std::uint64_t runs = 0, reported = 0, points = 0;
    std::vector<std::string> failures;
    for (const Operation& op : operations()) {
        int result = 0;
        std::uint64_t total = 0;
        std::vector<std::string> clean = runWithFault(op, {}, &result, &total);
        ASSERT_EQ(result, 0) << op.name << " fails without a fault";
        ASSERT_TRUE(clean.empty()) << op.name << ": " << clean.front();
        points += total;
        for (const Effect effect :
             {Effect::IoError, Effect::NoSpace, Effect::Short, Effect::Busy}) {
            for (std::uint64_t n = 1; n <= total; ++n) {
                std::vector<std::string> found =
                    runWithFault(op, {std::nullopt, n, effect, false}, &result, nullptr);
                ++runs;
                if (result != 0) ++reported;
                if (!found.empty() && failures.size() < 20)
                    failures.push_back(std::string(op.name) + ", " + effectName(effect) +
                                       " at call " + std::to_string(n) + ": " + found.front());
            }
        }
    }
    std::cout << "[faults] " << runs << " runs with one fault each over " << points
              << " distinct calls; " << reported << " reported the kit's error\n";
    EXPECT_TRUE(failures.empty()) << [&] {
        std::string text;
        for (const std::string& f : failures) text += f + "\n";
        return text;
    }();
}

// The disk stays full from some write on: nothing completes, and once space is back the next
// open finds the files valid.
TEST(FaultInjection, DiskFullFromSomeWriteOn) {
    std::vector<std::string> failures;
    for (const Operation& op : operations()) {
        int result = 0;
        std::uint64_t writes = 0;
        {
            // How many writes a clean run makes.
            TempDir dir;
            crash::Scenario s;
            ASSERT_TRUE(s.prepare(dir.path(), 5, 9));
            if (op.deleteStep > 0) s.deleteEveryNth(op.deleteStep);
            Context context;
            platform::faults::arm({});
            ASSERT_EQ(op.run(context.code, s), 0);
            store::code4initUndo(context.code);
            writes = platform::faults::calls(platform::FileOperation::Write);
            platform::faults::disarm();
        }
        for (std::uint64_t n = 1; n <= writes; ++n) {
            const std::vector<std::string> found = runWithFault(
                op, {platform::FileOperation::Write, n, Effect::NoSpace, true}, &result, nullptr);
            if (!found.empty())
                failures.push_back(std::string(op.name) + ", full from write " + std::to_string(n) +
                                   ": " + found.front());
        }
    }
    EXPECT_TRUE(failures.empty()) << (failures.empty() ? "" : failures.front());
}

}  // namespace
