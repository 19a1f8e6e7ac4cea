// The registry unit against the system's own registry (Wine's, when run here): the first start
// writes the default back, a value an administrator set with "reg add ... /reg:32" is read
// back from the 32-bit view, and a key this user may only read still yields its value.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

namespace {

struct Box {
    std::string caption;
    std::string text;
};

class SystemRegistry : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each run has an application name of its own, so keys left by an earlier run (some
        // of them made unwritable on purpose) never matter.
        application = "CQTest" + std::to_string(::GetCurrentProcessId()) + "-" +
                      std::to_string(::GetTickCount64() % 1000000);
        platform::setRegistryErrorBox(
            [this](std::string_view caption, std::string_view text, std::string_view) {
                boxes.push_back({std::string(caption), std::string(text)});
            });
    }
    void TearDown() override { platform::setRegistryErrorBox(nullptr); }

    std::string keyPath(const std::string& section) const {
        return "SOFTWARE\\Vashtorn\\" + application + "\\" + section;
    }
    // The stored value as the system has it in one view; empty when there is none.
    std::vector<char> stored(const std::string& section, REGSAM view) const {
        DWORD size = 0;
        if (::RegGetValueA(HKEY_LOCAL_MACHINE, keyPath(section).c_str(), "DataPath",
                           RRF_RT_ANY | (view == KEY_WOW64_32KEY ? RRF_SUBKEY_WOW6432KEY
                                                                 : RRF_SUBKEY_WOW6464KEY),
                           nullptr, nullptr, &size) != ERROR_SUCCESS)
            return {};
        std::vector<char> data(size);
        ::RegGetValueA(
            HKEY_LOCAL_MACHINE, keyPath(section).c_str(), "DataPath",
            RRF_RT_ANY | (view == KEY_WOW64_32KEY ? RRF_SUBKEY_WOW6432KEY : RRF_SUBKEY_WOW6464KEY),
            nullptr, data.data(), &size);
        return data;
    }
    std::string read(const std::string& section) {
        std::array<char, 128> buffer{};
        platform::readRegString(application, section, "DataPath", "c:kmdata", buffer);
        return buffer.data();
    }
    // Leaves the key readable, and nothing more, for everyone.
    bool makeReadOnly(const std::string& section) {
        HKEY key = nullptr;
        if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath(section).c_str(), 0,
                            KEY_ALL_ACCESS | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
            return false;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        bool done =
            ::ConvertStringSecurityDescriptorToSecurityDescriptorA(
                "D:P(A;;KR;;;WD)", SDDL_REVISION_1, &descriptor, nullptr) &&
            ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor) == ERROR_SUCCESS;
        if (descriptor != nullptr) ::LocalFree(descriptor);
        ::RegCloseKey(key);
        return done;
    }

    std::string application;
    std::vector<Box> boxes;
};

TEST_F(SystemRegistry, FirstStartWritesTheDefaultBackInThe32BitView) {
    EXPECT_EQ(read("Setup"), "c:kmdata");
    EXPECT_TRUE(boxes.empty());
    const std::vector<char> value = stored("Setup", KEY_WOW64_32KEY);
    EXPECT_EQ(std::string(value.begin(), value.end()), std::string("c:kmdata", 9));
    EXPECT_EQ(read("Setup"), "c:kmdata");  // read, not written again
}

TEST_F(SystemRegistry, ValueSetWithRegAddIsReadBack) {
    const std::string command =
        "reg add \"HKLM\\" + keyPath("Setup") +
        "\" /v DataPath /t REG_SZ /d \"d:\\cards\\\\\" /f /reg:32 >NUL 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(read("Setup"), "d:\\cards\\");
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(stored("Setup", KEY_WOW64_64KEY).empty()) << "the value went to the 64-bit view";
}

TEST_F(SystemRegistry, KeyThatMayOnlyBeReadStillYieldsItsValue) {
    platform::writeRegString(application, "Setup", "DataPath", "e:\\shared");
    ASSERT_TRUE(makeReadOnly("Setup"));
    HKEY probe = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath("Setup").c_str(), 0,
                        KEY_ALL_ACCESS | KEY_WOW64_32KEY, &probe) == ERROR_SUCCESS) {
        ::RegCloseKey(probe);
        GTEST_SKIP() << "this system grants full access to a key that only allows reading";
    }
    EXPECT_EQ(read("Setup"), "e:\\shared");
    EXPECT_TRUE(boxes.empty());

    // Without a value, the default is used and its refused write-back is reported.
    platform::writeRegString(application, "Empty", "Other", "x");
    ASSERT_TRUE(makeReadOnly("Empty"));
    boxes.clear();
    EXPECT_EQ(read("Empty"), "c:kmdata");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Registry Error");
    EXPECT_EQ(boxes[0].text, "Trying to Set ValueEx");
}

}  // namespace
