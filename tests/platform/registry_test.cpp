// The registry unit over the registry file: the first start, stored values of every shape, the
// 128-byte read buffer, files that cannot be read or written, writers racing each other.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/registry_format.h"
#include "temp_dir.h"

namespace {

using testing_support::readFile;
using testing_support::writeFile;

// Runs the registry unit's read and write calls against a registry file in a temporary folder and
// checks three things: the text returned, the error boxes shown, and what the file holds
// afterwards. The fixture points the location variable at that file and puts a collecting handler
// in place of the error box. A test usually writes the file, makes one call and compares the
// file's bytes or its parsed document. Child processes stand in for an unprivileged user and for
// writers running at once. The last test needs no fixture, as it only asks where the file would
// be.
const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";
const std::string kSetupKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vashtorn\\KM71\\Setup";
const std::string kSetupSection = "[" + kSetupKey + "]\n";
// One readDataPath call gives these three boxes, in this order, when the file is malformed or
// cannot be made. A refused writeRegString gives only the last two, as the key length test shows.
const std::vector<std::string> kCannotWrite = {"Trying to Create KeyEx", "Trying to Create KeyEx",
                                               "Trying to Set ValueEx"};

// A text value's data includes its terminator, and std::string compares that byte too, so expected
// data has to carry it.
std::string withNul(std::string text) {
    text.push_back('\0');
    return text;
}

// GoogleTest builds a new fixture object for each test, so boxes and details start empty every
// time.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The caption is the same for every box and is checked on arrival; only the text and the
        // detail are kept for the tests to compare.
        platform::setRegistryErrorBox(
            [this](std::string_view caption, std::string_view text, std::string_view detail) {
                EXPECT_EQ(caption, "Registry Error");
                boxes.emplace_back(text);
                details.emplace_back(detail);
            });
    }
    // The handler captured a pointer to this fixture, so it has to go before the object is
    // destroyed.
    void TearDown() override { platform::setRegistryErrorBox(nullptr); }

    // The form's read: 128 bytes, default "c:kmdata". Fails the test on an unterminated text.
    std::string readDataPath() {
        std::array<char, 128> buffer;
        // The filler makes a missing terminator visible: in an uninitialised array a stray zero
        // byte could pass for the end of the text.
        buffer.fill('#');
        platform::readRegString("KM71", "Setup", "DataPath", "c:kmdata", buffer);
        const auto end = std::find(buffer.begin(), buffer.end(), '\0');
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. Without a terminator, all 128 bytes are returned.
        EXPECT_NE(end, buffer.end()) << "the text is not terminated";
        return std::string(buffer.begin(), end);
    }

    // Parses the file as it is on disk now, so call it again after each write. A file that does
    // not parse marks the test as failed, but the caller still gets a document.
    platform::RegistryDocument stored() {
        auto parsed = platform::parseRegistry(readFile(file));
        EXPECT_TRUE(parsed.ok) << parsed.error;
        return parsed.document;
    }

    // The order of these members matters: file is a path inside dir, and location takes its text
    // from file. They are destroyed in reverse order, so location ends before the folder object
    // does.
    testing_support::TempDir dir;
    std::filesystem::path file = dir.path() / "registry.reg";
    testing_support::ScopedEnv location{platform::MachineRegistry::kLocationVariable,
                                        file.string()};
    // Both lists grow together: details[i] belongs to the box whose text is boxes[i].
    std::vector<std::string> boxes;
    std::vector<std::string> details;
};

