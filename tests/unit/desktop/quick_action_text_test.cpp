// The texts the installers write: both property lists (checked by real plist parsers),
// the launcher scripts (run by a real POSIX shell), the desktop entry (checked by the
// freedesktop validator and launched through GIO) and the Nautilus script.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/process.h"
#include "desktop/quick_action.h"
#include "desktop/script_helpers.h"
#include "support/temp_dir.h"

namespace zema {
namespace {

using testing::lines_of;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_for_record;
using testing::write_recorder;

// Together with kDoctype this is the exact prefix expect_plist_framing requires, so a generator
// that changes the declaration's quoting or drops its newline fails framing before any parser
// runs.
constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr const char* kDoctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// A folder name holding every character the shell escaping must neutralise.
constexpr const char* kAwkwardName = "odd \"quoted\" $HOME `date` back\\slash 공유";

// The property list as a real parser reads it, key order kept.
nlohmann::ordered_json read_plist(const std::string& path) {
    // Python's plistlib does the parsing and json.dumps writes the result back out;
    // ensure_ascii=False keeps non-ASCII text as raw UTF-8, and writing to stdout.buffer bypasses
    // the locale's text encoding, so the bytes can be compared with the expected JSON literals.
    auto run = run_and_capture("/usr/bin/python3",
                               {"-c",
                                "import json, plistlib, sys\n"
                                "with open(sys.argv[1], 'rb') as f:\n"
                                "    data = plistlib.load(f)\n"
                                "sys.stdout.buffer.write(json.dumps(data, ensure_ascii=False).encode())\n",
                                path});
    // Both a failure to start Python and a nonzero exit from the parser record a test failure and
    // return a null value, which then differs from any expected document.
    if (!run.ok()) {
        ADD_FAILURE() << run.error();
        return {};
    }
    if (run.value().exit_status != 0) {
        ADD_FAILURE() << run.value().standard_error;
        return {};
    }
    return nlohmann::ordered_json::parse(run.value().standard_output);
}

// A second, independent parser: plistutil must convert the XML to a binary plist, and the output
// file must begin with the binary magic, so a run that exits 0 without writing output still fails
// through value_or("").
void expect_plistutil_accepts(TempDir& sandbox, const std::string& path) {
    std::string converted = sandbox.join("converted.bin");
    auto run = run_and_capture("/usr/bin/plistutil", {"-i", path, "-o", converted});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run.value().exit_status, 0) << run.value().standard_error << run.value().standard_output;
    EXPECT_TRUE(TempDir::read_file(converted).value_or("").starts_with("bplist00"));
}

// Every element line sits four spaces deeper than the dict or array around it; the root
// dict starts at the left margin like the plist element.
void expect_indented_by_nesting(const std::string& xml) {
    // A closing tag steps out before its indent is checked and an opening tag steps in after, so a
    // <dict> and its </dict> share one indent. For example, the root <dict> is at 0, a <key>
    // inside it is at 4, and the entries of an <array> at 4 are at 8.
    int depth = 0;
    for (const auto& line : lines_of(xml)) {
        // The prolog and the plist element itself are skipped, so the root dict counts as depth 0.
        if (line.starts_with("<?xml") || line.starts_with("<!DOCTYPE") || line.starts_with("<plist") ||
            line == "</plist>") {
            continue;
        }
        size_t indent = line.find_first_not_of(' ');
        // An empty or all-space line has no indent to measure, and because the helper returns
        // void, the ASSERT ends the check at that line.
        ASSERT_NE(indent, std::string::npos) << "blank line";
        std::string body = line.substr(indent);
        if (body == "</dict>" || body == "</array>") --depth;
        EXPECT_EQ(indent, static_cast<size_t>(4 * depth)) << line;
        if (body == "<dict>" || body == "<array>") ++depth;
    }
    // Unbalanced dict or array tags leave depth nonzero. Tabs are rejected separately, since only
    // spaces are counted as indent.
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(xml.find('\t'), std::string::npos);
}

// The prefix fixes every byte up to the opening root <dict>, and the suffix requires a newline
// after </plist>.
void expect_plist_framing(const std::string& xml) {
    EXPECT_TRUE(
        xml.starts_with(std::string(kXmlDeclaration) + kDoctype + "<plist version=\"1.0\">\n<dict>\n"));
    EXPECT_TRUE(xml.ends_with("</dict>\n</plist>\n"));
}

// Key order in this literal matters: plistlib keeps the file's order, json.dumps keeps it, and
// ordered_json keeps it, so the dump(2) comparison fails if the generated document lists keys
// differently.
nlohmann::ordered_json expected_workflow(const std::string& command) {
    auto expected = nlohmann::ordered_json::parse(R"({
        "AMApplicationBuild": "523",
        "AMApplicationVersion": "2.10",
        "AMDocumentVersion": "2",
        "actions": [{
            "action": {
                "AMAccepts": {"Container": "List", "Optional": true, "Types": ["com.apple.cocoa.path"]},
                "AMActionVersion": "2.0.3",
                "AMApplication": ["Automator"],
                "AMParameterProperties": {"COMMAND_STRING": {}, "CheckedForUserDefaultShell": {},
                                          "inputMethod": {}, "shell": {}, "source": {}},
                "AMProvides": {"Container": "List", "Types": ["com.apple.cocoa.path"]},
                "ActionBundlePath": "/System/Library/Automator/Run Shell Script.action",
                "ActionName": "Run Shell Script",
                "ActionParameters": {"COMMAND_STRING": null, "CheckedForUserDefaultShell": true,
                                     "inputMethod": 1, "shell": "/bin/zsh", "source": ""},
                "BundleIdentifier": "com.apple.RunShellScript",
                "CFBundleVersion": "2.0.3",
                "CanShowSelectedItemsWhenRun": false,
                "CanShowWhenRun": true,
                "Category": ["AMCategoryUtilities"],
                "Class Name": "RunShellScriptAction",
                "InputUUID": "6C9E2B90-7A1E-42F1-9A2B-1A2B3C4D5E6F",
                "Keywords": ["Shell", "Script"],
                "OutputUUID": "7D8F3C01-8B2F-43E2-AB3C-2B3C4D5E6F70",
                "UUID": "8E904D12-9C30-44D3-BC4D-3C4D5E6F7081",
                "UnlocalizedApplications": ["Automator"]
            },
            "isViewVisible": true
        }],
        "connectors": {},
        "workflowMetaData": {
            "applicationBundleID": "com.apple.finder",
            "applicationBundleIDsByPath": {"/System/Library/CoreServices/Finder.app": "com.apple.finder"},
            "applicationPath": "/System/Library/CoreServices/Finder.app",
            "applicationPaths": ["/System/Library/CoreServices/Finder.app"],
            "inputTypeIdentifier": "com.apple.Automator.fileSystemObject",
            "outputTypeIdentifier": "com.apple.Automator.nothing",
            "presentationMode": 15,
            "processesInput": 0,
            "serviceApplicationBundleID": "com.apple.finder",
            "serviceApplicationPath": "/System/Library/CoreServices/Finder.app",
            "serviceInputTypeIdentifier": "com.apple.Automator.fileSystemObject",
            "serviceOutputTypeIdentifier": "com.apple.Automator.nothing",
            "serviceProcessesInput": 0,
            "systemImageName": "NSActionTemplate",
            "useAutomaticInputType": 0,
            "workflowTypeIdentifier": "com.apple.Automator.servicesMenu"
        }
    })");
    // COMMAND_STRING is null in the literal and set here to the unescaped script, because the
    // plist parser undoes the XML escaping.
    expected["actions"][0]["action"]["ActionParameters"]["COMMAND_STRING"] = command;
    return expected;
}

