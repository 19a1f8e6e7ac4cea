#include "platform/os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/os/file_internal.h"

namespace platform {

using detail::consult;
using detail::observe;
using detail::refused;

namespace {
void tell(FileChange::Kind kind, int fd, const std::filesystem::path* path = nullptr,
          std::uint64_t offset = 0, std::span<const char> data = {}) {
    FileChange change;
    change.kind = kind;
    change.handle = fd;
    change.path = path;
    change.offset = offset;
    change.data = data;
    observe(change);
}
}  // namespace

File::~File() {
    close();
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), mode_(other.mode_), lastError_(other.lastError_) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        mode_ = other.mode_;
        lastError_ = other.lastError_;
    }
    return *this;
}

File File::open(const std::filesystem::path& path, OpenMode mode, int* errorNumber) {
    const int flags = (mode == OpenMode::ReadWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    if (const FaultDecision fault = consult(FileOperation::Open); refused(fault)) {
        if (errorNumber) *errorNumber = fault.error;
        return File();
    }
    ++ioCounters().opens;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        if (errorNumber) *errorNumber = errno;
        return File();
    }
    if (errorNumber) *errorNumber = 0;
    if (mode == OpenMode::ReadWrite) tell(FileChange::Kind::Open, fd, &path);
    return File(fd, mode);
}

File File::create(const std::filesystem::path& path, int* errorNumber, CreateMode mode) {
    if (const FaultDecision fault = consult(FileOperation::Create); refused(fault)) {
        if (errorNumber) *errorNumber = fault.error;
        return File();
    }
    int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    if (mode == CreateMode::New) flags |= O_EXCL;
    if (mode == CreateMode::Truncate) flags |= O_TRUNC;
    ++ioCounters().opens;
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        if (errorNumber) *errorNumber = errno;
        return File();
    }
    if (errorNumber) *errorNumber = 0;
    tell(
        mode == CreateMode::Truncate ? FileChange::Kind::CreateTruncated : FileChange::Kind::Create,
        fd, &path);
    return File(fd, OpenMode::ReadWrite);
}

void File::close() {
    if (fd_ >= 0) {
        ++ioCounters().closes;
        ::close(fd_);
        fd_ = -1;
    }
}

std::int64_t File::readAt(std::uint64_t offset, std::span<char> out) {
    const FaultDecision fault = consult(FileOperation::Read, out.size());
    if (refused(fault)) {
        lastError_ = fault.error;
        return -1;
    }
    // A partial read is a short one: the caller sees fewer bytes, as at the end of the file.
    if (fault.kind == FaultDecision::Kind::Partial) {
        out = out.first(std::min(fault.bytes, out.size()));
    }
    std::size_t done = 0;
    while (done < out.size()) {
        ++ioCounters().reads;
        const ssize_t n =
            ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            lastError_ = errno;
            return -1;
        }
        done += static_cast<std::size_t>(n);
        // A short read of a regular file is its end; asking again would cost a call for nothing.
        if (n == 0 || done < out.size()) break;
    }
    return static_cast<std::int64_t>(done);
}

