// What File is on both systems: a descriptor that moves and closes with its object (each
// system closes it its own way), and its identity read from its status. The calls that reach the
// system are in file_posix.cpp and file_win.cpp.
#include "platform/os/file.h"

#include <utility>

#include "platform/os/file_internal.h"

namespace platform {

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

void File::close() {
    if (fd_ >= 0) {
        ++ioCounters().closes;
        detail::closeDescriptor(fd_);
        fd_ = -1;
    }
}

std::optional<FileIdentity> File::identity() {
    const std::optional<Status> now = status();
    if (!now) return std::nullopt;
    return now->identity;
}

}  // namespace platform