// Runs a script text under /bin/sh with the given arguments and working folder.
Result<ProcessOutput> run_script(const std::string& script_path, const std::vector<std::string>& args,
                                 const std::string& working_dir = "/") {
    // The outer sh gets "sh" as $0 and working_dir as $1. The inline program changes into $1,
    // shifts it off and execs a second sh with the script path and the remaining arguments, so the
    // script runs from a file with exactly the given arguments and current folder. If cd fails, &&
    // stops before exec and the outer shell exits nonzero.
    std::vector<std::string> argv = {"-c", "cd \"$1\" && shift && exec /bin/sh \"$@\"", "sh", working_dir,
                                     script_path};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_and_capture("/bin/sh", argv);
}

// Each test gets a sandbox holding a folder named kAwkwardName, a records folder for recorder
// output, and a home folder that HOME points to, so $HOME paths in a launcher resolve inside the
// sandbox.
class LauncherScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        odd_ = sandbox_.make_dir(kAwkwardName);
        sandbox_.make_dir("records");
        env_.set("HOME", sandbox_.make_dir("home"));
    }

    // The file a recorder writes its arguments into; SetUp creates records/ so the recorder's
    // final mv has a folder to land in.
    std::string record(const char* name) const { return sandbox_.join(std::string("records/") + name); }

    TempDir sandbox_;
    ScopedEnv env_;
    std::string odd_;
};

