#include "store/kit/status_report.h"

#include <array>
#include <cassert>

namespace store {

int kitErrorCode(Status::Kind kind) {
    using K = Status::Kind;
    switch (kind) {
        case K::LockFailed:
            return e4::lock;
        case K::OpenFailed:
            return e4::open;
        case K::PermissionDenied:
            return e4::permission;
        case K::AccessDenied:
            return e4::access;
        case K::TooManyFiles:
            return e4::numFiles;
        case K::FileMissing:
            return e4::fileFind;
        case K::SecondInstance:
            return e4::instance;
        case K::ReadFailed:
            return e4::read;
        case K::UnlockFailed:
            return e4::unlock;
        case K::WriteFailed:
            return e4::write;
        case K::FileTooLarge:
            return e4::write;
        case K::BadData:
            return e4::data;
        case K::BadFieldName:
            return e4::fieldName;
        case K::SeekFailed:
            return e4::seek;
        case K::BadIndex:
            return e4::index;
        case K::Corrupt:
            return e4::index;
        case K::CollationNotSupported:
            return e4::index;
        case K::UnsupportedTag:
            return e4::index;
        case K::KeyTypeUnknown:
            return e4::index;
        case K::InvalidArgument:
            return e4::index;
        case K::BadTagName:
            return e4::tagName;
        case K::BadPosition:
            return e4::info;
        case K::OutOfMemory:
            return e4::memory;
        case K::BadParameter:
            return e4::parameter;
        case K::NullParameter:
            return e4::parameterNull;
        case K::BadVersion:
            return e4::version;
        case K::Ok:
        case K::Locked:
        case K::Refused:
        case K::EndOfTag:
        case K::NotFound:
        case K::Reported:
            break;
    }
    assert(false && "an error kind");
    return e4::info;
}

int reportStatus(TableContext& code, const Status& status) {
    using K = Status::Kind;
    switch (status.kind()) {
        case K::Ok:
            return 0;
        case K::Locked:
            return r4locked;
        case K::EndOfTag:
            return r4eof;
        case K::NotFound:
            return r4after;
        case K::Reported:
            return status.reportedCode();
        case K::Refused: {
            const auto details = status.details();
            const auto detail = [&](std::size_t i) {
                return i < details.size() ? std::string_view(details[i]) : std::string_view();
            };
            return code.reportRefusal(detail(0), detail(1), detail(2), status.operation(),
                                      detail(3));
        }
        default:
            break;
    }
    // An error: its lines as the box takes them. The layers give a handful at most.
    constexpr std::size_t kMostLines = 8;
    const auto details = status.details();
    assert(details.size() <= kMostLines && "a handful of detail lines");
    std::array<std::string_view, kMostLines> lines;
    const std::size_t count = details.size() < kMostLines ? details.size() : kMostLines;
    for (std::size_t i = 0; i < count; ++i) lines[i] = details[i];
    return code.reportError(kitErrorCode(status.kind()), status.location(), status.operation(),
                            std::span<const std::string_view>(lines.data(), count));
}

int reportIndexOpen(TableContext& code, const Status& status) {
    using K = Status::Kind;
    if (status != K::OpenFailed && status != K::AccessDenied) return reportStatus(code, status);
    const std::string_view file =
        status.details().empty() ? std::string_view() : std::string_view(status.details()[0]);
    if (!code.openErrorReport) {
        code.setStatus(r4failedOpen);
        code.noteFailedOpen(status == K::AccessDenied ? e4::access : e4::open, std::string(file));
        return r4failedOpen;
    }
    return reportStatus(code, status.as(K::OpenFailed, status.location(), status.operation()));
}

}  // namespace store