bool File::writeAt(std::uint64_t offset, std::span<const char> data) {
    if (mode_ != OpenMode::ReadWrite) {
        lastError_ = EBADF;
        return false;
    }
    const FaultDecision fault = consult(FileOperation::Write, data.size());
    if (refused(fault)) {
        lastError_ = fault.error;
        return false;
    }
    if (fault.kind == FaultDecision::Kind::Partial) {
        // The first bytes reach the file, then the write fails: a disk that fills up midway.
        const std::size_t part = std::min(fault.bytes, data.size());
        if (part > 0) {
            tell(FileChange::Kind::Write, fd_, nullptr, offset, data.first(part));
            ++ioCounters().writes;
            if (::pwrite(fd_, data.data(), part, static_cast<off_t>(offset)) < 0) {
                lastError_ = errno;
                return false;
            }
        }
        lastError_ = fault.error;
        return false;
    }
    tell(FileChange::Kind::Write, fd_, nullptr, offset, data);
    std::size_t done = 0;
    while (done < data.size()) {
        ++ioCounters().writes;
        const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            lastError_ = errno;
            return false;
        }
        if (n == 0) {
            lastError_ = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t File::size() {
    if (const FaultDecision fault = consult(FileOperation::Stat); refused(fault)) {
        lastError_ = fault.error;
        return -1;
    }
    struct stat st {};
    ++ioCounters().stats;
    if (::fstat(fd_, &st) != 0) {
        lastError_ = errno;
        return -1;
    }
    return st.st_size;
}

bool File::truncate(std::uint64_t length) {
    if (const FaultDecision fault = consult(FileOperation::Truncate); refused(fault)) {
        lastError_ = fault.error;
        return false;
    }
    tell(FileChange::Kind::Truncate, fd_, nullptr, length);
    ++ioCounters().truncates;
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
        lastError_ = errno;
        return false;
    }
    return true;
}

bool File::sync() {
    if (const FaultDecision fault = consult(FileOperation::Sync); refused(fault)) {
        lastError_ = fault.error;
        return false;
    }
    ++ioCounters().syncs;
    tell(FileChange::Kind::Sync, fd_);
    if (detail::syncsSkipped()) return true;
    if (::fdatasync(fd_) != 0) {
        lastError_ = errno;
        return false;
    }
    return true;
}

std::optional<FileIdentity> File::identity() {
    if (const FaultDecision fault = consult(FileOperation::Stat); refused(fault)) {
        lastError_ = fault.error;
        return std::nullopt;
    }
    struct stat st {};
    ++ioCounters().stats;
    if (::fstat(fd_, &st) != 0) {
        lastError_ = errno;
        return std::nullopt;
    }
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<File::Status> File::status() {
    if (const FaultDecision fault = consult(FileOperation::Stat); refused(fault)) {
        lastError_ = fault.error;
        return std::nullopt;
    }
    struct stat st {};
    ++ioCounters().stats;
    if (::fstat(fd_, &st) != 0) {
        lastError_ = errno;
        return std::nullopt;
    }
    Status out;
    out.size = st.st_size;
    out.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    out.readOnlyAttribute = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    out.links = static_cast<std::uint64_t>(st.st_nlink);
    return out;
}

namespace {
struct flock rangeLock(short type, std::uint64_t offset, std::uint64_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;  // must be 0 for open-file-description locks
    return fl;
}
}  // namespace

LockOutcome File::lock(std::uint64_t offset, std::uint64_t length) {
    const FaultDecision fault = consult(FileOperation::Lock);
    if (fault.kind == FaultDecision::Kind::HeldElsewhere) {
        lastError_ = EAGAIN;
        return LockOutcome::HeldElsewhere;
    }
    if (fault.kind == FaultDecision::Kind::Fail) {
        lastError_ = fault.error;
        return LockOutcome::Failed;
    }
    struct flock fl = rangeLock(F_WRLCK, offset, length);
    ++ioCounters().locks;
    if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return LockOutcome::Granted;
    lastError_ = errno;
    // A read-only descriptor cannot hold a write lock; the caller never asks for one there.
    if (errno == EAGAIN || errno == EACCES) return LockOutcome::HeldElsewhere;
    return LockOutcome::Failed;
}

bool File::unlock(std::uint64_t offset, std::uint64_t length) {
    if (const FaultDecision fault = consult(FileOperation::Unlock); refused(fault)) {
        lastError_ = fault.error;
        return false;
    }
    struct flock fl = rangeLock(F_UNLCK, offset, length);
    ++ioCounters().unlocks;
    if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return true;
    lastError_ = errno;
    return false;
}

std::optional<LockProbe> File::probeLock(std::uint64_t offset, std::uint64_t length) {
    struct flock fl = rangeLock(F_WRLCK, offset, length);
    if (::fcntl(fd_, F_OFD_GETLK, &fl) != 0) {
        lastError_ = errno;
        return std::nullopt;
    }
    if (fl.l_type == F_UNLCK) return std::nullopt;
    return LockProbe{fl.l_type == F_WRLCK, static_cast<std::uint64_t>(fl.l_start),
                     static_cast<std::uint64_t>(fl.l_len), fl.l_pid};
}

bool hasReadOnlyAttribute(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

PathState pathState(const std::filesystem::path& path, int* errorNumber) {
    if (errorNumber) *errorNumber = 0;
    if (const FaultDecision fault = consult(FileOperation::Stat); refused(fault)) {
        if (errorNumber) *errorNumber = fault.error;
        return PathState::Unknown;
    }
    ++ioCounters().stats;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return PathState::Present;
    if (errno == ENOENT) return PathState::Absent;
    if (errorNumber) *errorNumber = errno;
    return PathState::Unknown;
}

bool createEmptyFile(const std::filesystem::path& path, int* errorNumber) {
    if (const FaultDecision fault = consult(FileOperation::Create); refused(fault)) {
        if (errorNumber) *errorNumber = fault.error;
        return false;
    }
    // One call, and no descriptor to close afterwards.
    ++ioCounters().opens;
    if (::mknod(path.c_str(), S_IFREG | 0666, 0) == 0) {
        tell(FileChange::Kind::Create, -1, &path);
        if (errorNumber) *errorNumber = 0;
        return true;
    }
    if (errorNumber) *errorNumber = errno;
    return false;
}

bool removeFile(const std::filesystem::path& path, int* errorNumber) {
    if (const FaultDecision fault = consult(FileOperation::Remove); refused(fault)) {
        if (errorNumber) *errorNumber = fault.error;
        return false;
    }
    ++ioCounters().removes;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        tell(FileChange::Kind::Remove, -1, &path);
        if (errorNumber) *errorNumber = 0;
        return true;
    }
    if (errorNumber) *errorNumber = errno;
    return false;
}

bool syncFolder(const std::filesystem::path& folder, int* errorNumber) {
    if (const FaultDecision fault = consult(FileOperation::Sync); refused(fault)) {
        if (errorNumber) *errorNumber = fault.error;
        return false;
    }
    ++ioCounters().syncs;
    tell(FileChange::Kind::SyncFolder, -1, &folder);
    if (detail::syncsSkipped()) return true;
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool done = fd >= 0 && ::fsync(fd) == 0;
    // Some file systems cannot sync a folder at all; their entries are then as safe as they get.
    if (!done && (errno == EINVAL || errno == ENOTSUP)) done = true;
    if (errorNumber) *errorNumber = done ? 0 : errno;
    if (fd >= 0) ::close(fd);
    return done;
}

}  // namespace platform
