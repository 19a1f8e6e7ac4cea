// The file layer's refusals reach the store as portable kinds: real calls that fail for each
// reason the store decides on, and the code kept for each kind that does not come from a call.
#include <gtest/gtest.h>

#include "platform/os/file.h"
#include "platform/os/system_error.h"
#include "temp_dir.h"

namespace {

using platform::Error;
using platform::ErrorKind;
using platform::File;

TEST(ErrorKinds, RealRefusalsHaveTheirKind) {
    testing_support::TempDir dir;
    const auto existing = dir.path() / "there.dbf";
    testing_support::writeFile(existing, "x");

    Error missing;
    EXPECT_FALSE(
        File::open(dir.path() / "absent.dbf", platform::OpenMode::ReadWrite, &missing).isOpen());
    EXPECT_EQ(missing.kind, ErrorKind::NotFound);
    EXPECT_TRUE(missing);

    Error underMissingFolder;
    EXPECT_FALSE(File::open(dir.path() / "no-folder" / "t.dbf", platform::OpenMode::ReadOnly,
                            &underMissingFolder)
                     .isOpen());
    EXPECT_EQ(underMissingFolder.kind, ErrorKind::NotFound);

    Error exists;
    EXPECT_FALSE(File::create(existing, &exists, File::CreateMode::New).isOpen());
    EXPECT_EQ(exists.kind, ErrorKind::Exists);
    exists = {};
    EXPECT_FALSE(platform::createEmptyFile(existing, &exists));
    EXPECT_EQ(exists.kind, ErrorKind::Exists);

    // A file under a path whose folder part is a file.
    Error notAFolder;
    EXPECT_FALSE(
        File::open(existing / "t.dbf", platform::OpenMode::ReadOnly, &notAFolder).isOpen());
    EXPECT_EQ(notAFolder.kind, ErrorKind::NotFound);

    // Success clears what an earlier call left.
    Error opened = missing;
    EXPECT_TRUE(File::open(existing, platform::OpenMode::ReadOnly, &opened).isOpen());
    EXPECT_FALSE(opened);
    EXPECT_FALSE(missing.message().empty());
}

// A failure that comes from no system call (a write that moves nothing, the fault hook) gets a
// code of this system that means its kind: read back through the system's own table, it is the
// same kind, and it has the system's text.
TEST(ErrorKinds, EachKindHasACodeThatMeansIt) {
    for (const ErrorKind kind :
         {ErrorKind::NotFound, ErrorKind::AccessDenied, ErrorKind::NotPermitted, ErrorKind::Exists,
          ErrorKind::LockedElsewhere, ErrorKind::NoSpace, ErrorKind::TooManyOpenFiles,
          ErrorKind::Other}) {
        const Error error = platform::errorOfKind(kind);
        EXPECT_EQ(error.kind, kind) << static_cast<int>(kind);
        EXPECT_EQ(platform::detail::systemError(error.osCode).kind, kind) << static_cast<int>(kind);
        EXPECT_FALSE(error.message().empty()) << static_cast<int>(kind);
    }
    EXPECT_FALSE(platform::errorOfKind(ErrorKind::None));
}

}  // namespace
