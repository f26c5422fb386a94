// The process runner against small real programs of the system.
#include "desktop/process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "common/path_util.h"
#include "support/temp_dir.h"

namespace zema {
namespace {

using testing::TempDir;

// settles() sleeps kSettleStep between checks until kSettleLimit passes, so a condition gets about
// 1000 checks before it counts as failed, while one that already holds returns at once.
constexpr auto kSettleLimit = std::chrono::seconds(10);
constexpr auto kSettleStep = std::chrono::milliseconds(10);

// The engine ignores SIGPIPE from its start; the runner relies on that.
class ProcessTest : public ::testing::Test {
protected:
    // Without ignoring SIGPIPE, a write to a child that has exited would kill the test binary
    // instead of failing with EPIPE, as the broken-pipe test expects.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

// Counts /proc/self/fd entries except "." and ".."; the count includes the descriptor opendir
// itself holds, which is there on every call, so before and after compare fairly. Returns -1
// without /proc.
int open_fd_count() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

// Children of this process that have exited but were never waited for.
int zombie_children() {
    int zombies = 0;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return -1;
    std::string self = std::to_string(::getpid());
    while (dirent* entry = ::readdir(dir)) {
        std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat_file, line)) continue;
        // "pid (name) state ppid ...": the name may hold spaces, so read after the last ')'.
        size_t close = line.rfind(')');
        // The bound keeps both reads in range: for "123 (sh) Z 456 ..." the ')' is at 7, the state
        // 'Z' at 9 and the parent id starts at 11.
        if (close == std::string::npos || close + 4 > line.size()) continue;
        char state = line[close + 2];
        std::string rest = line.substr(close + 4);
        std::string parent = rest.substr(0, rest.find(' '));
        if (parent == self && state == 'Z') ++zombies;
    }
    ::closedir(dir);
    return zombies;
}

// Checks the condition, and if it fails once the deadline has passed returns false; otherwise
// sleeps and checks again, so the last check can fall just after the deadline.
template <typename Condition>
bool settles(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(kSettleStep);
    }
    return true;
}

TEST_F(ProcessTest, CapturesOutputAndExitStatusOfRealPrograms) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int exit_status;
        std::string standard_output;
        bool has_standard_error;
    };
    // Programs run directly, without a shell; stderr is only checked for being empty or not, so
    // its wording is not pinned.
    const Case cases[] = {
        {"/bin/echo", {"hello", "wide world"}, 0, "hello wide world\n", false},
        // stdin is empty: cat ends at once instead of waiting for a terminal.
        {"/bin/cat", {}, 0, "", false},
        {"/bin/false", {}, 1, "", false},
        {"/bin/ls", {"/nonexistent-zema-path"}, 2, "", true},
        // Arguments pass through untouched, no shell in between.
        {"/bin/echo", {"$HOME", "*", "a;b", "'q'"}, 0, "$HOME * a;b 'q'\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto run = run_and_capture(c.program, c.args);
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_EQ(run.value().exit_status, c.exit_status);
        EXPECT_EQ(run.value().standard_output, c.standard_output);
        EXPECT_EQ(!run.value().standard_error.empty(), c.has_standard_error);
    }
}

TEST_F(ProcessTest, ReadsLargeOutputOnBothStreamsWithoutBlocking) {
    // Each stream gets far more than a pipe holds; reading one to its end first would hang.
    constexpr size_t kBytes = 1 << 20;
    // Totals of 2 MiB on stdout and 1 MiB on stderr show both streams were drained completely
    // while the child wrote to them in turn.
    auto run = run_and_capture("/bin/sh", {"-c",
                                           "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; "
                                           "head -c 1048576 /dev/zero"});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run.value().exit_status, 0);
    EXPECT_EQ(run.value().standard_output.size(), 2 * kBytes);
    EXPECT_EQ(run.value().standard_error.size(), kBytes);
}

TEST_F(ProcessTest, SignalledChildHasNoExitStatus) {
    // SIGKILL ends the shell without an exit code, so the runner reports -1 while the call itself
    // succeeds.
    auto run = run_and_capture("/bin/sh", {"-c", "kill -9 $$"});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run.value().exit_status, -1);
}

TEST_F(ProcessTest, MissingProgramIsAnErrorWithTheSystemText) {
    // All three runners report a missing program with the same ENOENT text; run_with_input puts
    // its start prefix in front.
    std::string expected = system_error_text(ENOENT);
    auto run = run_and_capture("/nonexistent/zema-program", {});
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), expected);

    Status detached = spawn_detached("/nonexistent/zema-program", {});
    ASSERT_FALSE(detached.ok());
    EXPECT_EQ(detached.error(), expected);

    Status fed = run_with_input("/nonexistent/zema-program", {}, "x", "시작 실패: ", "쓰기 실패: ");
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(fed.error(), "시작 실패: " + expected);
}