TEST_F(RegistryTest, FirstStartCreatesTheKeyAndWritesTheDefaultBack) {
    EXPECT_EQ(readDataPath(), "c:kmdata");
    EXPECT_TRUE(boxes.empty());

    // The key alone is listed (the keys above it exist through it), with the value.
    EXPECT_EQ(readFile(file), kHeader + kSetupSection + "\"DataPath\"=\"c:kmdata\"\n");
    const platform::RegistryDocument document = stored();
    ASSERT_EQ(document.keys.size(), 1u);
    const platform::RegistryValue* value = platform::findValue(document.keys[0], "DataPath");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->type, platform::kRegSz);
    EXPECT_EQ(value->data, withNul("c:kmdata"));  // 9 bytes with the NUL

    // A later start reads the value and writes nothing.
    struct stat before {
    }, after{};
    // Storing by renaming a new file over the old one would change the inode number, so equal
    // numbers show that the second read did not replace the file.
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    EXPECT_EQ(readDataPath(), "c:kmdata");
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(RegistryTest, StoredValuesAreReadAsTheyAreOrReplacedByTheDefault) {
    struct Case {
        std::string line;
        std::string text;
        // True when the read must return the default and also store it as a text value.
        bool replaced;
    };
    // 128 bytes of 0x61 ('a') with no terminator, exactly the size of the read buffer. The first
    // byte is listed without a comma before it.
    const std::string hex128 = [] {
        std::string list = "hex:";
        for (int i = 0; i < 128; ++i) list += i ? ",61" : "61";
        return list;
    }();
    // The limit counts the terminator: 127 characters and a NUL fill the 128 bytes, while 128
    // characters need 129, so the default takes their place. The dword 0x41 is stored as the bytes
    // 41 00 00 00 and reads as "A". Changing the last byte of hex128 to 00 leaves 127 letters and
    // a terminator, which fits again.
    const std::vector<Case> cases = {
        {R"("DataPath"="x:\\data")", "x:\\data", false},
        {R"("DataPath"="x:\\data\\")", "x:\\data\\", false},
        {R"("DataPath"="")", "", false},
        {"\"DataPath\"=\"" + std::string(127, 'p') + "\"", std::string(127, 'p'), false},
        {"\"DataPath\"=\"" + std::string(128, 'p') + "\"", "c:kmdata", true},
        {"\"DataPath\"=\"" + std::string(300, 'p') + "\"", "c:kmdata", true},
        {R"("datapath"="any case")", "any case", false},
        // Other types are taken as text: nothing is expanded, bytes without a terminator are
        // terminated, a value that fills the whole buffer without one is refused.
        {R"("DataPath"=hex(2):25,44,25,00)", "%D%", false},
        {R"("DataPath"=hex:61,62)", "ab", false},
        {R"("DataPath"=dword:00000041)", "A", false},
        {"\"DataPath\"=" + hex128, "c:kmdata", true},
        {"\"DataPath\"=" + hex128.substr(0, hex128.size() - 2) + "00", std::string(127, 'a'),
         false},
        {R"("Other"="kept")", "c:kmdata", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string original = kHeader + kSetupSection + c.line + "\n";
        writeFile(file, original);
        EXPECT_EQ(readDataPath(), c.text);
        EXPECT_TRUE(boxes.empty());
        if (!c.replaced) {
            EXPECT_EQ(readFile(file), original) << "a value that was read must not be rewritten";
            continue;
        }
        const platform::RegistryDocument document = stored();
        const platform::RegistryKey* key = document.findKey(kSetupKey);
        ASSERT_NE(key, nullptr);
        const platform::RegistryValue* value = platform::findValue(*key, "DataPath");
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->type, platform::kRegSz);
        EXPECT_EQ(value->data, withNul("c:kmdata"));
        // Here DataPath was absent, so storing the default had to add a value beside Other and not
        // clear the key.
        if (c.line.starts_with("\"Other\"")) {
            EXPECT_NE(platform::findValue(*key, "Other"), nullptr);
        }
    }
}

// The value's name and text lack their quotes, so the parser refuses the whole file. The caller
// still gets the default, but writing it back would lose whatever the file holds, so the bytes
// must stay the same.
TEST_F(RegistryTest, MalformedFileIsReportedAndLeftAlone) {
    const std::string original = kHeader + kSetupSection + "DataPath=c:\\kmdata\n";
    writeFile(file, original);
    EXPECT_EQ(readDataPath(), "c:kmdata");
    EXPECT_EQ(boxes, kCannotWrite);
    ASSERT_FALSE(details.empty());
    EXPECT_NE(details[0].find("line 4"), std::string::npos) << details[0];
    EXPECT_EQ(readFile(file), original);
}