// Three checks of one text: the raw XML's exact framing and indentation, plistutil converting it,
// and plistlib's reading compared in key order with the expected service description.
TEST(InfoPlist, IsFramedIndentedAndReadsAsTheServiceDescription) {
    std::string plist = quick_action_info_plist();
    expect_plist_framing(plist);
    expect_indented_by_nesting(plist);

    TempDir sandbox;
    std::string path = sandbox.write_file("Info.plist", plist);
    expect_plistutil_accepts(sandbox, path);
    auto expected = nlohmann::ordered_json::parse(R"({"NSServices": [{
        "NSBackgroundColorName": "background",
        "NSIconName": "NSActionTemplate",
        "NSMenuItem": {"default": "ZEMA Pass Dock로 공유하기"},
        "NSMessage": "runWorkflowAsService",
        "NSRequiredContext": {"NSApplicationIdentifier": "com.apple.finder"},
        "NSSendFileTypes": ["public.item", "public.folder"]}]})");
    EXPECT_EQ(read_plist(path).dump(2), expected.dump(2));
}

TEST(WorkflowDocument, IsFramedIndentedAndReadsAsTheRunShellScriptWorkflow) {
    std::string plain = quick_action_workflow_document("echo");
    expect_plist_framing(plain);
    expect_indented_by_nesting(plain);
    // A command with no special characters appears verbatim, right after its key, at 20 spaces of
    // indent, which is the depth of the ActionParameters entries.
    EXPECT_NE(
        plain.find(
            "\n                    <key>COMMAND_STRING</key>\n                    <string>echo</string>\n"),
        std::string::npos);

    // The real launcher, from an application path with an ampersand: the parser must give
    // back the script exactly, with its plain "&", ">" and the background operator.
    std::string script =
        quick_action_launcher_script("/Applications/Tom & Jerry <1>.app", "/Users/me/bin/zema-share");
    // Escaping happens once, in xml_escape_script. The find of "&amp;" below, rather than
    // "&amp;amp;", shows the document function inserts its argument unchanged.
    std::string document = quick_action_workflow_document(xml_escape_script(script));
    EXPECT_NE(document.find("Tom &amp; Jerry &lt;1&gt;.app"), std::string::npos);
    // This is the launcher's last line: the background "&" after "2>&1" is escaped like any other
    // ampersand, and "fi" is followed directly by </string>, with no newline in between.
    EXPECT_NE(document.find("\"$@\" &gt;/dev/null 2&gt;&amp;1 &amp;\nfi</string>\n"), std::string::npos);

    TempDir sandbox;
    std::string path = sandbox.write_file("document.wflow", document);
    expect_plistutil_accepts(sandbox, path);
    // Round trip: the parsed command must equal the unescaped script, so double or missing
    // escaping would show up here.
    EXPECT_EQ(read_plist(path).dump(2), expected_workflow(script).dump(2));
}

