#include "store/status.h"

#include <iterator>
#include <ostream>

namespace store {

Status::Status(const Status& other)
    : kind_(other.kind_),
      location_(other.location_),
      detail_(other.detail_ ? std::make_unique<Detail>(*other.detail_) : nullptr) {}

Status& Status::operator=(const Status& other) {
    if (this != &other) *this = Status(other);
    return *this;
}

Status Status::of(Kind kind, int location, std::string_view operation,
                  std::initializer_list<std::string_view> details) {
    Status s;
    s.kind_ = kind;
    s.location_ = location;
    if (!operation.empty() || details.size() != 0) {
        s.detail_ = std::make_unique<Detail>();
        s.detail_->operation.assign(operation);
        for (std::string_view line : details) s.detail_->lines.emplace_back(line);
    }
    return s;
}

Status Status::of(Kind kind, int location, std::string_view operation,
                  std::span<const std::string> details) {
    Status s = of(kind, location, operation);
    if (!details.empty()) {
        if (!s.detail_) s.detail_ = std::make_unique<Detail>();
        s.detail_->lines.assign(details.begin(), details.end());
    }
    return s;
}

std::string_view Status::operation() const {
    return detail_ ? std::string_view(detail_->operation) : std::string_view();
}

std::span<const std::string> Status::details() const {
    return detail_ ? std::span<const std::string>(detail_->lines) : std::span<const std::string>();
}

Status Status::as(Kind kind, int location, std::string_view operation) const {
    return of(kind, location, operation, details());
}

void Status::flattenInto(std::vector<Status>& out, Status status) {
    if (!status.hasNotices()) {
        if (!status.isOk()) out.push_back(std::move(status));
        return;
    }
    std::vector<Status> before = std::move(status.detail_->before);
    std::vector<Status> after = std::move(status.detail_->after);
    status.detail_->before.clear();
    status.detail_->after.clear();
    for (Status& n : before) out.push_back(std::move(n));
    if (!status.isOk()) out.push_back(std::move(status));
    for (Status& n : after) out.push_back(std::move(n));
}

Status& Status::noteBefore(Status earlier) {
    if (earlier.isOk() && !earlier.hasNotices()) return *this;
    if (!detail_) detail_ = std::make_unique<Detail>();
    // Met before the notices this status carries already.
    std::vector<Status> flat;
    flattenInto(flat, std::move(earlier));
    detail_->before.insert(detail_->before.begin(), std::make_move_iterator(flat.begin()),
                           std::make_move_iterator(flat.end()));
    return *this;
}

Status& Status::noteAfter(Status later) {
    if (later.isOk() && !later.hasNotices()) return *this;
    if (!detail_) detail_ = std::make_unique<Detail>();
    flattenInto(detail_->after, std::move(later));
    return *this;
}

std::span<const Status> Status::noticesBefore() const {
    return detail_ ? std::span<const Status>(detail_->before) : std::span<const Status>();
}

std::span<const Status> Status::noticesAfter() const {
    return detail_ ? std::span<const Status>(detail_->after) : std::span<const Status>();
}

std::string_view kindName(Status::Kind kind) {
    using K = Status::Kind;
    switch (kind) {
        case K::Ok: return "Ok";
        case K::Locked: return "Locked";
        case K::Refused: return "Refused";
        case K::EndOfTag: return "EndOfTag";
        case K::NotFound: return "NotFound";
        case K::LockFailed: return "LockFailed";
        case K::OpenFailed: return "OpenFailed";
        case K::PermissionDenied: return "PermissionDenied";
        case K::AccessDenied: return "AccessDenied";
        case K::TooManyFiles: return "TooManyFiles";
        case K::FileMissing: return "FileMissing";
        case K::SecondInstance: return "SecondInstance";
        case K::ReadFailed: return "ReadFailed";
        case K::UnlockFailed: return "UnlockFailed";
        case K::WriteFailed: return "WriteFailed";
        case K::BadData: return "BadData";
        case K::BadFieldName: return "BadFieldName";
        case K::SeekFailed: return "SeekFailed";
        case K::BadIndex: return "BadIndex";
        case K::BadTagName: return "BadTagName";
        case K::BadPosition: return "BadPosition";
        case K::OutOfMemory: return "OutOfMemory";
        case K::BadParameter: return "BadParameter";
        case K::NullParameter: return "NullParameter";
        case K::BadVersion: return "BadVersion";
        case K::Corrupt: return "Corrupt";
        case K::CollationNotSupported: return "CollationNotSupported";
        case K::UnsupportedTag: return "UnsupportedTag";
        case K::KeyTypeUnknown: return "KeyTypeUnknown";
        case K::InvalidArgument: return "InvalidArgument";
        case K::FileTooLarge: return "FileTooLarge";
        case K::Reported:
            return "Reported";
    }
    return "?";
}

void PrintTo(Status::Kind kind, std::ostream* out) {
    *out << kindName(kind);
}

void PrintTo(const Status& status, std::ostream* out) {
    *out << kindName(status.kind());
    if (status.kind() == Status::Kind::Reported) *out << " " << status.reportedCode();
    if (status.location() != 0) *out << " at " << status.location();
    if (!status.operation().empty()) *out << " in " << status.operation();
    const char* separator = ": ";
    for (const std::string& line : status.details()) {
        *out << separator << line;
        separator = " | ";
    }
}

}  // namespace store