TEST_F(ProcessTest, LeavesNoDescriptorOpenOnAnyPath) {
    // The success and failure path of each runner runs once, including 4 MiB offered to a child
    // that never reads; any leaked pipe end would raise the count. A -1 from a missing /proc fails
    // the first assertion.
    int before = open_fd_count();
    ASSERT_GT(before, 0);
    (void)run_and_capture("/bin/echo", {"x"});
    (void)run_and_capture("/nonexistent/zema-program", {});
    (void)spawn_detached("/bin/true", {});
    (void)spawn_detached("/nonexistent/zema-program", {});
    (void)run_with_input("/bin/cat", {}, "x", "a: ", "b: ", ChildOutput::Discard);
    (void)run_with_input("/nonexistent/zema-program", {}, "x", "a: ", "b: ");
    (void)run_with_input("/bin/true", {}, std::string(4 << 20, 'x'), "a: ", "b: ");
    EXPECT_EQ(open_fd_count(), before);
}

// tee copies stdin into the named file, so the file must equal the input byte for byte: empty
// input, a NUL and an 0xff byte, and 3 MiB.
TEST_F(ProcessTest, WritesInputBytesExactlyAndWaits) {
    TempDir sandbox;
    struct Case {
        const char* name;
        std::string input;
    };
    const Case cases[] = {
        {"empty", ""},
        {"korean", "https://zema.example/공유 링크\n"},
        {"binary", std::string("a\0b\xff", 4)},
        {"large", std::string(3 << 20, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = sandbox.join(c.name);
        // tee's own copy on stdout is discarded; the file shows what arrived on stdin.
        Status fed = run_with_input("/usr/bin/tee", {target}, c.input,
                                    "시작 실패: ", "쓰기 실패: ", ChildOutput::Discard);
        ASSERT_TRUE(fed.ok()) << fed.error();
        // The child was waited for, so the file is complete now.
        EXPECT_EQ(TempDir::read_file(target), c.input);
    }
}

TEST_F(ProcessTest, ExitStatusOfInputChildIsIgnored) {
    // Only start and write failures count: false exits 1, yet the result is ok.
    Status fed = run_with_input("/bin/false", {}, "", "시작 실패: ", "쓰기 실패: ");
    EXPECT_TRUE(fed.ok());
}

TEST_F(ProcessTest, WriteToChildThatStopsReadingFailsAndLeavesNoZombie) {
    // true never reads; once it is gone the pipe breaks long before 8 MiB are written.
    Status fed = run_with_input("/bin/true", {}, std::string(8 << 20, 'x'), "시작 실패: ", "쓰기 실패: ");
    // The error is the write prefix plus the EPIPE text, and the child that already exited must
    // still be reaped, which the zombie poll confirms.
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(fed.error(), "쓰기 실패: " + system_error_text(EPIPE));
    EXPECT_TRUE(settles([] { return zombie_children() == 0; }));
}

TEST_F(ProcessTest, DetachedChildRunsWithItsArgumentsAndIsReaped) {
    TempDir sandbox;
    std::string marker = sandbox.join("started by detached child");
    Status started = spawn_detached("/usr/bin/touch", {marker});
    ASSERT_TRUE(started.ok()) << started.error();
    // spawn_detached does not wait, so both the marker file and the reaping of the child are
    // polled.
    EXPECT_TRUE(settles([&] { return path_exists(marker); }));
    EXPECT_TRUE(settles([] { return zombie_children() == 0; }));
}

TEST_F(ProcessTest, FindsFirstExecutableRegularFile) {
    TempDir sandbox;
    std::string plain = sandbox.write_file("plain", "data");
    std::string folder = sandbox.make_dir("folder");
    ::chmod(folder.c_str(), 0755);
    std::string tool = sandbox.write_file("tool", "#!/bin/sh\n");
    ::chmod(tool.c_str(), 0755);
    std::string second = sandbox.write_file("second", "#!/bin/sh\n");
    ::chmod(second.c_str(), 0755);

    // Returns the first candidate that is an executable regular file, passing over a missing path,
    // a file never made executable and a 0755 folder; second is executable too but comes later. No
    // match, or no candidates, gives an empty string.
    EXPECT_EQ(find_executable({sandbox.join("missing"), plain, folder, tool, second}), tool);
    EXPECT_EQ(find_executable({plain, folder}), "");
    EXPECT_EQ(find_executable({}), "");
}

}  // namespace
}  // namespace zema
