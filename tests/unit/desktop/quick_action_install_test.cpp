// The installers' file work in a sandbox: what lands where, with which modes, what a
// reinstall and a removal do, and which message each failure gives.
#include "desktop/quick_action_install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "common/path_util.h"
#include "desktop/quick_action.h"
#include "support/temp_dir.h"

// Declared so the test can hand the current environment to posix_spawn when it starts the copied
// sleep program.
extern char** environ;

namespace zema {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Every file and link under root, by relative path: content, or "-> target" for a link.
std::map<std::string, std::string> snapshot(const std::string& root) {
    // Maps each regular file to its content and each symlink to "-> target", keyed by relative
    // path; folders get no entry and modes are not recorded, so two snapshots are equal when every
    // file's bytes and every link's target match, and modes must be checked separately.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = fs::relative(entry.path(), root).string();
        if (entry.is_symlink()) {
            files[relative] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            files[relative] = TempDir::read_file(entry.path().string()).value_or("<unreadable>");
        }
    }
    return files;
}

// Writes the file, then marks it 0755 so the installers see it as a program; the chmod result is
// not checked.
std::string make_program(TempDir& sandbox, const std::string& relative, const std::string& content) {
    std::string path = sandbox.write_file(relative, content);
    ::chmod(path.c_str(), 0755);
    return path;
}

// False for a file that could not be read (nullopt), so a check on a missing file fails instead of
// reading an empty optional.
bool contains(const std::optional<std::string>& text, const std::string& part) {
    return text && text->find(part) != std::string::npos;
}

class DesktopEntryInstallTest : public ::testing::Test {
protected:
    // Each test gets its own sandbox with the data folder inside home; nullptr for XDG_DATA_HOME
    // makes the locations fall back to home/.local/share, and the engine lives in sandbox/dist,
    // outside home, so snapshots of home leave it out.
    void SetUp() override {
        home_ = sandbox_.make_dir("home");
        data_dir_ = home_ + "/.zema-pass-dock";
        locations_ = desktop_entry_locations(home_, nullptr, data_dir_);
        engine_ = make_program(sandbox_, "dist/zema-share-engine", "engine build 1");
    }

    std::string bin(const std::string& name) const { return data_dir_ + "/bin/" + name; }

    TempDir sandbox_;
    std::string home_;
    std::string data_dir_;
    DesktopEntryLocations locations_;
    std::string engine_;
};

// One install writes four things: the .desktop entry (0644) whose Exec line runs the launcher with
// %F, the Nautilus script (0755) that execs the launcher with "$@", the launcher (0755) that tests
// for zema-share-app and starts zema-share in the background with output discarded, and the stable
// copy of the engine under bin.
TEST_F(DesktopEntryInstallTest, WritesEntryScriptLauncherAndStableCopy) {
    Status installed = write_desktop_entry(locations_, engine_);
    ASSERT_TRUE(installed.ok()) << installed.error();

    std::string entry = home_ + "/.local/share/applications/zema-share.desktop";
    std::string script = home_ + "/.local/share/nautilus/scripts/ZEMA Pass Dock로 공유하기";
    std::string launcher = bin("zema-share-launcher");
    EXPECT_EQ(locations_.desktop_entry_path(), entry);
    EXPECT_EQ(locations_.nautilus_script_path(), script);

    EXPECT_TRUE(contains(TempDir::read_file(entry), "\nExec=\"" + launcher + "\" %F\n"));
    EXPECT_EQ(TempDir::mode_of(entry), 0644u);
    EXPECT_TRUE(contains(TempDir::read_file(script), "\nexec \"" + launcher + "\" \"$@\"\n"));
    EXPECT_EQ(TempDir::mode_of(script), 0755u);
    auto launcher_text = TempDir::read_file(launcher);
    EXPECT_TRUE(contains(launcher_text, "[ -x \"" + bin("zema-share-app") + "\" ]"));
    EXPECT_TRUE(contains(launcher_text, "  \"" + bin("zema-share") + "\" \"$@\" >/dev/null 2>&1 &\n"));
    EXPECT_EQ(TempDir::mode_of(launcher), 0755u);

    EXPECT_EQ(TempDir::read_file(bin("zema-share")), "engine build 1");
    EXPECT_EQ(TempDir::mode_of(bin("zema-share")), 0755u);
    // No window shell beside the engine: nothing of it is set up.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin("zema-share-app"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin("zema-share-engine"))));
}

