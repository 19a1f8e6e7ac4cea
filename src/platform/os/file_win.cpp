// Files of the shared tables on Windows: handles opened with CreateFileW that share reading,
// writing and deleting with every other program, reads and writes at an offset through
// OVERLAPPED positions, and byte-range locks with LockFileEx.
//
// A File keeps its handle as a C runtime descriptor (_open_osfhandle), so the class is the
// same on both systems. Windows locks belong to the handle that took them, as the Linux
// open-file-description locks belong to their File: two Files on one path conflict even in one
// process. Windows locks are mandatory (a locked range cannot be read or written through
// another handle); the protocol's lock offsets lie beyond the data, so no record read or write
// ever meets one. Error codes are kept as errno values (win_errors.h).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "platform/os/file.h"
#include "platform/os/file_internal.h"
#include "platform/os/win_errors.h"

namespace platform {

using detail::consult;
using detail::lastErrnoFromWindows;
using detail::refused;

namespace {

HANDLE handleOf(int fd) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// Wraps an open handle into a descriptor; closes the handle when that fails.
int descriptorFor(HANDLE handle, int* errorNumber) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        if (errorNumber) *errorNumber = EMFILE;
    }
    return fd;
}

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// One transfer is kept below 1 GiB; a longer one is made of several.
constexpr std::size_t kLargestTransfer = 1u << 30;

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
    if (const FaultDecision fault = consult(FileOperation::Open); refused(fault)) {
        if (errorNumber) *errorNumber = fault.error;
        return File();
    }
    const DWORD access = GENERIC_READ | (mode == OpenMode::ReadWrite ? GENERIC_WRITE : 0);
    ++ioCounters().opens;
    const HANDLE handle = ::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (errorNumber) *errorNumber = lastErrnoFromWindows();
        return File();
    }
    const int fd = descriptorFor(handle, errorNumber);
    if (fd < 0) return File();
    if (errorNumber) *errorNumber = 0;
    return File(fd, mode);
}

File File::create(const std::filesystem::path& path, int* errorNumber, CreateMode mode) {
    if (const FaultDecision fault = consult(FileOperation::Create); refused(fault)) {
        if (errorNumber) *errorNumber = fault.error;
        return File();
    }
    DWORD disposition = CREATE_NEW;
    if (mode == CreateMode::Truncate) disposition = CREATE_ALWAYS;
    if (mode == CreateMode::Keep) disposition = OPEN_ALWAYS;
    ++ioCounters().opens;
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                        nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (errorNumber) *errorNumber = lastErrnoFromWindows();
        return File();
    }
    const int fd = descriptorFor(handle, errorNumber);
    if (fd < 0) return File();
    if (errorNumber) *errorNumber = 0;
    return File(fd, OpenMode::ReadWrite);
}

void File::close() {
    if (fd_ >= 0) {
        ++ioCounters().closes;
        ::_close(fd_);  // closes the handle, which drops this handle's locks
        fd_ = -1;
    }
}

