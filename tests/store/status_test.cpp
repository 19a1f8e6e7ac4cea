// The engine's one status and where it leaves the engine: the layers under the kit answer a
// status and report nothing; the kit turns each kind into its result code and reports errors and
// refusals exactly once, with the place, operation and detail lines the status carries.
#include <gtest/gtest.h>

#include <type_traits>

#include "store/create_table.h"
#include "store/error_locations.h"
#include "store/index/table_index.h"
#include "store/kit.h"
#include "store/kit/data4.h"
#include "store/kit/status_report.h"
#include "store/recovery/write_unit.h"
#include "store/undo_log.h"
#include "test_support.h"

using namespace store;
using testing_support::Context;
using testing_support::TempDir;
using Kind = Status::Kind;

// The context's side that the layers under the kit use (the undo unit open on it, the tables as
// recovery keeps them, report()) is a private base of Code4: a user of the kit reaches its
// settings and hooks, and reports an error only through Code4's own reportError.
static_assert(!std::is_convertible_v<Code4*, TableContext*>);

namespace {

// A context whose reports are kept as data.
struct Reports {
    Reports() {
        code4init(ctx.code);
        ctx.code.setErrorHandler([this](const KitReport& r) {
            kinds.push_back(r.kind);
            codes.push_back(r.code);
            locations.push_back(r.location);
            operations.emplace_back(r.operation);
            details.emplace_back(r.details.begin(), r.details.end());
        });
    }
    Context ctx;
    std::vector<KitReport::Kind> kinds;
    std::vector<int> codes, locations;
    std::vector<std::string> operations;
    std::vector<std::vector<std::string>> details;
};

TEST(Status, OkCarriesNothingAndAnErrorKeepsItsWordsThroughCopiesAndAs) {
    const Status ok = Status::ok();
    EXPECT_TRUE(ok.isOk());
    EXPECT_FALSE(ok.isError());
    EXPECT_EQ(ok.location(), 0);
    EXPECT_TRUE(ok.operation().empty());
    EXPECT_TRUE(ok.details().empty());

    const Status found = Status::of(Kind::Corrupt);
    EXPECT_TRUE(found.isError());
    EXPECT_TRUE(found.details().empty());

    const Status read =
        Status::of(Kind::ReadFailed, loc::kGoRead, "d4go", {"card.dbf", "", "third"});
    Status copy = read;
    EXPECT_EQ(copy, Kind::ReadFailed);
    EXPECT_EQ(copy.location(), loc::kGoRead);
    EXPECT_EQ(copy.operation(), "d4go");
    ASSERT_EQ(copy.details().size(), 3u);  // an empty line is a line
    EXPECT_EQ(copy.details()[1], "");
    EXPECT_EQ(copy.details()[2], "third");

    const Status seen = read.as(Kind::BadIndex, loc::kIndexWalk, "walk");
    EXPECT_EQ(seen, Kind::BadIndex);
    EXPECT_EQ(seen.location(), loc::kIndexWalk);
    EXPECT_EQ(seen.operation(), "walk");
    EXPECT_EQ(std::vector<std::string>(seen.details().begin(), seen.details().end()),
              (std::vector<std::string>{"card.dbf", "", "third"}));

    copy = Status::ok();
    EXPECT_TRUE(copy.isOk());
    EXPECT_TRUE(copy.details().empty());
}

// Every kind, as the kit answers it: its code, and whether (and how) it is reported.
TEST(StatusReport, EveryKindHasItsKitAnswer) {
    enum class Shown { Nothing, Error };
    struct Case {
        Kind kind;
        int answer;
        Shown shown;
    };
    const Case cases[] = {
        {Kind::Ok, 0, Shown::Nothing},
        {Kind::Locked, r4locked, Shown::Nothing},
        {Kind::EndOfTag, r4eof, Shown::Nothing},
        {Kind::NotFound, r4after, Shown::Nothing},
        {Kind::LockFailed, e4::lock, Shown::Error},
        {Kind::OpenFailed, e4::open, Shown::Error},
        {Kind::PermissionDenied, e4::permission, Shown::Error},
        {Kind::AccessDenied, e4::access, Shown::Error},
        {Kind::TooManyFiles, e4::numFiles, Shown::Error},
        {Kind::FileMissing, e4::fileFind, Shown::Error},
        {Kind::SecondInstance, e4::instance, Shown::Error},
        {Kind::ReadFailed, e4::read, Shown::Error},
        {Kind::UnlockFailed, e4::unlock, Shown::Error},
        {Kind::WriteFailed, e4::write, Shown::Error},
        {Kind::BadData, e4::data, Shown::Error},
        {Kind::BadFieldName, e4::fieldName, Shown::Error},
        {Kind::SeekFailed, e4::seek, Shown::Error},
        {Kind::BadIndex, e4::index, Shown::Error},
        {Kind::BadTagName, e4::tagName, Shown::Error},
        {Kind::BadPosition, e4::info, Shown::Error},
        {Kind::OutOfMemory, e4::memory, Shown::Error},
        {Kind::BadParameter, e4::parameter, Shown::Error},
        {Kind::NullParameter, e4::parameterNull, Shown::Error},
        {Kind::BadVersion, e4::version, Shown::Error},
        {Kind::Corrupt, e4::index, Shown::Error},
        {Kind::CollationNotSupported, e4::index, Shown::Error},
        {Kind::UnsupportedTag, e4::index, Shown::Error},
        {Kind::KeyTypeUnknown, e4::index, Shown::Error},
        {Kind::InvalidArgument, e4::index, Shown::Error},
        {Kind::FileTooLarge, e4::write, Shown::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(kindName(c.kind));
        Reports r;
        const Status status =
            Status::of(c.kind, loc::kIndexSeek, "d4seek", {"card.cdx", "index file corrupt"});
        EXPECT_EQ(reportStatus(r.ctx.code, status), c.answer);
        if (c.shown == Shown::Nothing) {
            EXPECT_TRUE(r.codes.empty());
            EXPECT_EQ(r.ctx.code.errorCode(), 0);
            continue;
        }
        EXPECT_EQ(kitErrorCode(c.kind), c.answer);
        ASSERT_EQ(r.codes.size(), 1u);
        EXPECT_EQ(r.kinds[0], KitReport::Kind::Error);
        EXPECT_EQ(r.codes[0], c.answer);
        EXPECT_EQ(r.locations[0], loc::kIndexSeek);
        EXPECT_EQ(r.operations[0], "d4seek");
        EXPECT_EQ(r.details[0], (std::vector<std::string>{"card.cdx", "index file corrupt"}));
        EXPECT_EQ(r.ctx.code.errorCode(), c.answer);  // the error state
    }
}

TEST(StatusReport, ARefusalIsHandedOnOncePerTagAndCountedEachTime) {
    Reports r;
    const Status refused =
        Status::of(Kind::Refused, 0, "d4write", {"card.cdx", "NAME", "GENERAL", ""});
    EXPECT_EQ(reportStatus(r.ctx.code, refused), r4refused);
    EXPECT_EQ(reportStatus(r.ctx.code, refused), r4refused);
    EXPECT_EQ(r.ctx.code.refusals(), 2u);
    EXPECT_EQ(r.ctx.code.errorCode(), 0);  // no error state
    ASSERT_EQ(r.kinds.size(), 1u);
    EXPECT_EQ(r.kinds[0], KitReport::Kind::Refusal);
    EXPECT_EQ(r.codes[0], r4refused);
    EXPECT_EQ(r.operations[0], "d4write");
    EXPECT_EQ(r.details[0], (std::vector<std::string>{"card.cdx", "NAME", "GENERAL", ""}));
}

// What the kit has reported already (its open of a table the undo log names) is answered, not
// reported twice.
TEST(StatusReport, WhatAStepReportedAlreadyIsAnsweredOnly) {
    Reports r;
    const Status reported = Status::reported(e4::write);
    EXPECT_EQ(reported, Kind::Reported);
    EXPECT_EQ(reported.reportedCode(), e4::write);
    EXPECT_EQ(reported.location(), 0);
    EXPECT_EQ(reportStatus(r.ctx.code, reported), e4::write);
    EXPECT_EQ(reportStatus(r.ctx.code, Status::reported(r4refused)), r4refused);
    EXPECT_TRUE(r.codes.empty());
    EXPECT_EQ(r.ctx.code.refusals(), 0u);
}

// An index file that cannot be opened: e4::open whatever the reason, or, with openErrorReport
// off, the context's failed open that a status display names.
TEST(StatusReport, AnIndexFileThatCannotBeOpenedIsQuietWhenOpenErrorsAreNot) {
    for (const Kind kind : {Kind::OpenFailed, Kind::AccessDenied}) {
        SCOPED_TRACE(kindName(kind));
        const Status status = Status::of(kind, loc::kIndexOpenFile, "d4open", {"/d/card.cdx", ""});
        Reports quiet;
        quiet.ctx.code.openErrorReport = false;
        EXPECT_EQ(reportIndexOpen(quiet.ctx.code, status), r4failedOpen);
        EXPECT_EQ(quiet.ctx.code.errorCode(), r4failedOpen);
        EXPECT_EQ(quiet.ctx.code.lastFailedOpen().file, "/d/card.cdx");
        EXPECT_EQ(quiet.ctx.code.lastFailedOpen().error,
                  kind == Kind::AccessDenied ? e4::access : e4::open);
        EXPECT_TRUE(quiet.codes.empty());

        Reports shown;
        EXPECT_EQ(reportIndexOpen(shown.ctx.code, status), e4::open);
        ASSERT_EQ(shown.codes.size(), 1u);
        EXPECT_EQ(shown.locations[0], loc::kIndexOpenFile);
        EXPECT_EQ(shown.details[0], (std::vector<std::string>{"/d/card.cdx", ""}));
    }
    Reports other;
    other.ctx.code.openErrorReport = false;
    EXPECT_EQ(reportIndexOpen(other.ctx.code, Status::of(Kind::BadIndex, loc::kIndexOpenFormat,
                                                         "d4open", {"/d/card.cdx", "x"})),
              e4::index);
    EXPECT_EQ(other.codes.size(), 1u);
}

// The index layer answers and leaves the report to the kit: nothing reaches the box, and the
// context stays out of the error state, until the kit reports what it answered.
TEST(StatusReport, TheIndexLayerReportsNothingItself) {
    TempDir dir;
    Reports r;
    ASSERT_EQ(createTable(r.ctx.code, dir / "card",
                          {FieldInfo{"CARD_NO", 'N', 0, 10}, FieldInfo{"NAME", 'C', 0, 12}},
                          {{"name", "NAME"}}),
              0);
    Data4* t = d4open(r.ctx.code, dir / "card");
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->index(), nullptr);
    SeekHit hit = SeekHit::End;
    TagPosition position;
    const Status status = t->index()->seekNumber(0, 1.0, &hit, &position);
    EXPECT_EQ(status, Kind::SeekFailed);
    EXPECT_EQ(status.location(), loc::kIndexSeekNotNumeric);
    EXPECT_EQ(status.operation(), "d4seekDouble");
    ASSERT_EQ(status.details().size(), 2u);
    EXPECT_EQ(status.details()[0], (dir.path() / "card.cdx").string());
    EXPECT_EQ(status.details()[1], "tag NAME is not numeric");
    EXPECT_TRUE(r.codes.empty());
    EXPECT_EQ(r.ctx.code.errorCode(), 0);

    EXPECT_EQ(reportStatus(r.ctx.code, status), e4::seek);
    ASSERT_EQ(r.codes.size(), 1u);
    EXPECT_EQ(r.locations[0], loc::kIndexSeekNotNumeric);
    EXPECT_EQ(d4close(t), 0);
}

}  // namespace