TEST_F(DesktopEntryInstallTest, ReinstallIsByteIdenticalAndRepairsModes) {
    ASSERT_TRUE(write_desktop_entry(locations_, engine_).ok());
    // The snapshot holds contents only, so after two modes are broken the second install must keep
    // every byte and link the same while resetting both modes to 0755.
    auto first = snapshot(home_);
    ::chmod(locations_.nautilus_script_path().c_str(), 0644);
    ::chmod(locations_.launcher_path().c_str(), 0600);

    ASSERT_TRUE(write_desktop_entry(locations_, engine_).ok());
    EXPECT_EQ(snapshot(home_), first);
    EXPECT_EQ(TempDir::mode_of(locations_.nautilus_script_path()), 0755u);
    EXPECT_EQ(TempDir::mode_of(locations_.launcher_path()), 0755u);
}

TEST_F(DesktopEntryInstallTest, ReinstallUpdatesTheStableCopy) {
    ASSERT_TRUE(write_desktop_entry(locations_, engine_).ok());
    // The engine is overwritten in place with new content; the reinstall must copy it again
    // instead of keeping the stable copy that already exists.
    make_program(sandbox_, "dist/zema-share-engine", "engine build 2");
    ASSERT_TRUE(write_desktop_entry(locations_, engine_).ok());
    EXPECT_EQ(TempDir::read_file(bin("zema-share")), "engine build 2");
}

TEST_F(DesktopEntryInstallTest, StableCopyRunningFromItselfIsLeftAlone) {
    // The stable copy already exists with its own content, and the engine path handed to the
    // installer names that same file.
    make_program(sandbox_, "home/.zema-pass-dock/bin/zema-share", "the running copy");
    // Doubled slashes and an inner "." name the same path: nothing is copied.
    ASSERT_TRUE(write_desktop_entry(locations_, data_dir_ + "//bin/./zema-share").ok());
    EXPECT_EQ(TempDir::read_file(bin("zema-share")), "the running copy");

    // ".." is not resolved, so this counts as another path and the file is copied onto
    // itself (through a temporary file), which must not lose its content either.
    ASSERT_TRUE(write_desktop_entry(locations_, data_dir_ + "/bin/../bin/zema-share").ok());
    EXPECT_EQ(TempDir::read_file(bin("zema-share")), "the running copy");
}

TEST_F(DesktopEntryInstallTest, StableCopyIsReplacedWhileItRuns) {
    // A stand-alone engine started from the stable copy keeps running during a reinstall;
    // Linux refuses to overwrite a running program in place.
    fs::create_directories(data_dir_ + "/bin");
    // A copy of sleep at the stable-copy path, started from there, keeps that file busy as a
    // running program during the reinstall.
    fs::copy_file("/bin/sleep", bin("zema-share"));
    std::string stable = bin("zema-share");
    char* argv[] = {stable.data(), const_cast<char*>("30"), nullptr};
    pid_t running = -1;
    // posix_spawn returns 0 on success; the child sleeps 30 seconds, far longer than the install,
    // and is killed and reaped right after it so no process outlives the test.
    ASSERT_EQ(::posix_spawn(&running, stable.c_str(), nullptr, nullptr, argv, environ), 0);

    Status installed = write_desktop_entry(locations_, engine_);
    ::kill(running, SIGKILL);
    int status = 0;
    ::waitpid(running, &status, 0);

    ASSERT_TRUE(installed.ok()) << installed.error();
    // The stable path now holds the new build with mode 0755, so the busy file was replaced by a
    // new file at that path; bin must hold exactly two entries, zema-share and
    // zema-share-launcher.
    EXPECT_EQ(TempDir::read_file(stable), "engine build 1");
    EXPECT_EQ(TempDir::mode_of(stable), 0755u);
    // The temporary file is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(data_dir_ + "/bin"), fs::directory_iterator{}), 2);
}

