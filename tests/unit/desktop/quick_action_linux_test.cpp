// The Linux front end of the context-menu installer, run against a sandboxed HOME: the
// running test program plays the engine whose stable copy is made.
#ifdef __linux__

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/path_util.h"
#include "desktop/quick_action.h"
#include "support/temp_dir.h"

namespace zema {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The exact texts install and uninstall return on success; the tests compare them byte for byte.
constexpr const char* kInstalled =
    "파일 관리자 우클릭 → [다음으로 열기] → 'ZEMA Pass Dock로 공유하기'가 등록되었습니다.";
constexpr const char* kRemoved = "파일 관리자 우클릭 메뉴에서 제거되었습니다.";

class LinuxQuickActionTest : public ::testing::Test {
protected:
    // HOME points at the sandbox and XDG_DATA_HOME is cleared, so the installer works in
    // sandbox/.local/share; env_ is a member, so these settings hold for the whole test.
    void SetUp() override {
        env_.set("HOME", sandbox_.path());
        env_.unset("XDG_DATA_HOME");
    }

    std::string entry() const { return sandbox_.join(".local/share/applications/zema-share.desktop"); }
    std::string script() const {
        return sandbox_.join(".local/share/nautilus/scripts/ZEMA Pass Dock로 공유하기");
    }
    std::string stable_copy() const { return sandbox_.join(".zema-pass-dock/bin/zema-share"); }

    TempDir sandbox_;
    ScopedEnv env_;
};

// Runs the real install path: the running test binary plays the engine, so its bytes are what the
// stable copy must hold, and uninstall must keep that copy.
TEST_F(LinuxQuickActionTest, InstallTestAndUninstallInTheHomeFolder) {
    EXPECT_FALSE(is_quick_action_installed());

    auto installed = install_quick_action();
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(installed.value(), kInstalled);
    EXPECT_TRUE(is_quick_action_installed());
    EXPECT_TRUE(path_exists(script()));
    // The stable copy is this very program, as /proc/self/exe names it.
    char self[4096];
    // readlink does not end the buffer with a NUL, so the returned length builds the string; a
    // result of 0 or -1 fails the assertion.
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    EXPECT_EQ(TempDir::read_file(stable_copy()),
              TempDir::read_file(std::string(self, static_cast<size_t>(length))));
    EXPECT_EQ(TempDir::mode_of(stable_copy()), 0755u);

    // Losing only the desktop entry counts as not installed, so the next start reinstalls.
    ASSERT_EQ(::unlink(entry().c_str()), 0);
    EXPECT_FALSE(is_quick_action_installed());
    ASSERT_TRUE(install_quick_action().ok());
    EXPECT_TRUE(is_quick_action_installed());

    auto removed = uninstall_quick_action();
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(removed.value(), kRemoved);
    EXPECT_FALSE(is_quick_action_installed());
    EXPECT_FALSE(path_exists(script()));
    EXPECT_TRUE(path_exists(stable_copy()));

    auto again = uninstall_quick_action();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), kRemoved);
}

TEST_F(LinuxQuickActionTest, WithoutAUsableHomeNothingIsInstalled) {
    struct Case {
        const char* name;
        std::optional<std::string> home;
    };
    // HOME unset, empty, or not valid UTF-8 all count as unusable: install fails with the HOME
    // message, uninstall still succeeds with the removed text, and the last check confirms nothing
    // was created in the sandbox.
    const Case cases[] = {
        {"unset", std::nullopt},
        {"empty", std::string()},
        {"not UTF-8", sandbox_.join("bad\xff")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new ScopedEnv in each case sets or clears HOME over the value SetUp gave it.
        ScopedEnv home;
        if (c.home) {
            home.set("HOME", *c.home);
        } else {
            home.unset("HOME");
        }
        EXPECT_FALSE(is_quick_action_installed());
        auto installed = install_quick_action();
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error(), "HOME 경로를 찾을 수 없습니다.");
        auto removed = uninstall_quick_action();
        ASSERT_TRUE(removed.ok()) << removed.error();
        EXPECT_EQ(removed.value(), kRemoved);
    }
    EXPECT_FALSE(path_exists(sandbox_.join(".local")));
}

}  // namespace
}  // namespace zema

#endif  // __linux__
