/*
 * Checks how the engine's command-line scan picks a run mode and which arguments it keeps as
 * paths, and checks that local tokens are 32 lowercase hex characters, distinct across 64 draws.
 * The argument cases run inside a fresh folder under /tmp, made current for the test and deleted
 * afterwards. That folder holds plain files, a folder and a dangling link, so whether an argument
 * names an existing entry decides whether it can count.
 */
#include "main/engine_main.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace zema {
namespace {

// Runs each case inside a scratch folder holding a few named files, since the scan
// keeps only arguments that exist.
class ArgumentScan : public ::testing::Test {
protected:
    // The previous working folder is saved so TearDown can return to it. Some file names look like
    // flags or option values, which lets the table show such arguments kept or dropped by their
    // position.
    void SetUp() override {
        char pattern[] = "/tmp/zema-args-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(getcwd(previous_, sizeof previous_), previous_);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        for (const char* name : {"file.pdf", "YES", "--weird", "other.txt"}) std::ofstream(name) << "x";
        mkdir("folder", 0755);
        symlink("nowhere", "dangling");
    }
    void TearDown() override {
        ASSERT_EQ(chdir(previous_), 0);
        std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string dir_;
    char previous_[4096];
};

// As the cases show, --install and --uninstall outrank --stdio-port in either order and drop all
// paths. A -Name option consumes the next argument even when that argument exists (YES, file.pdf),
// while -psn_0_4242 does not.
TEST_F(ArgumentScan, Table) {
    using Paths = std::vector<std::string>;
    struct Case {
        std::vector<std::string> args;
        RunMode mode;
        Paths paths;
    } cases[] = {
        {{}, RunMode::StandAlone, {}},
        {{"--stdio-port"}, RunMode::Hosted, {}},
        {{"--stdio-port", "--install"}, RunMode::Install, {}},
        {{"--install", "--stdio-port"}, RunMode::Install, {}},
        {{"file.pdf", "--install"}, RunMode::Install, {}},
        {{"file.pdf", "--uninstall", "--install"}, RunMode::Uninstall, {}},
        {{"-NSDocumentRevisionsDebugMode", "YES", "file.pdf"}, RunMode::StandAlone, {"file.pdf"}},
        {{"-ApplePersistenceIgnoreState", "file.pdf", "other.txt"}, RunMode::StandAlone, {"other.txt"}},
        {{"file.pdf", "-NSDocumentRevisionsDebugMode"}, RunMode::StandAlone, {"file.pdf"}},
        {{"-psn_0_4242", "--weird", "--unknown"}, RunMode::StandAlone, {"--weird"}},
        {{"folder/", "folder//", "./folder", "folder"}, RunMode::StandAlone, {"folder/", "./folder"}},
        {{"missing", "dangling", "file.pdf", "--stdio-port"}, RunMode::Hosted, {"file.pdf"}},
        {{"\xff\xfe"}, RunMode::StandAlone, {}},
    };
    for (const auto& c : cases) {
        LaunchRequest request = scan_arguments(c.args);
        std::string label;
        for (const auto& arg : c.args) label += "[" + arg + "]";
        EXPECT_EQ(request.mode, c.mode) << label;
        EXPECT_EQ(request.paths, c.paths) << label;
    }
}

// Any repeat among the 64 tokens would leave the set smaller than 64.
TEST(LocalToken, FormAndFreshness) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string token = make_local_token();
        ASSERT_EQ(token.size(), 32u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace zema