TEST_F(DesktopEntryInstallTest, CopiesAWindowShellFoundBesideTheEngine) {
    // A zema-share-app beside the engine is copied as a program, and bin gets a relative link
    // zema-share-engine pointing at zema-share; a second install leaves both files and the link
    // target unchanged.
    make_program(sandbox_, "dist/zema-share-app", "window shell");
    ASSERT_TRUE(write_desktop_entry(locations_, engine_).ok());
    EXPECT_EQ(TempDir::read_file(bin("zema-share-app")), "window shell");
    EXPECT_EQ(TempDir::mode_of(bin("zema-share-app")), 0755u);
    // The shell starts "zema-share-engine" from its own folder: that name reaches the stable copy.
    EXPECT_EQ(fs::read_symlink(bin("zema-share-engine")), "zema-share");
    EXPECT_EQ(TempDir::read_file(bin("zema-share-engine")), "engine build 1");

    auto first = snapshot(home_);
    ASSERT_TRUE(write_desktop_entry(locations_, engine_).ok());
    EXPECT_EQ(snapshot(home_), first);
}

TEST_F(DesktopEntryInstallTest, RemovalTakesEntryAndScriptAndKeepsTheEngine) {
    ASSERT_TRUE(write_desktop_entry(locations_, engine_).ok());
    // Removal deletes only the desktop entry and the Nautilus script; the stable copy under bin
    // stays.
    Status removed = remove_desktop_entry(locations_);
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_FALSE(path_exists(locations_.desktop_entry_path()));
    EXPECT_FALSE(path_exists(locations_.nautilus_script_path()));
    EXPECT_TRUE(path_exists(bin("zema-share")));

    // Nothing left to remove is not a failure.
    EXPECT_TRUE(remove_desktop_entry(locations_).ok());
    TempDir empty;
    EXPECT_TRUE(
        remove_desktop_entry(desktop_entry_locations(empty.path(), nullptr, empty.join("data"))).ok());
}

TEST_F(DesktopEntryInstallTest, FailuresCarryTheirPrefixes) {
    // Each case wipes home, then puts a plain file where a folder must be made, or a folder where
    // a file must be written, so that step fails; the error must start with that step's prefix and
    // carry more text after it.
    struct Case {
        const char* name;
        std::string blocker;  // made a plain file, or a folder, to make one step fail
        bool as_folder;
        std::string prefix;
    };
    const Case cases[] = {
        {"applications folder", "home/.local/share/applications", false, "메뉴 폴더 생성 실패: "},
        {"scripts folder", "home/.local/share/nautilus", false, "메뉴 폴더 생성 실패: "},
        {"launcher", "home/.zema-pass-dock/bin/zema-share-launcher", true, "실행 스크립트 생성 실패: "},
        {"desktop entry", "home/.local/share/applications/zema-share.desktop", true,
         "zema-share.desktop 생성 실패: "},
        {"nautilus script", "home/.local/share/nautilus/scripts/ZEMA Pass Dock로 공유하기", true,
         "Nautilus 스크립트 생성 실패: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_);
        if (c.as_folder) {
            sandbox_.make_dir(c.blocker);
        } else {
            sandbox_.write_file(c.blocker, "in the way");
        }
        Status installed = write_desktop_entry(locations_, engine_);
        ASSERT_FALSE(installed.ok());
        EXPECT_TRUE(installed.error().starts_with(c.prefix)) << installed.error();
        EXPECT_GT(installed.error().size(), c.prefix.size());
    }

    fs::remove_all(home_);
    // An Error in place of the executable path fails the install with the path-check prefix
    // followed by the error text unchanged, after the applications folder is made but before any
    // entry is written.
    Status no_executable = write_desktop_entry(locations_, Error{"no such process file"});
    ASSERT_FALSE(no_executable.ok());
    EXPECT_EQ(no_executable.error(), "실행 경로 확인 실패: no such process file");
    // The folders come first, as on the Finder side.
    EXPECT_TRUE(fs::is_directory(locations_.applications_dir));
    EXPECT_FALSE(path_exists(locations_.desktop_entry_path()));

    // A folder holding another folder at the entry's path makes removal fail with the removal
    // prefix.
    sandbox_.make_dir("home/.local/share/applications/zema-share.desktop/inside");
    Status blocked_removal = remove_desktop_entry(locations_);
    ASSERT_FALSE(blocked_removal.ok());
    EXPECT_TRUE(blocked_removal.error().starts_with("우클릭 메뉴 제거 실패: ")) << blocked_removal.error();
}

TEST(DesktopEntryLocations, FollowXdgDataHomeOnlyWhenAbsolute) {
    struct Case {
        const char* xdg_data_home;
        std::string applications_dir;
        std::string scripts_dir;
    };
    // XDG_DATA_HOME counts only when it is an absolute path; unset, empty or relative values all
    // fall back to home/.local/share, and the launcher path follows the data folder in every case.
    const Case cases[] = {
        {nullptr, "/h/.local/share/applications", "/h/.local/share/nautilus/scripts"},
        {"", "/h/.local/share/applications", "/h/.local/share/nautilus/scripts"},
        {"relative/data", "/h/.local/share/applications", "/h/.local/share/nautilus/scripts"},
        {"/xdg/data", "/xdg/data/applications", "/xdg/data/nautilus/scripts"},
    };
    for (const auto& c : cases) {
        auto where = desktop_entry_locations("/h", c.xdg_data_home, "/h/.zema-pass-dock");
        EXPECT_EQ(where.applications_dir, c.applications_dir);
        EXPECT_EQ(where.nautilus_scripts_dir, c.scripts_dir);
        EXPECT_EQ(where.launcher_path(), "/h/.zema-pass-dock/bin/zema-share-launcher");
    }
}

class ServicesWorkflowTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = sandbox_.make_dir("home");
        data_dir_ = home_ + "/.zema-pass-dock";
    }

    // Builds a path inside the Contents folder of the Services workflow bundle in the sandboxed
    // home; an empty name gives the Contents folder itself.
    std::string contents(const std::string& file) const {
        return home_ + "/Library/Services/ZEMA Pass Dock로 공유하기.workflow/Contents/" + file;
    }

    TempDir sandbox_;
    std::string home_;
    std::string data_dir_;
};

