// A request the command processor refuses changes nothing: a card type change to a type that
// does not exist (on a card that exists, and on a new one), and a card record another program
// holds locked. The card table and its index stay byte for byte as they were while the request
// is refused, pass after pass (a card appended and taken away again leaves the day of the last
// change in the table's header, and a page in the index); once the cause is gone (the type
// added, the lock released) the request applies whole, once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "crash_harness.h"
#include "platform/os/file.h"
#include "store/kit/data4.h"
#include "store/kit.h"
#include "test_support.h"

namespace {

using testing_support::Context;
using testing_support::TempDir;

constexpr int kMissingType = 9;

std::string bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A folder of the small set with an empty queue; `existing` a live card of it.
bool prepare(const std::filesystem::path& dir, double* existing) {
    crash::Scenario s;
    if (!s.prepare(dir, 1, 0)) return false;
    std::vector<std::string> faults;
    for (const auto& row : crash::readRows((dir / "cardtype").string(), &faults))
        if (std::atoi(row.fields.at("CARD_TYPE").c_str()) == kMissingType) return false;
    for (const auto& row : crash::readRows((dir / "card").string(), &faults)) {
        const double number = std::strtod(row.fields.at("CARD_NO").c_str(), nullptr);
        if (!row.deleted && number > 0) {
            *existing = number;
            return faults.empty();
        }
    }
    return false;
}

// The missing card type added, as a debit type, the way another program would.
bool addDebitType(const std::filesystem::path& dir) {
    Context context;
    store::OpenTable types(store::d4open(context.code, (dir / "cardtype").string()));
    if (!types || store::d4appendBlank(types.get()) != 0) return false;
    store::f4assignInt(store::d4field(types.get(), "CARD_TYPE"), kMissingType);
    store::f4assign(store::d4field(types.get(), "DEBIT_FLAG"), "T");
    return store::d4unlock(types.get()) == 0 && !context.code.inErrorState();
}

// Where two file contents first differ, or "" when they are the same.
std::string firstDifference(const std::string& now, const std::string& before) {
    if (now == before) return {};
    std::size_t at = 0;
    while (at < now.size() && at < before.size() && now[at] == before[at]) ++at;
    return "differs from byte " + std::to_string(at) + " (" + std::to_string(now.size()) +
           " bytes, were " + std::to_string(before.size()) + ")";
}

std::vector<crash::Row> cardsNumbered(const std::filesystem::path& dir, double number) {
    std::vector<std::string> faults;
    std::vector<crash::Row> found;
    for (const auto& row : crash::readRows((dir / "card").string(), &faults))
        if (!row.deleted && std::strtod(row.fields.at("CARD_NO").c_str(), nullptr) == number)
            found.push_back(row);
    return found;
}

TEST(RefusedRequest, ChangesNothingUntilItCanApplyWholeOnce) {
    enum class Cause { MissingTypeOnExistingCard, MissingTypeOnNewCard, CardRecordLocked };
    struct Case {
        const char* name;
        Cause cause;
    };
    for (const Case c : {Case{"a missing type, existing card", Cause::MissingTypeOnExistingCard},
                         Case{"a missing type, new card", Cause::MissingTypeOnNewCard},
                         Case{"the card record locked elsewhere", Cause::CardRecordLocked}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        double existing = 0;
        ASSERT_TRUE(prepare(dir.path(), &existing));
        const bool newCard = c.cause == Cause::MissingTypeOnNewCard;
        const double number = newCard ? 987654 : existing;
        const std::string value = "4";
        std::vector<std::string> args = {"enqueue",     dir.path().string(),
                                         "--command",   newCard ? "A" : "C",
                                         "--card-no",   std::to_string(static_cast<long>(number)),
                                         "--add-value", value};
        if (c.cause != Cause::CardRecordLocked) {
            args.push_back("--card-type");
            args.push_back(std::to_string(kMissingType));
        } else {
            args[3] = "I";
            args.push_back("--desc");
            args.push_back("debit_left");
        }
        ASSERT_EQ(crash::runCardq(args), 0);
        const std::string cardBefore = bytesOf(dir.path() / "card.dbf");
        const std::string indexBefore = bytesOf(dir.path() / "card.cdx");
        const std::vector<crash::Row> rowBefore = cardsNumbered(dir.path(), number);

        // Another program holds the card's record lock while the drains run.
        platform::File holder;
        if (c.cause == Cause::CardRecordLocked) {
            Context context;
            store::OpenTable card(store::d4open(context.code, (dir.path() / "card").string()));
            ASSERT_TRUE(card);
            long at = 0;
            for (int r = store::d4top(card.get()); r == 0 && at == 0;
                 r = store::d4skip(card.get(), 1))
                if (store::f4double(store::d4field(card.get(), "CARD_NO")) == number)
                    at = store::d4recNo(card.get());
            ASSERT_GT(at, 0);
            const std::uint64_t offset =
                store::lockpos::record(card.get()->schema(), static_cast<std::uint32_t>(at));
            platform::Error error;
            holder = platform::File::open(dir.path() / "card.dbf", platform::OpenMode::ReadWrite,
                                          &error);
            ASSERT_TRUE(holder.isOpen());
            ASSERT_EQ(holder.lock(offset, 1), platform::LockOutcome::Granted);
        }
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_NE(crash::runCardq({"drain", dir.path().string()}), 0) << "pass " << pass;
            std::string cardNow = bytesOf(dir.path() / "card.dbf");
            if (newCard) {
                // A card appended and taken away again: the records are as they were, the header
                // keeps the day of its last change (bytes 1-3), and the index, whose keys are
                // as they were, keeps the page the append took (cardq check below).
                cardNow.replace(1, 3, cardBefore.substr(1, 3));
                EXPECT_EQ(crash::runCardq({"check", (dir.path() / "card").string()}), 0);
            } else {
                EXPECT_EQ(firstDifference(bytesOf(dir.path() / "card.cdx"), indexBefore), "")
                    << "card.cdx, pass " << pass;
            }
            EXPECT_EQ(firstDifference(cardNow, cardBefore), "") << "card.dbf, pass " << pass;
        }

        if (c.cause == Cause::CardRecordLocked) {
            holder = platform::File();
        } else {
            ASSERT_TRUE(addDebitType(dir.path()));
        }
        EXPECT_EQ(crash::runCardq({"drain", dir.path().string()}), 0);
        EXPECT_EQ(crash::runCardq({"check", (dir.path() / "card").string()}), 0);
        const std::vector<crash::Row> rows = cardsNumbered(dir.path(), number);
        ASSERT_EQ(rows.size(), 1u) << "the card once";
        if (c.cause == Cause::CardRecordLocked) {
            const long before =
                std::strtol(rowBefore.at(0).fields.at("DEBIT_LEFT").c_str(), nullptr, 10);
            EXPECT_EQ(rows[0].fields.at("DEBIT_LEFT"), std::to_string(before + 4));
        } else {
            EXPECT_EQ(rows[0].fields.at("CARD_TYPE"), std::to_string(kMissingType));
            EXPECT_EQ(rows[0].fields.at("DEBIT_LEFT"), value) << "the type's rule, applied once";
        }
    }
}

}  // namespace
