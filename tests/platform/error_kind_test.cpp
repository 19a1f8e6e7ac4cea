// The file layer's refusals reach the store as portable kinds: real calls that fail for each
// reason the store decides on, read back through errorKind().
#include <gtest/gtest.h>

#include "platform/os/file.h"
#include "temp_dir.h"

namespace {

using platform::ErrorKind;
using platform::File;

TEST(ErrorKinds, RealRefusalsHaveTheirKind) {
    testing_support::TempDir dir;
    const auto existing = dir.path() / "there.dbf";
    testing_support::writeFile(existing, "x");

    int missing = 0;
    EXPECT_FALSE(
        File::open(dir.path() / "absent.dbf", platform::OpenMode::ReadWrite, &missing).isOpen());
    EXPECT_EQ(platform::errorKind(missing), ErrorKind::NotFound);

    int underMissingFolder = 0;
    EXPECT_FALSE(File::open(dir.path() / "no-folder" / "t.dbf", platform::OpenMode::ReadOnly,
                            &underMissingFolder)
                     .isOpen());
    EXPECT_EQ(platform::errorKind(underMissingFolder), ErrorKind::NotFound);

    int exists = 0;
    EXPECT_FALSE(File::create(existing, &exists, File::CreateMode::New).isOpen());
    EXPECT_EQ(platform::errorKind(exists), ErrorKind::Exists);
    EXPECT_FALSE(platform::createEmptyFile(existing, &exists));
    EXPECT_EQ(platform::errorKind(exists), ErrorKind::Exists);

    // A file under a path whose folder part is a file.
    int notAFolder = 0;
    EXPECT_FALSE(
        File::open(existing / "t.dbf", platform::OpenMode::ReadOnly, &notAFolder).isOpen());
    EXPECT_EQ(platform::errorKind(notAFolder), ErrorKind::NotFound);

    EXPECT_EQ(platform::errorKind(0), ErrorKind::None);
    EXPECT_FALSE(platform::errorMessage(missing).empty());
}

}  // namespace