TEST(XmlEscapeScript, EscapesAmpersandFirstAndLeavesQuotes) {
    struct Case {
        std::string script;
        std::string escaped;
    };
    // The "&lt;" case shows why "&" is replaced first: an existing entity becomes "&amp;lt;", so
    // the shell later reads the four characters literally. Quotes pass unchanged.
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a & b", "a &amp; b"},
        {"x >/dev/null 2>&1 &", "x &gt;/dev/null 2&gt;&amp;1 &amp;"},
        {"<in>", "&lt;in&gt;"},
        // An entity already in the text is escaped, not kept: the shell must see it literally.
        {"&lt;", "&amp;lt;"},
        {"\"quoted\" 'single'", "\"quoted\" 'single'"},
    };
    for (const auto& c : cases) EXPECT_EQ(xml_escape_script(c.script), c.escaped) << c.script;
}

// The exact text for a plain application path. The given path is tried first, then the fixed name
// under /Applications and under $HOME/Applications; otherwise the engine runs in the background
// with its output discarded. $HOME and "$@" stay unexpanded until run time, and there is no
// trailing newline.
TEST(FinderLauncherScript, IsTheNineLineTemplate) {
    EXPECT_EQ(
        quick_action_launcher_script("/Applications/My.app", "/Users/me/.zema-pass-dock/bin/zema-share"),
        "if [ -d \"/Applications/My.app\" ]; then\n"
        "  open -n -a \"/Applications/My.app\" --args \"$@\"\n"
        "elif [ -d \"/Applications/ZEMA 공유하기.app\" ]; then\n"
        "  open -n -a \"/Applications/ZEMA 공유하기.app\" --args \"$@\"\n"
        "elif [ -d \"$HOME/Applications/ZEMA 공유하기.app\" ]; then\n"
        "  open -n -a \"$HOME/Applications/ZEMA 공유하기.app\" --args \"$@\"\n"
        "else\n"
        "  \"/Users/me/.zema-pass-dock/bin/zema-share\" \"$@\" >/dev/null 2>&1 &\n"
        "fi");
}

TEST(ShellDoubleQuotedEscape, EscapesTheFourSpecialCharacters) {
    struct Case {
        std::string path;
        std::string escaped;
    };
    const Case cases[] = {
        {"/plain/path 공유", "/plain/path 공유"},
        {"a\"b", "a\\\"b"},
        {"$HOME", "\\$HOME"},
        {"`id`", "\\`id\\`"},
        {"back\\slash", "back\\\\slash"},
        {"'single' & <redirect>", "'single' & <redirect>"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell_double_quoted_escape(c.path), c.escaped) << c.path;
}

// Paths containing the same names as the template's placeholders still appear exactly as given,
// each in its own slot.
TEST(FinderLauncherScript, PlaceholderNamesInsidePathsAreNotReplacedAgain) {
    std::string script = quick_action_launcher_script("/x/ENGINE_PATH.app", "/y/APP_PATH");
    EXPECT_NE(script.find("[ -d \"/x/ENGINE_PATH.app\" ]"), std::string::npos);
    EXPECT_NE(script.find("  \"/y/APP_PATH\" \"$@\""), std::string::npos);
}

// A recorder named open sits first on PATH and captures its arguments. The application folder
// exists, so the first branch runs, and the awkward path and each file must arrive as separate,
// unmangled arguments.
TEST_F(LauncherScriptTest, FinderLauncherOpensTheRecordedApplicationLiterally) {
    std::string app = sandbox_.make_dir(std::string(kAwkwardName) + "/ZEMA.app");
    write_recorder(sandbox_, "fakebin/open", record("open"));
    env_.set("PATH", sandbox_.join("fakebin") + ":/usr/bin:/bin");
    std::string script =
        sandbox_.write_file("launcher.sh", quick_action_launcher_script(app, odd_ + "/engine"));

    // Spaces and non-ASCII text in the file names check that "$@" keeps each argument whole.
    auto run = run_script(script, {"/files/first one.txt", "/files/두 번째"});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run.value().exit_status, 0) << run.value().standard_error;
    // wait_for_record polls for up to ten seconds. If nothing was recorded it returns an empty
    // optional, which never equals the expected vector.
    EXPECT_EQ(
        wait_for_record(record("open")),
        (std::vector<std::string>{"-n", "-a", app, "--args", "/files/first one.txt", "/files/두 번째"}));
}