// The engine sits in an .app bundle whose name holds an ampersand, so the document must show the
// bundle path with & written as &amp; and the redirects as &gt;; Info.plist must equal
// quick_action_info_plist() byte for byte, and a repeat install changes nothing.
TEST_F(ServicesWorkflowTest, WritesBothFilesWithTheBundlePathAndTheStableCopy) {
    std::string engine =
        make_program(sandbox_, "Apps/Tom & Jerry.app/Contents/MacOS/zema-share-engine", "engine in bundle");
    Status installed = write_services_workflow(home_, data_dir_, engine);
    ASSERT_TRUE(installed.ok()) << installed.error();

    EXPECT_EQ(services_workflow_document_path(home_), contents("document.wflow"));
    EXPECT_EQ(TempDir::read_file(contents("Info.plist")), quick_action_info_plist());
    auto document = TempDir::read_file(contents("document.wflow"));
    std::string bundle = sandbox_.join("Apps/Tom &amp; Jerry.app");
    EXPECT_TRUE(contains(document, "if [ -d \"" + bundle + "\" ]; then\n  open -n -a \"" + bundle + "\""));
    EXPECT_TRUE(contains(
        document, "  \"" + data_dir_ + "/bin/zema-share\" \"$@\" &gt;/dev/null 2&gt;&amp;1 &amp;\nfi"));
    EXPECT_EQ(TempDir::read_file(data_dir_ + "/bin/zema-share"), "engine in bundle");
    EXPECT_EQ(TempDir::mode_of(data_dir_ + "/bin/zema-share"), 0755u);

    auto first = snapshot(home_);
    ASSERT_TRUE(write_services_workflow(home_, data_dir_, engine).ok());
    EXPECT_EQ(snapshot(home_), first);
}

TEST_F(ServicesWorkflowTest, LooseExecutableRecordsTheDefaultApplication) {
    // An engine outside any .app bundle makes the document test for the default application path
    // instead.
    std::string engine = make_program(sandbox_, "build/zema-share-engine", "loose engine");
    ASSERT_TRUE(write_services_workflow(home_, data_dir_, engine).ok());
    EXPECT_TRUE(contains(TempDir::read_file(contents("document.wflow")),
                         "<string>if [ -d \"/Applications/ZEMA 공유하기.app\" ]; then\n"));
}

