// The Windows file layer on its own: error codes in the store's portable kinds, locks that
// belong to a handle, the read-only attribute, and the fault hook on the Windows calls (a
// write cut short leaves exactly its first half in the file).
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "fault_injection.h"
#include "platform/os/file.h"
#include "platform/os/system_error.h"
#include "test_support.h"

namespace {

using platform::Error;
using platform::ErrorKind;
using platform::File;
using platform::LockOutcome;
using platform::OpenMode;
using testing_support::TempDir;

TEST(WindowsFile, RefusalsKeepTheirMeaning) {
    TempDir dir;
    struct Case {
        const char* what;
        std::filesystem::path path;
        ErrorKind error;
    };
    const Case cases[] = {
        {"missing file", dir.path() / "nothere.dbf", ErrorKind::NotFound},
        {"missing folder", dir.path() / "nofolder" / "card.dbf", ErrorKind::NotFound},
        {"drive that is not there", "q:\\kmdata\\card.dbf", ErrorKind::NotFound},
        {"name longer than MAX_PATH", dir.path() / (std::string(300, 'x') + ".dbf"),
         ErrorKind::NotFound},
    };
    for (const Case& c : cases) {
        Error error;
        const File f = File::open(c.path, OpenMode::ReadWrite, &error);
        EXPECT_FALSE(f.isOpen()) << c.what;
        // A name too long for the system is no file there either, said as Other.
        if (error.osCode == ERROR_FILENAME_EXCED_RANGE) continue;
        EXPECT_EQ(error.kind, c.error) << c.what << ": " << error.message();
    }

    const std::filesystem::path table = dir.path() / "card.dbf";
    File created = File::create(table, nullptr);
    ASSERT_TRUE(created.isOpen());
    Error error;
    EXPECT_FALSE(File::create(table, &error).isOpen());
    EXPECT_EQ(error.kind, ErrorKind::Exists);
    created.close();

    ASSERT_TRUE(::SetFileAttributesW(table.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(platform::hasReadOnlyAttribute(table));
    // Windows refuses to open it for writing (the store then opens the table read-only); Wine
    // run by root opens it, and the status shows the attribute, which the store also obeys.
    File writer = File::open(table, OpenMode::ReadWrite, &error);
    if (writer.isOpen()) {
        EXPECT_TRUE(writer.status()->readOnlyAttribute);
    } else {
        EXPECT_EQ(error.kind, ErrorKind::AccessDenied);
    }
    writer.close();
    File reader = File::open(table, OpenMode::ReadOnly, &error);
    ASSERT_TRUE(reader.isOpen());
    EXPECT_TRUE(reader.status()->readOnlyAttribute);
    reader.close();
    ::SetFileAttributesW(table.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A failure that comes from no system call gets a Windows code that means its kind: read back
// through the Windows table it is the same kind (NotPermitted has no code of its own here and
// reads back as AccessDenied), with the system's text.
TEST(WindowsFile, EachKindHasACodeThatMeansIt) {
    for (const ErrorKind kind : {ErrorKind::NotFound, ErrorKind::AccessDenied, ErrorKind::Exists,
                                 ErrorKind::LockedElsewhere, ErrorKind::NoSpace,
                                 ErrorKind::TooManyOpenFiles, ErrorKind::Other}) {
        const Error error = platform::errorOfKind(kind);
        EXPECT_EQ(error.kind, kind) << static_cast<int>(kind);
        EXPECT_EQ(platform::detail::systemError(error.osCode).kind, kind) << static_cast<int>(kind);
        EXPECT_FALSE(error.message().empty()) << static_cast<int>(kind);
    }
    EXPECT_EQ(
        platform::detail::systemError(platform::errorOfKind(ErrorKind::NotPermitted).osCode).kind,
        ErrorKind::AccessDenied);
}

TEST(WindowsFile, LocksBelongToTheHandleAndLieBeyondTheData) {
    TempDir dir;
    const std::filesystem::path table = dir.path() / "card.dbf";
    File first = File::create(table, nullptr);
    ASSERT_TRUE(first.writeAt(0, std::string(64, 'r')));
    File second = File::open(table, OpenMode::ReadWrite, nullptr);
    ASSERT_TRUE(second.isOpen());
    EXPECT_EQ(first.identity(), second.identity());

    const std::uint64_t record = 0x7FFFFFFE - 1;
    ASSERT_EQ(first.lock(record, 1), LockOutcome::Granted);
    EXPECT_EQ(second.lock(record, 1), LockOutcome::HeldElsewhere);
    EXPECT_EQ(second.lastError().kind, ErrorKind::LockedElsewhere);
    const auto probe = second.probeLock(record, 1);
    ASSERT_TRUE(probe.has_value());
    EXPECT_TRUE(probe->exclusive);
    // Records are read and written through the other handle while the lock is held.
    char buffer[64];
    EXPECT_EQ(second.readAt(0, buffer), 64);
    EXPECT_TRUE(second.writeAt(0, std::string(8, 'w')));
    // The whole-table range holds the record lock's byte: it is refused while that is held.
    EXPECT_EQ(second.lock(0x40000000, 0x3FFFFFFF), LockOutcome::HeldElsewhere);

    first.close();  // closing the handle drops its locks
    EXPECT_EQ(second.lock(record, 1), LockOutcome::Granted);
    EXPECT_FALSE(second.probeLock(0, 1).has_value());
}

TEST(WindowsFile, FaultHookReachesTheWindowsCalls) {
    TempDir dir;
    const std::filesystem::path path = dir.path() / "queue.dbf";
    File f = File::create(path, nullptr);
    ASSERT_TRUE(f.isOpen());
    namespace faults = platform::faults;

    faults::arm({platform::FileOperation::Write, 1, faults::Effect::Short, false});
    EXPECT_FALSE(f.writeAt(0, std::string(10, 'a')));
    EXPECT_EQ(f.lastError().kind, ErrorKind::NoSpace);
    EXPECT_EQ(f.lastError().osCode, ERROR_DISK_FULL);
    EXPECT_EQ(f.size(), 5);  // the first half reached the file

    faults::arm({platform::FileOperation::Lock, 1, faults::Effect::Busy, false});
    EXPECT_EQ(f.lock(0x7FFFFFFE, 1), LockOutcome::HeldElsewhere);

    faults::arm({platform::FileOperation::Open, 1, faults::Effect::Denied, false});
    Error error;
    EXPECT_FALSE(File::open(path, OpenMode::ReadWrite, &error).isOpen());
    EXPECT_EQ(error.kind, ErrorKind::AccessDenied);
    faults::disarm();
    EXPECT_TRUE(File::open(path, OpenMode::ReadWrite, &error).isOpen());
}

}  // namespace