// A file that this user may read but not write: the stored value is read through a read-only
// open without a box; only a default write-back that is refused shows its one box. Run as an
// unprivileged user against a file root owns (mode 0644), when the tests run as root; else the
// file is made read-only for this user.
TEST_F(RegistryTest, FileThatCannotBeWrittenIsReadAndOnlyARefusedWriteBackIsShown) {
    struct Case {
        const char* what;
        std::string line;
        std::string expected;
        std::vector<std::string> boxes;
    };
    const std::vector<Case> cases = {
        {"value stored", "\"DataPath\"=\"x:\\\\data\"\n", "x:\\data", {}},
        {"value missing", "\"Other\"=\"y\"\n", "c:kmdata", {"Trying to Set ValueEx"}},
    };
    // The child may run as another user, who needs search permission on the folder to reach the
    // file in it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string original = kHeader + kSetupSection + c.line;
        writeFile(file, original);
        // Root is not held back by permission bits, so mode 0444 would not stop it from writing;
        // that is why the root case depends on ownership and a change of user.
        ASSERT_EQ(::chmod(file.c_str(), ::geteuid() == 0 ? 0644 : 0444), 0);
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        // The rights are given up in a child because a process that has dropped root this way
        // cannot take it back for the tests that follow. The result comes back through the pipe.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child has to leave by _exit: returning would carry on with the parent's tests and
        // run the fixture's destructors on a folder the parent still uses.
        if (pid == 0) {
            ::close(pipeFds[0]);
            constexpr uid_t kNobody = 65534;
            // The order is fixed: once setuid has succeeded, the process may no longer change its
            // groups. If a step fails, status 3 makes the parent's check fail instead of testing
            // with root's rights.
            if (::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
                ::_exit(3);
            boxes.clear();
            std::string report = readDataPath();
            // The report is the text read, then each box on a line of its own, such as "c:kmdata"
            // followed by "Trying to Set ValueEx". The parent builds its expected string the same
            // way.
            for (const std::string& box : boxes) report += "\n" + box;
            ::write(pipeFds[1], report.data(), report.size());
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        std::string report;
        char chunk[512];
        // The read returns 0 only when all write ends are closed, so the parent had to close its
        // own before this loop. Reading before waitpid also keeps the child from blocking on a
        // full pipe.
        for (ssize_t n; (n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0;) report.append(chunk, n);
        ::close(pipeFds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader did not run";
        std::string expected = c.expected;
        for (const std::string& box : c.boxes) expected += "\n" + box;
        EXPECT_EQ(report, expected);
        EXPECT_EQ(readFile(file), original);
        // Neither a plain read nor a refused write-back may leave a lock file behind.
        EXPECT_FALSE(std::filesystem::exists(file.string() + ".lock"));
    }

    // A file that cannot even be made: its folder would have to be below a plain file.
    boxes.clear();
    writeFile(dir.path() / "plain", "");
    testing_support::ScopedEnv nowhere(platform::MachineRegistry::kLocationVariable,
                                       (dir.path() / "plain" / "registry.reg").string());
    EXPECT_EQ(readDataPath(), "c:kmdata");
    EXPECT_EQ(boxes, kCannotWrite);
}

TEST_F(RegistryTest, WritingKeepsEverythingElseAndThePermissions) {
    writeFile(file, kHeader + "[HKEY_CURRENT_USER\\Elsewhere]\n\"a\"=dword:00000001\n\n" +
                        kSetupSection + "\"Other\"=\"kept\"\n");
    // A newly created file would not normally get mode 0640, so a replacement that did not take
    // over the old mode would show up below.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    platform::writeRegString("KM71", "Setup", "DataPath", "d:cards");
    EXPECT_TRUE(boxes.empty());

    const platform::RegistryDocument document = stored();
    ASSERT_NE(document.findKey("HKEY_CURRENT_USER\\Elsewhere"), nullptr);
    const platform::RegistryKey* setup = document.findKey(kSetupKey);
    ASSERT_NE(setup, nullptr);
    EXPECT_NE(platform::findValue(*setup, "Other"), nullptr);
    ASSERT_NE(platform::findValue(*setup, "DataPath"), nullptr);
    EXPECT_EQ(platform::findValue(*setup, "DataPath")->data, withNul("d:cards"));
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    // The registry file must be the folder's only entry; a leftover lock or temporary file fails
    // here.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name, "registry.reg") << name << " left over";
    }
}

// A default written back goes into the file's own text: comments, blank lines, the order of
// the sections and the line ends stay, no key above the Setup key is added, and nothing is
// left beside the file.
TEST_F(RegistryTest, WritingADefaultBackAddsOnlyTheValue) {
    // Has no line end of its own, since the cases expect the one the file already uses, LF or CR
    // LF.
    const std::string value = "\"DataPath\"=\"c:kmdata\"";
    const std::string other = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"x\"=dword:00000001\n";
    struct Case {
        const char* what;
        std::string before;
        std::string after;
    };
    // Two cases have traps. The text ending in "s"="1" has no final line end, so that line must be
    // ended before the blank line and the new section. In the removal case, replacing the old
    // value on its own line would be undone by the "DataPath"=- line after it, so the new value
    // has to follow the removal.
    const std::vector<Case> cases = {
        {"the value added after the section's last value, before its trailing comment",
         kHeader + "; shared settings\n" + kSetupSection +
             "\"Other\"=\"kept\"\n; end of Setup\n\n" + other,
         kHeader + "; shared settings\n" + kSetupSection + "\"Other\"=\"kept\"\n" + value +
             "\n; end of Setup\n\n" + other},
        {"a value too long for the buffer replaced on its own line",
         kHeader + kSetupSection + "\"DataPath\"=\"" + std::string(200, 'p') + "\" \n\"B\"=\"b\"\n",
         kHeader + kSetupSection + value + "\n\"B\"=\"b\"\n"},
        {"a key listed only through a key below it: its own section at the end",
         kHeader + other + "[" + kSetupKey + "\\Sub]\n\"s\"=\"1\"",
         kHeader + other + "[" + kSetupKey + "\\Sub]\n\"s\"=\"1\"\n\n" + kSetupSection + value +
             "\n"},
        {"no key at all: the key's section alone, at the end", kHeader + other + "; last line\n",
         kHeader + other + "; last line\n\n" + kSetupSection + value + "\n"},
        {"line ends of the file kept", "REGEDIT4\r\n\r\n[" + kSetupKey + "]\r\n\"A\"=\"a\"\r\n",
         "REGEDIT4\r\n\r\n[" + kSetupKey + "]\r\n\"A\"=\"a\"\r\n" + value + "\r\n"},
        {"a value removed after its line: the value added after the removal, both lines kept",
         kHeader + kSetupSection + "\"DataPath\"=\"old\"\n\"DataPath\"=-\n",
         kHeader + kSetupSection + "\"DataPath\"=\"old\"\n\"DataPath\"=-\n" + value + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(file, c.before);
        // None of the texts yields a DataPath that fits the buffer, so this read is what causes
        // the write-back.
        EXPECT_EQ(readDataPath(), "c:kmdata");
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(readFile(file), c.after);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

// The children add differently named values, A0 to A29 and B0 to B29, to one key of one file. A
// writer that stored a text it had read before the other's change would wipe out that change, so
// the final count shows whether the writes took turns.
TEST_F(RegistryTest, TwoProcessesWritingAtOnceKeepEveryChange) {
    constexpr int kValuesEach = 30;
    std::vector<pid_t> writers;
    for (const char prefix : {'A', 'B'}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // This replaces the handler copied from the parent, whose records the parent would
            // never see. Status 2 turns a refused write into a failed child.
            platform::setRegistryErrorBox(
                [](std::string_view, std::string_view, std::string_view) { ::_exit(2); });
            for (int i = 0; i < kValuesEach; ++i) {
                platform::writeRegString("KM71", "Setup",
                                         std::string(1, prefix) + std::to_string(i), "v");
            }
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const platform::RegistryDocument document = stored();
    const platform::RegistryKey* setup = document.findKey(kSetupKey);
    ASSERT_NE(setup, nullptr);
    // 2 x 30 = 60 values: a smaller count means that a change was lost.
    EXPECT_EQ(setup->values.size(), 2u * kValuesEach);
}

TEST_F(RegistryTest, KeyPathKeepsTo79Characters) {
    // "SOFTWARE\Vashtorn\" + application + "\Setup": 24 characters besides the application.
    platform::writeRegString(std::string(55, 'k'), "Setup", "DataPath", "x");
    EXPECT_TRUE(boxes.empty());
    // With 55 characters the path has 55 + 24 = 79 and is stored; with 56 it has 80 and is
    // refused, with a box for the key and another for the value.
    platform::writeRegString(std::string(56, 'k'), "Setup", "DataPath", "x");
    EXPECT_EQ(boxes, (std::vector<std::string>{"Trying to Create KeyEx", "Trying to Set ValueEx"}));
    EXPECT_EQ(stored().keys.size(), 1u);  // only the first key was made
}

TEST(RegistryLocation, NamedFileElseTheUsersConfigurationFolder) {
    using platform::MachineRegistry;
    {
        testing_support::ScopedEnv named(MachineRegistry::kLocationVariable,
                                         "/srv/reg/machine.reg");
        EXPECT_EQ(MachineRegistry::location(), "/srv/reg/machine.reg");
    }
    // From here on no file is named, so the folder variables decide. This setting and HOME last to
    // the end of the test, while the absolute XDG_CONFIG_HOME ends with its block.
    testing_support::ScopedEnv unnamed(MachineRegistry::kLocationVariable, std::nullopt);
    testing_support::ScopedEnv home("HOME", "/home/op");
    {
        testing_support::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
        EXPECT_EQ(MachineRegistry::location(), "/cfg/card-quillon/registry.reg");
    }
    // A relative XDG_CONFIG_HOME is not valid and is ignored.
    testing_support::ScopedEnv relative("XDG_CONFIG_HOME", "cfg");
    EXPECT_EQ(MachineRegistry::location(), "/home/op/.config/card-quillon/registry.reg");
}

}  // namespace