TEST(WorkflowAppPath, TakesTheBundleThreeLevelsUp) {
    struct Case {
        std::string executable;
        std::string app_path;
    };
    const std::string kDefault = "/Applications/ZEMA 공유하기.app";
    // The result is the folder three levels above the executable when its name ends in ".app" and
    // has more than that extension; otherwise the default. For /X.app/Contents/MacOS/engine that
    // folder is /X.app, while for /a/X.app/Contents/engine it is /a, so the default is used.
    const Case cases[] = {
        {"/Applications/ZEMA 공유하기.app/Contents/MacOS/zema-share-engine",
         "/Applications/ZEMA 공유하기.app"},
        {"/Users/me/Desktop/Test Build.app/Contents/MacOS/zema-share-engine",
         "/Users/me/Desktop/Test Build.app"},
        {"/X.app/Contents/MacOS/engine", "/X.app"},
        {"/usr/local/bin/zema-share-engine", kDefault},
        {"zema-share-engine", kDefault},
        {"/a/.app/Contents/MacOS/engine", kDefault},  // a hidden name, not an extension
        {"/a/X.app/Contents/engine", kDefault},       // only two levels
        {"/a/X.apps/Contents/MacOS/engine", kDefault},
        {"/a/X.app/Contents/MacOS/engine", "/a/X.app"},
    };
    for (const auto& c : cases) EXPECT_EQ(workflow_app_path(c.executable), c.app_path) << c.executable;
}

TEST_F(ServicesWorkflowTest, FailuresCarryTheirPrefixes) {
    std::string engine = make_program(sandbox_, "build/zema-share-engine", "engine");
    struct Case {
        const char* name;
        std::string blocker;
        bool as_folder;
        std::string prefix;
    };
    // Each blocker makes one step fail, as in the Linux installer: a file in place of the Services
    // folder, or a folder in place of either file.
    const Case cases[] = {
        {"services folder", "home/Library/Services", false, "Services 폴더 생성 실패: "},
        {"info plist", "home/Library/Services/ZEMA Pass Dock로 공유하기.workflow/Contents/Info.plist", true,
         "Info.plist 생성 실패: "},
        {"document", "home/Library/Services/ZEMA Pass Dock로 공유하기.workflow/Contents/document.wflow", true,
         "document.wflow 생성 실패: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_);
        if (c.as_folder) {
            sandbox_.make_dir(c.blocker);
        } else {
            sandbox_.write_file(c.blocker, "in the way");
        }
        Status installed = write_services_workflow(home_, data_dir_, engine);
        ASSERT_FALSE(installed.ok());
        EXPECT_TRUE(installed.error().starts_with(c.prefix)) << installed.error();
        EXPECT_GT(installed.error().size(), c.prefix.size());
    }

    fs::remove_all(home_);
    // The bundle's folders are made before the executable path is checked, so Contents exists even
    // though the install failed.
    Status no_executable = write_services_workflow(home_, data_dir_, Error{"no path"});
    ASSERT_FALSE(no_executable.ok());
    EXPECT_EQ(no_executable.error(), "실행 경로 확인 실패: no path");
    EXPECT_TRUE(fs::is_directory(contents("")));
}

// Removal deletes the workflow bundle but keeps the stable copy, and a repeat removal still
// succeeds; symlink_status makes even a dangling link count as present.
TEST_F(ServicesWorkflowTest, RemovalTakesTheBundleAndNeverFollowsALink) {
    std::string engine = make_program(sandbox_, "build/zema-share-engine", "engine");
    ASSERT_TRUE(write_services_workflow(home_, data_dir_, engine).ok());
    ASSERT_TRUE(remove_services_workflow(home_).ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(services_workflow_path(home_))));
    EXPECT_TRUE(path_exists(data_dir_ + "/bin/zema-share"));
    EXPECT_TRUE(remove_services_workflow(home_).ok());

    // A link in the bundle's place goes; what it points to stays.
    std::string elsewhere = sandbox_.write_file("elsewhere/keep.txt", "keep");
    // A link at the bundle's path points at a real folder; removal must delete the link itself and
    // leave keep.txt in place, so it must not descend through the link.
    sandbox_.make_symlink(sandbox_.join("elsewhere"),
                          "home/Library/Services/ZEMA Pass Dock로 공유하기.workflow");
    ASSERT_TRUE(remove_services_workflow(home_).ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(services_workflow_path(home_))));
    EXPECT_EQ(TempDir::read_file(elsewhere), "keep");
}

}  // namespace
}  // namespace zema