std::int64_t File::readAt(std::uint64_t offset, std::span<char> out) {
    const FaultDecision fault = consult(FileOperation::Read, out.size());
    if (refused(fault)) {
        lastError_ = fault.error;
        return -1;
    }
    if (fault.kind == FaultDecision::Kind::Partial) {
        out = out.first(std::min(fault.bytes, out.size()));
    }
    std::size_t done = 0;
    while (done < out.size()) {
        const DWORD wanted = static_cast<DWORD>(std::min(out.size() - done, kLargestTransfer));
        OVERLAPPED position = at(offset + done);
        DWORD n = 0;
        ++ioCounters().reads;
        if (!::ReadFile(handleOf(fd_), out.data() + done, wanted, &n, &position)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            lastError_ = lastErrnoFromWindows();
            return -1;
        }
        done += n;
        if (n < wanted) break;  // the end of the file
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
    std::size_t limit = data.size();
    if (fault.kind == FaultDecision::Kind::Partial) limit = std::min(fault.bytes, data.size());
    std::size_t done = 0;
    while (done < limit) {
        const DWORD wanted = static_cast<DWORD>(std::min(limit - done, kLargestTransfer));
        OVERLAPPED position = at(offset + done);
        DWORD n = 0;
        ++ioCounters().writes;
        if (!::WriteFile(handleOf(fd_), data.data() + done, wanted, &n, &position)) {
            lastError_ = lastErrnoFromWindows();
            return false;
        }
        if (n == 0) {
            lastError_ = ENOSPC;
            return false;
        }
        done += n;
    }
    if (fault.kind == FaultDecision::Kind::Partial) {
        // The first bytes reached the file, then the write fails: a disk that fills up midway.
        lastError_ = fault.error;
        return false;
    }
    return true;
}

std::int64_t File::size() {
    if (const FaultDecision fault = consult(FileOperation::Stat); refused(fault)) {
        lastError_ = fault.error;
        return -1;
    }
    LARGE_INTEGER length{};
    ++ioCounters().stats;
    if (!::GetFileSizeEx(handleOf(fd_), &length)) {
        lastError_ = lastErrnoFromWindows();
        return -1;
    }
    return length.QuadPart;
}

bool File::truncate(std::uint64_t length) {
    if (const FaultDecision fault = consult(FileOperation::Truncate); refused(fault)) {
        lastError_ = fault.error;
        return false;
    }
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    ++ioCounters().truncates;
    if (!::SetFileInformationByHandle(handleOf(fd_), FileEndOfFileInfo, &end, sizeof end)) {
        lastError_ = lastErrnoFromWindows();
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
    if (detail::syncsSkipped()) return true;
    if (!::FlushFileBuffers(handleOf(fd_))) {
        lastError_ = lastErrnoFromWindows();
        return false;
    }
    return true;
}

std::optional<File::Status> File::status() {
    if (const FaultDecision fault = consult(FileOperation::Stat); refused(fault)) {
        lastError_ = fault.error;
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    ++ioCounters().stats;
    if (!::GetFileInformationByHandle(handleOf(fd_), &info)) {
        lastError_ = lastErrnoFromWindows();
        return std::nullopt;
    }
    Status out;
    out.size =
        static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
    out.identity = {info.dwVolumeSerialNumber,
                    (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
    out.readOnlyAttribute = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    out.links = info.nNumberOfLinks;
    return out;
}

std::optional<FileIdentity> File::identity() {
    const std::optional<Status> now = status();
    if (!now) return std::nullopt;
    return now->identity;
}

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
    OVERLAPPED position = at(offset);
    ++ioCounters().locks;
    if (::LockFileEx(handleOf(fd_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                     static_cast<DWORD>(length & 0xFFFFFFFFu), static_cast<DWORD>(length >> 32),
                     &position))
        return LockOutcome::Granted;
    const DWORD error = ::GetLastError();
    lastError_ = detail::errnoFromWindows(error);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
        return LockOutcome::HeldElsewhere;
    }
    return LockOutcome::Failed;
}

bool File::unlock(std::uint64_t offset, std::uint64_t length) {
    if (const FaultDecision fault = consult(FileOperation::Unlock); refused(fault)) {
        lastError_ = fault.error;
        return false;
    }
    OVERLAPPED position = at(offset);
    ++ioCounters().unlocks;
    if (::UnlockFileEx(handleOf(fd_), 0, static_cast<DWORD>(length & 0xFFFFFFFFu),
                       static_cast<DWORD>(length >> 32), &position))
        return true;
    lastError_ = lastErrnoFromWindows();
    return false;
}

// Windows cannot be asked who holds a range. The probe tries to take the range and gives it
// back at once: refused means someone holds it (this File included, since Windows locks of
// one handle do not overlap either); owner and exact range stay unknown.
std::optional<LockProbe> File::probeLock(std::uint64_t offset, std::uint64_t length) {
    OVERLAPPED position = at(offset);
    const DWORD low = static_cast<DWORD>(length & 0xFFFFFFFFu);
    const DWORD high = static_cast<DWORD>(length >> 32);
    if (::LockFileEx(handleOf(fd_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, low,
                     high, &position)) {
        OVERLAPPED again = at(offset);
        ::UnlockFileEx(handleOf(fd_), 0, low, high, &again);
        return std::nullopt;
    }
    if (::GetLastError() != ERROR_LOCK_VIOLATION) {
        lastError_ = lastErrnoFromWindows();
        return std::nullopt;
    }
    return LockProbe{true, offset, length, -1};
}

bool hasReadOnlyAttribute(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

PathState pathState(const std::filesystem::path& path, int* errorNumber) {
    if (errorNumber) *errorNumber = 0;
    if (const FaultDecision fault = consult(FileOperation::Stat); refused(fault)) {
        if (errorNumber) *errorNumber = fault.error;
        return PathState::Unknown;
    }
    ++ioCounters().stats;
    if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return PathState::Present;
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return PathState::Absent;
    if (errorNumber) *errorNumber = detail::errnoFromWindows(error);
    return PathState::Unknown;
}

bool createEmptyFile(const std::filesystem::path& path, int* errorNumber) {
    if (const FaultDecision fault = consult(FileOperation::Create); refused(fault)) {
        if (errorNumber) *errorNumber = fault.error;
        return false;
    }
    ++ioCounters().opens;
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (errorNumber) *errorNumber = lastErrnoFromWindows();
        return false;
    }
    ::CloseHandle(handle);
    if (errorNumber) *errorNumber = 0;
    return true;
}

bool removeFile(const std::filesystem::path& path, int* errorNumber) {
    if (const FaultDecision fault = consult(FileOperation::Remove); refused(fault)) {
        if (errorNumber) *errorNumber = fault.error;
        return false;
    }
    ++ioCounters().removes;
    if (::DeleteFileW(path.c_str())) {
        if (errorNumber) *errorNumber = 0;
        return true;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        if (errorNumber) *errorNumber = 0;
        return true;
    }
    if (errorNumber) *errorNumber = detail::errnoFromWindows(error);
    return false;
}

bool syncFolder(const std::filesystem::path&, int* errorNumber) {
    // A folder's entries go to the disk with the metadata of its files here.
    if (errorNumber) *errorNumber = 0;
    return true;
}

}  // namespace platform
