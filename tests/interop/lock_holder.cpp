// A program that holds one byte-range lock on a file, as another program of the installation
// would, for the lock tests across processes and systems: it takes the lock through the
// platform layer (an open-file-description lock on Linux, LockFileEx on Windows), prints "held"
// (or "refused" and exits 1), and keeps it until its standard input ends.
//   lock_holder FILE OFFSET LENGTH      (OFFSET and LENGTH in decimal or 0x hexadecimal)
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/os/file.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: lock_holder FILE OFFSET LENGTH\n");
        return 2;
    }
    const std::uint64_t offset = std::strtoull(argv[2], nullptr, 0);
    const std::uint64_t length = std::strtoull(argv[3], nullptr, 0);
    platform::Error error;
    platform::File file = platform::File::open(argv[1], platform::OpenMode::ReadWrite, &error);
    if (!file.isOpen()) {
        std::fprintf(stderr, "lock_holder: cannot open %s (%s)\n", argv[1],
                     error.message().c_str());
        return 1;
    }
    if (file.lock(offset, length) != platform::LockOutcome::Granted) {
        std::printf("refused\n");
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    file.unlock(offset, length);
    return 0;
}