// The given application path is never created, while the fixed name under the sandbox HOME is, so
// open must receive that HOME path.
TEST_F(LauncherScriptTest, FinderLauncherFallsBackToTheUsersApplicationsFolder) {
    std::string home_app = sandbox_.make_dir("home/Applications/ZEMA 공유하기.app");
    write_recorder(sandbox_, "fakebin/open", record("open"));
    env_.set("PATH", sandbox_.join("fakebin") + ":/usr/bin:/bin");
    std::string script = sandbox_.write_file(
        "launcher.sh", quick_action_launcher_script(odd_ + "/Missing.app", odd_ + "/engine"));

    auto run = run_script(script, {"/f"});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(wait_for_record(record("open")),
              (std::vector<std::string>{"-n", "-a", home_app, "--args", "/f"}));
}

// No application folder exists, so the else branch starts the recorder at the engine path in the
// background. The script still exits 0 and prints nothing.
TEST_F(LauncherScriptTest, FinderLauncherStartsTheEngineCopyWhenNoApplicationExists) {
    std::string engine =
        write_recorder(sandbox_, std::string(kAwkwardName) + "/bin/zema-share", record("engine"));
    std::string script =
        sandbox_.write_file("launcher.sh", quick_action_launcher_script(odd_ + "/Missing.app", engine));

    // "/files/$c" must reach the engine literally, which shows "$@" is not expanded a second time.
    auto run = run_script(script, {"/files/a b", "/files/$c"});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run.value().exit_status, 0);
    EXPECT_EQ(run.value().standard_output, "");  // the engine's output is discarded
    EXPECT_EQ(wait_for_record(record("engine")), (std::vector<std::string>{"/files/a b", "/files/$c"}));
}

// Both copies exist, and only the shell copy may be started: its record must appear, and no engine
// record may exist by then.
TEST_F(LauncherScriptTest, LinuxLauncherPrefersTheShellCopy) {
    std::string shell =
        write_recorder(sandbox_, std::string(kAwkwardName) + "/bin/zema-share-app", record("shell"));
    std::string engine =
        write_recorder(sandbox_, std::string(kAwkwardName) + "/bin/zema-share", record("engine"));
    std::string script = sandbox_.write_file("launcher.sh", linux_launcher_script(shell, engine));

    auto run = run_script(script, {"/files/a b", "/files/공유"});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(wait_for_record(record("shell")), (std::vector<std::string>{"/files/a b", "/files/공유"}));
    EXPECT_FALSE(TempDir::read_file(record("engine")).has_value());
}

TEST_F(LauncherScriptTest, LinuxLauncherStartsTheEngineCopyWithoutAnyShell) {
    // find_executable returns a nonempty result when one of these files is present on this
    // machine; the engine-only expectation below could not then be relied on, so the test is
    // skipped.
    if (!find_executable({"/usr/local/bin/zema-share-app", "/usr/bin/zema-share-app"}).empty()) {
        GTEST_SKIP() << "a window shell is installed on this machine";
    }
    std::string engine =
        write_recorder(sandbox_, std::string(kAwkwardName) + "/bin/zema-share", record("engine"));
    std::string text = linux_launcher_script(odd_ + "/bin/zema-share-app", engine);
    // Unlike the Finder launcher text, this is a complete file: it starts with a shebang and ends
    // with a newline after the closing fi.
    EXPECT_TRUE(text.starts_with("#!/bin/sh\n"));
    EXPECT_TRUE(text.ends_with("\nfi\n"));
    std::string script = sandbox_.write_file("launcher.sh", text);

    auto run = run_script(script, {"/files/a b"});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run.value().standard_output, "");
    EXPECT_EQ(wait_for_record(record("engine")), (std::vector<std::string>{"/files/a b"}));
}

