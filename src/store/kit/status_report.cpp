#include "store/kit/status_report.h"

#include <array>
#include <cassert>
#include <utility>

#include "store/kit/data4.h"

namespace store {

namespace {

using K = Status::Kind;

// The kit's answer to each kind but Refused and Reported (status_report.h).
constexpr std::pair<K, int> kAnswers[] = {
    {K::Ok, 0},
    {K::Locked, r4locked},
    {K::EndOfTag, r4eof},
    {K::NotFound, r4after},
    {K::LockFailed, e4::lock},
    {K::OpenFailed, e4::open},
    {K::PermissionDenied, e4::permission},
    {K::AccessDenied, e4::access},
    {K::TooManyFiles, e4::numFiles},
    {K::FileMissing, e4::fileFind},
    {K::SecondInstance, e4::instance},
    {K::ReadFailed, e4::read},
    {K::UnlockFailed, e4::unlock},
    {K::WriteFailed, e4::write},
    {K::FileTooLarge, e4::write},
    {K::BadData, e4::data},
    {K::BadFieldName, e4::fieldName},
    {K::SeekFailed, e4::seek},
    {K::BadIndex, e4::index},
    {K::Corrupt, e4::index},
    {K::CollationNotSupported, e4::index},
    {K::UnsupportedTag, e4::index},
    {K::KeyTypeUnknown, e4::index},
    {K::InvalidArgument, e4::index},
    {K::BadTagName, e4::tagName},
    {K::BadPosition, e4::info},
    {K::OutOfMemory, e4::memory},
    {K::BadParameter, e4::parameter},
    {K::NullParameter, e4::parameterNull},
    {K::BadVersion, e4::version},
};

int answerOf(K kind) {
    for (const auto& [k, answer] : kAnswers) {
        if (k == kind) return answer;
    }
    assert(false && "a kind the table answers");
    return e4::info;
}

// The status's detail lines as the box takes them. The layers give a handful at most.
constexpr std::size_t kMostLines = 8;
std::size_t linesOf(const Status& status, std::array<std::string_view, kMostLines>& lines) {
    const auto details = status.details();
    assert(details.size() <= kMostLines && "a handful of detail lines");
    const std::size_t count = details.size() < kMostLines ? details.size() : kMostLines;
    for (std::size_t i = 0; i < count; ++i) lines[i] = details[i];
    for (std::size_t i = count; i < kMostLines; ++i) lines[i] = {};
    return count;
}

}  // namespace

int kitErrorCode(Status::Kind kind) {
    assert(Status::of(kind).isError() && kind != K::Reported && "an error kind");
    return answerOf(kind);
}

namespace {
int reportOne(Code4& code, const Status& status) {
    if (status.isOk()) return 0;
    if (status == K::Reported) return status.reportedCode();
    std::array<std::string_view, kMostLines> lines;
    const std::size_t count = linesOf(status, lines);
    if (status == K::Refused) {
        // Index file, tag, collation, code page mark (missing lines are empty).
        return code.reportRefusal(lines[0], lines[1], lines[2], status.operation(), lines[3]);
    }
    const int answer = answerOf(status.kind());
    if (!status.isError()) return answer;
    return code.reportError(answer, status.location(), status.operation(),
                            std::span<const std::string_view>(lines.data(), count));
}
}  // namespace

int reportStatus(Code4& code, const Status& status) {
    if (!status.hasNotices()) return reportOne(code, status);
    for (const Status& notice : status.noticesBefore()) {
        assert(!notice.hasNotices() && !notice.isOk() && "a notice is one report");
        (void)reportOne(code, notice);
    }
    const int answer = reportOne(code, status);
    for (const Status& notice : status.noticesAfter()) {
        assert(!notice.hasNotices() && !notice.isOk() && "a notice is one report");
        (void)reportOne(code, notice);
    }
    return answer;
}

namespace {
long countOrCode(Data4& table, Status (RecordFile::*count)(long*)) {
    long n = 0;
    const int r = reportStatus(table.code(), (table.records().*count)(&n));
    return r != 0 ? r : n;
}
}  // namespace

long recordCount(Data4& table) {
    return countOrCode(table, &RecordFile::recordCount);
}

long countOnDisk(Data4& table) {
    return countOrCode(table, &RecordFile::countOnDisk);
}

int Code4::report(const Status& status) {
    return reportStatus(*this, status);
}

int reportIndexOpen(Code4& code, const Status& status) {
    if (status != K::OpenFailed && status != K::AccessDenied) return reportStatus(code, status);
    if (!code.openErrorReport) {
        code.noteFailedOpen(status == K::AccessDenied ? e4::access : e4::open,
                            status.details().empty() ? std::string() : status.details()[0]);
        return r4failedOpen;
    }
    return reportStatus(code, status.as(K::OpenFailed, status.location(), status.operation()));
}

}  // namespace store