// Notices, what a step met and went on after: reported in the order they were met around the
// status that carries them, which alone gives the kit's answer. A status without any holds
// nothing more.
TEST(StatusReport, NoticesAreReportedInTheOrderMetAndNeverChangeTheAnswer) {
    const auto notice = [](int location) {
        return Status::of(Kind::BadData, location, "unit recovery", {"log", "why"});
    };
    Status plain = Status::of(Kind::Locked);
    plain.noteBefore(Status::ok());
    plain.noteAfter(Status::ok());
    EXPECT_FALSE(plain.hasNotices());

    // Met in order: 1 (going on), 2 (going on), the failure 3, then 4 (the repair after it).
    Status first = Status::ok();
    first.noteBefore(notice(loc::kUnitLogOfAnotherAnchor));
    EXPECT_TRUE(first.isOk());
    Status second = Status::after(std::move(first), Status::ok());
    second.noteAfter(notice(loc::kUnitLogStopsTheCaller));
    Status failed = Status::of(Kind::WriteFailed, loc::kWriteBack, "d4write", {"card.dbf"});
    failed.noteAfter(Status::of(Kind::BadIndex, loc::kIndexOpenFormat, "repair", {"card.cdx"}));
    const Status answered = Status::after(std::move(second), std::move(failed));
    EXPECT_EQ(answered, Kind::WriteFailed);
    EXPECT_EQ(answered.location(), loc::kWriteBack);

    struct Case {
        const char* name;
        Status status;
        int answer;
        std::vector<int> locations;
    };
    Case cases[] = {
        {"a failure between notices",
         answered,
         e4::write,
         {loc::kUnitLogOfAnotherAnchor, loc::kUnitLogStopsTheCaller, loc::kWriteBack,
          loc::kIndexOpenFormat}},
        {"ok after a notice",
         Status::after(notice(loc::kUnitLogOfAnotherAnchor), Status::ok()),
         0,
         {loc::kUnitLogOfAnotherAnchor}},
        {"locked after a notice",
         Status::after(notice(loc::kUnitLogOfAnotherAnchor), Status::of(Kind::Locked)),
         r4locked,
         {loc::kUnitLogOfAnotherAnchor}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reports r;
        const Status copy = c.status;  // a copy keeps the notices
        EXPECT_EQ(reportStatus(r.ctx.code, copy), c.answer);
        EXPECT_EQ(r.locations, c.locations);
        EXPECT_LT(r.ctx.code.errorCode(), 0);  // every notice here is an error: reported as one
    }
}

namespace {
// Rules for one anchor: a tag and evidence of fixed bytes; a log of another anchor is kept
// aside and the caller goes on, any other unreadable one stops it.
struct GoOnRules final : UndoRules {
    Status open(Data4&, UndoOpening&, std::vector<char>* tag,
                std::vector<char>* evidence) override {
        tag->insert(tag->end(), 5, 't');
        evidence->insert(evidence->end(), 12, 'e');
        return Status::ok();
    }
    Status settle(UndoSettling&) override { return Status::ok(); }
    Status unreadable(UndoSettling& settling, LogFault fault, const std::string&) override {
        return settling.keepLogAside("another anchor's log", "", fault == LogFault::OtherAnchor);
    }
    std::string headerWords(Data4&, std::uint32_t, int) override { return {}; }
    std::string tagWords(Data4&, int, std::span<const char>) override { return {}; }
    std::string evidenceWords(std::span<const char>, bool) override { return {}; }
    std::string commitWords() override { return {}; }
    std::string noteWords() override { return {}; }
};
}  // namespace

// Recovery answers and leaves the report to the kit: the log of another anchor (same record
// length, other fields) is kept aside and emptied, and what that is worth telling the operator
// travels as a notice on an ok status; nothing reaches the box, and the context stays out of
// the error state, until the kit reports it.
TEST(StatusReport, RecoveryReportsNothingItselfAndGoesOnWithANotice) {
    TempDir dir;
    Reports r;
    GoOnRules rules;
    code4undoRules(r.ctx.code, &rules);
    ASSERT_EQ(createTable(r.ctx.code, dir / "a", {FieldInfo{"NAME", 'C', 0, 10}}, {}), 0);
    ASSERT_EQ(createTable(r.ctx.code, dir / "b", {FieldInfo{"CODE", 'C', 0, 10}}, {}), 0);
    {
        Data4* a = d4open(r.ctx.code, dir / "a");
        ASSERT_NE(a, nullptr);
        UndoUnit unit(a);
        ASSERT_EQ(unit.status(), 0);
        unit.abandon();  // left in the log, for a recovery to settle
        EXPECT_EQ(d4close(a), 0);
    }
    std::filesystem::copy_file(dir.path() / "a.cqu", dir.path() / "b.cqu");
    Data4* b = d4open(r.ctx.code, dir / "b");
    ASSERT_NE(b, nullptr);

    const Status settled = recoverWriteUnit(b);
    EXPECT_TRUE(settled.isOk());
    ASSERT_EQ(settled.noticesBefore().size(), 1u);
    EXPECT_TRUE(settled.noticesAfter().empty());
    const Status& notice = settled.noticesBefore()[0];
    EXPECT_EQ(notice, Kind::BadData);
    EXPECT_EQ(notice.location(), loc::kUnitLogOfAnotherAnchor);
    ASSERT_EQ(notice.details().size(), 2u);
    EXPECT_EQ(notice.details()[0], (dir.path() / "b.cqu").string());
    EXPECT_EQ(notice.details()[1], "another anchor's log; kept as b.cqu.damaged");
    EXPECT_TRUE(r.codes.empty());
    EXPECT_EQ(r.ctx.code.errorCode(), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "b.cqu.damaged"));
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "b.cqu"), 0u);  // emptied: the caller goes on

    EXPECT_EQ(reportStatus(r.ctx.code, settled), 0);
    ASSERT_EQ(r.codes.size(), 1u);
    EXPECT_EQ(r.codes[0], e4::data);
    EXPECT_EQ(r.locations[0], loc::kUnitLogOfAnotherAnchor);
    EXPECT_EQ(r.ctx.code.errorCode(), e4::data);
    r.ctx.code.clearErrorState();
    EXPECT_EQ(d4close(b), 0);
}