// The selection comes from one of two sources. When the variable is set, its lines are used and
// the positional arguments are ignored. Otherwise each argument is used, with relative ones joined
// to the current folder, which run_script sets to shown.
TEST_F(LauncherScriptTest, NautilusScriptPassesTheSelectionAsAbsolutePaths) {
    std::string launcher =
        write_recorder(sandbox_, std::string(kAwkwardName) + "/bin/launcher", record("launcher"));
    std::string script = sandbox_.write_file("nautilus.sh", nautilus_script_text(launcher));
    std::string shown = sandbox_.make_dir("shown folder");

    // Newer Nautilus: absolute paths in the variable, one per line, taken literally.
    env_.set("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS", "/x/a b.txt\n/y/공유 폴더\n/z/*\n");
    auto run = run_script(script, {"ignored"}, shown);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(wait_for_record(record("launcher")),
              (std::vector<std::string>{"/x/a b.txt", "/y/공유 폴더", "/z/*"}));

    // Without the variable the arguments count, relative ones against the shown folder.
    ::unlink(record("launcher").c_str());
    env_.unset("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS");
    // Relative names, including "*", are joined to the shown folder as text, while the absolute
    // path passes unchanged.
    run = run_script(script, {"rel name.txt", "/abs/file", "*"}, shown);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(wait_for_record(record("launcher")),
              (std::vector<std::string>{shown + "/rel name.txt", "/abs/file", shown + "/*"}));
}

// The launcher path contains a double quote, a dollar sign, a backquote, a backslash and a percent
// sign, each of which the Exec value must escape.
TEST(DesktopEntry, HasTheEntryKeysAndEscapesTheLauncherPath) {
    std::string entry = desktop_entry_text("/h/a \"b\" $c `d` \\e 100%/zema-share-launcher");
    std::vector<std::string> lines = lines_of(entry);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[Desktop Entry]");
    EXPECT_TRUE(entry.ends_with("\n"));
    // has matches whole lines exactly. In the Exec check below, for example, the path's \e first
    // gains a backslash from Exec quoting (\\e), and then the string escape doubles both
    // backslashes (\\\\e); "b" becomes \"b\" and then \\"b\\".
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("Type=Application"));
    EXPECT_TRUE(has("Name=ZEMA Pass Dock로 공유하기"));
    EXPECT_TRUE(has("NoDisplay=true"));
    EXPECT_TRUE(has("MimeType=application/octet-stream;inode/directory;"));
    // Exec quoting (\ " ` $ get a backslash, % doubles), then the string escape of "\".
    EXPECT_TRUE(has(R"(Exec="/h/a \\"b\\" \\$c \\`d\\` \\\\e 100%%/zema-share-launcher" %F)")) << entry;
}

// The written entry is checked by two real tools: the validator must exit 0 and report no "error",
// and gio launch must run its Exec line so that the recorder receives each file as a separate
// argument.
TEST(DesktopEntry, PassesTheValidatorAndLaunchesThroughGio) {
    TempDir sandbox;
    // GIO checks the program before expanding "%%", so a "%" is left out of this path.
    std::string launcher =
        write_recorder(sandbox, std::string(kAwkwardName) + "/launcher", sandbox.join("record"));
    std::string entry = sandbox.write_file("zema-share.desktop", desktop_entry_text(launcher));

    auto validated = run_and_capture("/usr/bin/desktop-file-validate", {entry});
    ASSERT_TRUE(validated.ok()) << validated.error();
    EXPECT_EQ(validated.value().exit_status, 0) << validated.value().standard_output;
    EXPECT_EQ(validated.value().standard_output.find("error"), std::string::npos)
        << validated.value().standard_output;

    // %F in the Exec line expands to the two files as separate arguments; the space and the
    // non-ASCII name must arrive unchanged.
    auto launched = run_and_capture("/usr/bin/gio", {"launch", entry, "/files/a b.txt", "/files/공유"});
    ASSERT_TRUE(launched.ok()) << launched.error();
    EXPECT_EQ(launched.value().exit_status, 0) << launched.value().standard_error;
    EXPECT_EQ(wait_for_record(sandbox.join("record")),
              (std::vector<std::string>{"/files/a b.txt", "/files/공유"}));
}

}  // namespace
}  // namespace zema
