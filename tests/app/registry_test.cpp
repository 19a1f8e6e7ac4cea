// The registry unit over the registry file: the first start, stored values of every shape, the
// 128-byte read buffer, files that cannot be read or written, writers racing each other.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "platform/registry.h"
#include "platform/registry_format.h"

namespace {

using app_testing::readFile;
using app_testing::writeFile;

const std::string kHeader = "Windows Registry Editor Version 5.00\n\n";
const std::string kSetupKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vashtorn\\KM71\\Setup";
const std::string kSetupSection = "[" + kSetupKey + "]\n";
// What a read shows when the key can be neither opened nor made. The last two texts are the pair
// that a failing writeRegString gives alone, as in KeyPathKeepsTo79Characters; the read's own
// attempt puts one more in front.
const std::vector<std::string> kCannotWrite = {"Trying to Create KeyEx", "Trying to Create KeyEx",
                                               "Trying to Set ValueEx"};

// Stored text data includes its terminator, and std::string compares by length, so a plain literal
// would be one byte short of what the file holds.
std::string withNul(std::string text) {
    text.push_back('\0');
    return text;
}

class RegistryTest : public ::testing::Test {
  protected:
    // The handler records into this fixture, so it must not outlive it; TearDown takes it away
    // again.
    void SetUp() override {
        platform::setRegistryErrorBox(
            [this](std::string_view caption, std::string_view text, std::string_view detail) {
                EXPECT_EQ(caption, "Registry Error");
                boxes.emplace_back(text);
                details.emplace_back(detail);
            });
    }
    void TearDown() override { platform::setRegistryErrorBox(nullptr); }

    // The form's read: 128 bytes, default "c:kmdata". Fails the test on an unterminated text.
    std::string readDataPath() {
        std::array<char, 128> buffer;
        // The filler makes a missing terminator visible: in a zeroed buffer the text would seem to
        // end properly whatever readRegString wrote. Without a NUL the search stops at the end of
        // the array, so nothing beyond it is read.
        buffer.fill('#');
        platform::readRegString("KM71", "Setup", "DataPath", "c:kmdata", buffer);
        const auto end = std::find(buffer.begin(), buffer.end(), '\0');
        EXPECT_NE(end, buffer.end()) << "the text is not terminated";
        return std::string(buffer.begin(), end);
    }

    platform::RegistryDocument stored() {
        auto parsed = platform::parseRegistry(readFile(file));
        // A parse failure is recorded but does not stop the caller, because ASSERT macros need a
        // function that returns void.
        EXPECT_TRUE(parsed.ok) << parsed.error;
        return parsed.document;
    }

    // The order of these three members matters: the file path is built from the folder and the
    // variable from the file path. Destruction runs the other way, so the variable is given up
    // while the folder still exists.
    app_testing::TempDir dir;
    std::filesystem::path file = dir.path() / "registry.reg";
    app_testing::ScopedEnv location{platform::MachineRegistry::kLocationVariable, file.string()};
    std::vector<std::string> boxes;
    // Filled together with boxes, so details[i] belongs to boxes[i].
    std::vector<std::string> details;
};

TEST_F(RegistryTest, FirstStartCreatesTheKeyAndWritesTheDefaultBack) {
    EXPECT_EQ(readDataPath(), "c:kmdata");
    EXPECT_TRUE(boxes.empty());

    const platform::RegistryDocument document = stored();
    std::vector<std::string> paths;
    for (const auto& key : document.keys) paths.push_back(key.path);
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "HKEY_LOCAL_MACHINE\\SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vashtorn",
                         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vashtorn\\KM71", kSetupKey}));
    // Index 3 is the Setup key, because the list compared above has parents ahead of their
    // children.
    const platform::RegistryValue* value = platform::findValue(document.keys[3], "DataPath");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->type, platform::kRegSz);
    EXPECT_EQ(value->data, withNul("c:kmdata"));  // 9 bytes with the NUL

    // A later start reads the value and writes nothing.
    struct stat before {
    }, after{};
    // The contents cannot show a needless rewrite, since the same default would be written again.
    // A file replaced by another gets a different inode number, so equal numbers show that the
    // second read replaced nothing.
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    EXPECT_EQ(readDataPath(), "c:kmdata");
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(RegistryTest, StoredValuesAreReadAsTheyAreOrReplacedByTheDefault) {
    // One value line for the Setup section, the text the read must give, and whether the default
    // must then be found in the file.
    struct Case {
        std::string line;
        std::string text;
        bool replaced;
    };
    // Builds "hex:61,61,...": 128 bytes of 'a' with no terminator, which is exactly the size of
    // the read buffer.
    const std::string hex128 = [] {
        std::string list = "hex:";
        for (int i = 0; i < 128; ++i) list += i ? ",61" : "61";
        return list;
    }();
    // The limit counts the terminator: 127 characters and a NUL make 128 bytes and fit, while 128
    // characters need 129 and are refused. The dword 00000041 is stored low byte first as 41 00 00
    // 00, so it reads as "A". The last hex case swaps the final 61 for 00, leaving 127 letters and
    // a NUL.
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
    // The file is written anew for each case, so no case sees what the one before left. An
    // unusable value is replaced without an error box.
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
        // Writing the default back must add to the key, not replace it.
        if (c.line.starts_with("\"Other\"")) {
            EXPECT_NE(platform::findValue(*key, "Other"), nullptr);
        }
    }
}

TEST_F(RegistryTest, MalformedFileIsReportedAndLeftAlone) {
    const std::string original = kHeader + kSetupSection + "DataPath=c:\\kmdata\n";
    writeFile(file, original);
    EXPECT_EQ(readDataPath(), "c:kmdata");
    EXPECT_EQ(boxes, kCannotWrite);
    ASSERT_FALSE(details.empty());
    EXPECT_NE(details[0].find("line 4"), std::string::npos) << details[0];
    EXPECT_EQ(readFile(file), original);
}

TEST_F(RegistryTest, FileThatCannotBeWrittenGivesTheDefaultAndIsLeftAlone) {
    // The read asks for full access, so even a stored value is not used.
    const std::string original = kHeader + kSetupSection + "\"DataPath\"=\"x:\\\\data\"\n";
    writeFile(file, original);
    // The mode bits stop an ordinary user; root passes them, so this test needs to run without
    // root's rights.
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    EXPECT_EQ(readDataPath(), "c:kmdata");
    EXPECT_EQ(boxes, kCannotWrite);
    EXPECT_EQ(readFile(file), original);

    // A file that cannot even be made: its folder would have to be below a plain file.
    boxes.clear();
    writeFile(dir.path() / "plain", "");
    // Hides the fixture's own location until the test ends. Making a folder below a plain file
    // fails whatever the permissions are.
    app_testing::ScopedEnv nowhere(platform::MachineRegistry::kLocationVariable,
                                   (dir.path() / "plain" / "registry.reg").string());
    EXPECT_EQ(readDataPath(), "c:kmdata");
    EXPECT_EQ(boxes, kCannotWrite);
}

TEST_F(RegistryTest, WritingKeepsEverythingElseAndThePermissions) {
    // Starts with a foreign key and a second value beside the one to be written, so that a writer
    // that dropped either would be noticed.
    writeFile(file, kHeader + "[HKEY_CURRENT_USER\\Elsewhere]\n\"a\"=dword:00000001\n\n" +
                        kSetupSection + "\"Other\"=\"kept\"\n");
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
    // The mask takes away the file type bits, which st_mode holds beside the permissions.
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    // The lock file may stay, but a temporary file from the write may not.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "registry.reg" || name == "registry.reg.lock") << name << " left over";
    }
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceKeepEveryChange) {
    constexpr int kValuesEach = 30;
    std::vector<pid_t> writers;
    for (const char prefix : {'A', 'B'}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A failure has to travel through the exit status, because boxes in the child is a
            // copy that the parent never sees. _exit also skips the destructors, which would
            // otherwise clean up the parent's fixture from the child.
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
    // The names A0 to A29 and B0 to B29 do not overlap, so an update lost between the two writers
    // leaves fewer than 60 values.
    EXPECT_EQ(setup->values.size(), 2u * kValuesEach);
}

TEST_F(RegistryTest, KeyPathKeepsTo79Characters) {
    // "SOFTWARE\Vashtorn\" + application + "\Setup": 24 characters besides the application.
    platform::writeRegString(std::string(55, 'k'), "Setup", "DataPath", "x");
    EXPECT_TRUE(boxes.empty());
    // With 55 letters the path has 24 + 55 = 79 characters and is taken; with 56 it has 80 and is
    // refused. There are two boxes instead of three because no read comes first.
    platform::writeRegString(std::string(56, 'k'), "Setup", "DataPath", "x");
    EXPECT_EQ(boxes, (std::vector<std::string>{"Trying to Create KeyEx", "Trying to Set ValueEx"}));
    EXPECT_EQ(stored().keys.size(), 4u);  // only the first key was made
}

// Checks the order of choice: the named file, then XDG_CONFIG_HOME, then .config below HOME. It
// stands outside the fixture, which would set the location variable itself.
TEST(RegistryLocation, NamedFileElseTheUsersConfigurationFolder) {
    using platform::MachineRegistry;
    {
        app_testing::ScopedEnv named(MachineRegistry::kLocationVariable, "/srv/reg/machine.reg");
        EXPECT_EQ(MachineRegistry::location(), "/srv/reg/machine.reg");
    }
    app_testing::ScopedEnv unnamed(MachineRegistry::kLocationVariable, std::nullopt);
    app_testing::ScopedEnv home("HOME", "/home/op");
    {
        app_testing::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
        EXPECT_EQ(MachineRegistry::location(), "/cfg/card-quillon/registry.reg");
    }
    // A relative XDG_CONFIG_HOME is not valid and is ignored.
    app_testing::ScopedEnv relative("XDG_CONFIG_HOME", "cfg");
    EXPECT_EQ(MachineRegistry::location(), "/home/op/.config/card-quillon/registry.reg");
}

}  // namespace
