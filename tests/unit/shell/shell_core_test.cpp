/*
 * Tests the platform-independent logic of the desktop shell that starts the sharing engine and
 * hosts its page. Launch arguments are filtered into a PendingPaths queue, and that queue is
 * drained into the engine's command line. A ReadyLineScanner reads the engine's output in chunks
 * until a ready line yields an absolute URL. Paths are then handed to the page as a script, and a
 * save request from the page is parsed and its PNG data URL decoded. Existence checks go through a
 * PathExists callback, so most tests use a fixed set of names and only a few touch a temporary
 * directory.
 */
#include "core/shell_core.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zema::shell {
namespace {

using Paths = std::vector<std::string>;

// Builds a fake existence check that answers true only for exact text found in names.
PathExists exists_in(std::set<std::string> names) {
    return [names = std::move(names)](const std::string& path) { return names.count(path) > 0; };
}

// ---- launch arguments ----

struct LaunchCase {
    const char* name;
    Paths args;
    std::set<std::string> existing;
    Paths expected;
};

// Each case lists arguments, the paths that exist and the expected queue. Two option names consume
// the argument after them, "-psn_" arguments are dropped, arguments starting with two hyphens are
// never paths, and a single hyphen does not by itself rule a path out.
TEST(LaunchArguments, KeepsOnlyExistingPathsOnce) {
    const std::vector<LaunchCase> cases = {
        {"revisions option skips its value even when a file has that name",
         {"-NSDocumentRevisionsDebugMode", "YES", "/a"},
         {"YES", "/a"},
         {"/a"}},
        {"persistence option skips its value",
         {"-ApplePersistenceIgnoreState", "/a", "/b"},
         {"/a", "/b"},
         {"/b"}},
        {"option as last argument", {"/a", "-NSDocumentRevisionsDebugMode"}, {"/a"}, {"/a"}},
        {"process serial number", {"-psn_0_4711", "/a"}, {"-psn_0_4711", "/a"}, {"/a"}},
        {"psn without underscore is a path candidate", {"-psn"}, {"-psn"}, {"-psn"}},
        {"two hyphens are never a path",
         {"--stdio-port", "--x", "/a"},
         {"--stdio-port", "--x", "/a"},
         {"/a"}},
        {"single hyphen names are path candidates", {"-notes"}, {"-notes"}, {"-notes"}},
        {"missing paths dropped", {"/missing", "/a"}, {"/a"}, {"/a"}},
        {"duplicates kept once in first order", {"/b", "/a", "/b", "/a"}, {"/a", "/b"}, {"/b", "/a"}},
        {"duplicates compare as text", {"/a/", "/a"}, {"/a", "/a/"}, {"/a/", "/a"}},
        {"nothing", {}, {}, {}},
    };
    for (const auto& c : cases) {
        PendingPaths pending;
        collect_launch_paths(c.args, exists_in(c.existing), pending);
        EXPECT_EQ(pending.paths(), c.expected) << c.name;
    }
}

TEST(LaunchArguments, PathsOpenedBeforeLaunchAreNotQueuedAgain) {
    PendingPaths pending;
    EXPECT_TRUE(pending.add("/opened"));
    // "/opened" was already queued, so collect_launch_paths does not add it a second time and the
    // queue keeps its first order.
    collect_launch_paths({"/opened", "/other"}, exists_in({"/opened", "/other"}), pending);
    EXPECT_EQ(pending.paths(), (Paths{"/opened", "/other"}));
}

TEST(LaunchArguments, RevisionsOptionBeforeRealFileOnDisk) {
    testing::TempDir dir;
    std::string yes = dir.write_file("YES", "x");
    std::string file = dir.write_file("report.pdf", "x");
    PendingPaths pending;
    // A real file named YES exists, yet it is still skipped as the option's value.
    // engine_arguments puts "--stdio-port" before the paths, and take leaves the queue empty.
    collect_launch_paths({"-NSDocumentRevisionsDebugMode", yes, file}, path_exists, pending);
    EXPECT_EQ(engine_arguments(pending.take()), (Paths{"--stdio-port", file}));
    EXPECT_TRUE(pending.empty());
}

// Symbolic links are followed, so a link to a file counts while a dangling link does not;
// directories count too, and the empty path does not.
TEST(PathExists, FollowsSymbolicLinks) {
    testing::TempDir dir;
    std::string file = dir.write_file("a.txt", "x");
    std::string folder = dir.make_dir("folder");
    std::string link = dir.make_symlink(file, "link");
    std::string dangling = dir.make_symlink(dir.join("gone"), "dangling");
    EXPECT_TRUE(path_exists(file));
    EXPECT_TRUE(path_exists(folder));
    EXPECT_TRUE(path_exists(link));
    EXPECT_FALSE(path_exists(dangling));
    EXPECT_FALSE(path_exists(dir.join("never")));
    EXPECT_FALSE(path_exists(""));
}

// ---- pending paths and open requests ----

TEST(PendingPaths, OpeningTheSamePathTwiceQueuesItOnce) {
    PendingPaths pending;
    EXPECT_TRUE(pending.add("/x/a.mov"));
    EXPECT_TRUE(pending.add("/x/b.mov"));
    EXPECT_FALSE(pending.add("/x/a.mov"));
    EXPECT_EQ(pending.paths(), (Paths{"/x/a.mov", "/x/b.mov"}));
    EXPECT_EQ(pending.take(), (Paths{"/x/a.mov", "/x/b.mov"}));
    EXPECT_TRUE(pending.empty());
    // Once handed out, the same path may be queued again for a later open.
    EXPECT_TRUE(pending.add("/x/a.mov"));
}

// Unlike PendingPaths, existing_paths only filters: order and repeats are kept.
TEST(OpenRequest, KeepsExistingPathsInOrderWithRepeats) {
    EXPECT_EQ(existing_paths({"/b", "/gone", "/a", "/b"}, exists_in({"/a", "/b"})),
              (Paths{"/b", "/a", "/b"}));
    EXPECT_TRUE(existing_paths({"/gone"}, exists_in({})).empty());
}

// Only the last path component is replaced by the engine's name, and spaces and non-ASCII text in
// the directories pass through untouched.
TEST(EngineLocation, BesideTheShellExecutable) {
    EXPECT_EQ(engine_path_beside("/Applications/ZEMA 공유하기.app/Contents/MacOS/ZEMAShareApp"),
              "/Applications/ZEMA 공유하기.app/Contents/MacOS/zema-share-engine");
    EXPECT_EQ(engine_path_beside("/opt/zema/bin/zema-share-app"), "/opt/zema/bin/zema-share-engine");
}

// ---- ready line ----

const std::string kUrl = "http://127.0.0.1:49152/?token=0123456789abcdef0123456789abcdef";

struct ReadyCase {
    std::string name;
    std::vector<std::string> chunks;
    std::optional<std::string> expected;
};

TEST(ReadyLine, RecognisesTheLineAmongOtherOutput) {
    // A match needs "ZEMA_READY" in that case at the start of a line after optional white space,
    // followed by exactly one space character. The trimmed rest must be an absolute URL, or
    // scanning goes on to later lines. A byte that is not UTF-8 stops all later recognition.
    const std::vector<ReadyCase> cases = {
        {"plain", {"ZEMA_READY " + kUrl + "\n"}, kUrl},
        {"carriage return before line feed", {"ZEMA_READY " + kUrl + "\r\n"}, kUrl},
        {"leading spaces and tabs", {"  \t ZEMA_READY " + kUrl + "\n"}, kUrl},
        {"extra space before the URL", {"ZEMA_READY   " + kUrl + "  \n"}, kUrl},
        {"no-break space after the URL", {"ZEMA_READY " + kUrl + "\xC2\xA0\n"}, kUrl},
        {"no line feed yet", {"ZEMA_READY " + kUrl}, kUrl},
        {"after another line", {"warming up\nZEMA_READY " + kUrl + "\n"}, kUrl},
        {"after an empty ready line", {"ZEMA_READY \nZEMA_READY " + kUrl + "\n"}, kUrl},
        {"after a ready line without a URL", {"ZEMA_READY not a url\nZEMA_READY " + kUrl + "\n"}, kUrl},
        {"in a later chunk", {"starting\n", "ZEMA_READY " + kUrl + "\n"}, kUrl},
        {"without the space", {"ZEMA_READY" + kUrl + "\n"}, std::nullopt},
        {"tab instead of the space", {"ZEMA_READY\t" + kUrl + "\n"}, std::nullopt},
        {"lower case", {"zema_ready " + kUrl + "\n"}, std::nullopt},
        {"error line", {"ZEMA_ERROR 포트를 열 수 없습니다.\n"}, std::nullopt},
        {"space inside the URL", {"ZEMA_READY http://127.0.0.1:1/a b\n"}, std::nullopt},
        {"prefix in the middle of a line", {"x ZEMA_READY " + kUrl + "\n"}, std::nullopt},
        {"invalid byte blocks the text", {"\xFF\nZEMA_READY " + kUrl + "\n"}, std::nullopt},
    };
    for (const auto& c : cases) {
        ReadyLineScanner scanner;
        std::optional<std::string> found;
        for (const auto& chunk : c.chunks) {
            // The URL may come from any chunk's consume, and ready_url must agree with it
            // afterwards.
            if (auto url = scanner.consume(chunk)) found = url;
        }
        EXPECT_EQ(found, c.expected) << c.name;
        EXPECT_EQ(scanner.ready_url(), c.expected) << c.name;
    }
}

TEST(ReadyLine, EveryUnicodeLineSeparatorEndsALine) {
    const std::vector<std::pair<const char*, std::string>> separators = {
        {"line feed", "\n"},
        {"carriage return", "\r"},
        {"vertical tab", "\v"},
        {"form feed", "\f"},
        {"next line U+0085", "\xC2\x85"},
        {"line separator U+2028", "\xE2\x80\xA8"},
        {"paragraph separator U+2029", "\xE2\x80\xA9"},
    };
    for (const auto& [name, sep] : separators) {
        ReadyLineScanner scanner;
        // The separator both ends the noise line and ends the ready line, and the text after it is
        // ignored.
        EXPECT_EQ(scanner.consume("noise" + sep + "ZEMA_READY " + kUrl + sep + "tail"), kUrl) << name;
    }
}

TEST(ReadyLine, SpaceSeparatorsAroundTheLineAndTheUrlAreTrimmed) {
    const std::vector<std::pair<const char*, std::string>> spaces = {
        {"tab", "\t"},
        {"no-break space U+00A0", "\xC2\xA0"},
        {"ogham space mark U+1680", "\xE1\x9A\x80"},
        {"figure space U+2007", "\xE2\x80\x87"},
        {"narrow no-break space U+202F", "\xE2\x80\xAF"},
        {"medium mathematical space U+205F", "\xE2\x81\x9F"},
        {"ideographic space U+3000", "\xE3\x80\x80"},
    };
    for (const auto& [name, space] : spaces) {
        ReadyLineScanner scanner;
        // The same space character is put before the prefix, between prefix and URL, and after the
        // URL, and all three are trimmed.
        EXPECT_EQ(scanner.consume(space + "ZEMA_READY " + space + kUrl + space + "\n"), kUrl) << name;
    }
    // A zero-width space is no white space: the URL would contain it.
    ReadyLineScanner scanner;
    EXPECT_EQ(scanner.consume("ZEMA_READY " + kUrl + "\xE2\x80\x8B\n"), std::nullopt);
}

TEST(ReadyLine, WaitsForTheRestOfASplitCharacter) {
    // "진" is EC A7 84; the first chunk stops after its first two bytes.
    ReadyLineScanner scanner;
    // The ready line is complete here, but consume still returns nothing while the last bytes form
    // an unfinished character. The second chunk completes it and brings out the URL.
    EXPECT_EQ(scanner.consume("ZEMA_READY " + kUrl + "\n\xEC\xA7"), std::nullopt);
    EXPECT_EQ(scanner.ready_url(), std::nullopt);
    EXPECT_EQ(scanner.consume("\x84행 중\n"), kUrl);
}

TEST(ReadyLine, SplitCharacterBeforeTheLine) {
    // Cuts inside the ready line itself are not tried: the engine writes that line in one piece.
    const std::string text = "상태 확인\nZEMA_READY " + kUrl + "\n";
    // The cuts run from the first byte up to the start of "ZEMA", so many of them fall inside the
    // multi-byte Korean characters.
    for (size_t cut = 1; cut <= text.find("ZEMA"); ++cut) {
        ReadyLineScanner scanner;
        auto first = scanner.consume(text.substr(0, cut));
        auto second = scanner.consume(text.substr(cut));
        // The URL may come from either call, depending on the cut.
        EXPECT_EQ(first ? first : second, std::optional<std::string>(kUrl)) << "cut at " << cut;
    }
}

TEST(ReadyLine, OutputAfterTheReadyLineIsIgnored) {
    ReadyLineScanner scanner;
    // The first valid ready line wins, and the second line in the same chunk is ignored.
    EXPECT_EQ(scanner.consume("ZEMA_READY http://127.0.0.1:1/?token=a\nZEMA_READY http://127.0.0.1:2/\n"),
              "http://127.0.0.1:1/?token=a");
    EXPECT_EQ(scanner.consume("ZEMA_READY http://127.0.0.1:3/\n"), std::nullopt);
    // Once a URL is found, even a byte that is not UTF-8 no longer changes the result.
    EXPECT_EQ(scanner.consume("\xFF"), std::nullopt);
    EXPECT_EQ(scanner.ready_url(), "http://127.0.0.1:1/?token=a");
}

TEST(Url, AbsoluteUrlSyntax) {
    // An absolute URL needs a scheme that starts with a letter followed by "://" or ':'. It must
    // have no spaces, no bad percent escapes, no non-ASCII text, no '<' and at most one '#'.
    const std::vector<std::pair<std::string, bool>> cases = {
        {kUrl, true},
        {"https://example.com/a%20b?x=1#top", true},
        {"file:///tmp/x", true},
        {"", false},
        {"127.0.0.1:8080", false},
        {"://127.0.0.1/", false},
        {"1http://x/", false},
        {"http://x/a b", false},
        {"http://x/%4", false},
        {"http://x/%zz", false},
        {"http://x/한글", false},
        {"http://x/<script>", false},
        {"http://x/#a#b", false},
        {"not a url", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_absolute_url(text), expected) << text;
}

// ---- page script ----

TEST(AddPathsScript, WrapsAJsonArrayAndTheFlag) {
    EXPECT_EQ(
        add_paths_script({"/tmp/a b", "/x/\"q\"\\.txt"}, PathMerge::Replace),
        R"(if (window.__zemaAddPaths) { window.__zemaAddPaths(["/tmp/a b","/x/\"q\"\\.txt"], true); })");
    EXPECT_EQ(add_paths_script({}, PathMerge::Add),
              "if (window.__zemaAddPaths) { window.__zemaAddPaths([], false); }");
}

TEST(AddPathsScript, NamesSurviveAsScriptText) {
    const Paths paths = {"/홈/사진 모음", "/a\xE2\x80\xA8line", "/x/</script>", "/tab\there", "/naïve.pdf"};
    auto script = add_paths_script(paths, PathMerge::Add);
    ASSERT_TRUE(script);
    // Every non-ASCII character must be escaped, yet the array must still parse back to exactly
    // the same paths.
    for (unsigned char c : *script) EXPECT_LT(c, 0x80) << "script text stays ASCII";
    const std::string head = "if (window.__zemaAddPaths) { window.__zemaAddPaths(";
    const std::string tail = ", false); }";
    ASSERT_TRUE(script->starts_with(head));
    ASSERT_TRUE(script->ends_with(tail));
    std::string array = script->substr(head.size(), script->size() - head.size() - tail.size());
    EXPECT_EQ(nlohmann::json::parse(array).get<Paths>(), paths);
}

TEST(AddPathsScript, NoScriptForBytesThatAreNotText) {
    // A single path that is not UTF-8 makes the whole call return no script, not one with that
    // path skipped.
    EXPECT_EQ(add_paths_script({"/ok", "/bad\xFF"}, PathMerge::Replace), std::nullopt);
}

// ---- saving the QR image ----

TEST(SavePngMessage, NeedsAnObjectWithTwoStrings) {
    // Only an object with string "filename" and "dataUrl" members is accepted, and extra members
    // are allowed. Missing, null or non-string members, arrays, scalars and broken JSON are
    // refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"filename":"qr_abc.png","dataUrl":"data:image/png;base64,AAAA"})", true},
        {R"({"dataUrl":"d","filename":"f","extra":1})", true},
        {R"({"filename":"qr.png"})", false},
        {R"({"filename":7,"dataUrl":"d"})", false},
        {R"({"filename":"f","dataUrl":null})", false},
        {R"(["qr.png","data:image/png;base64,AAAA"])", false},
        {R"("text")", false},
        {"null", false},
        {"{", false},
        {"", false},
    };
    for (const auto& [json, valid] : cases)
        EXPECT_EQ(parse_save_png_message(json).has_value(), valid) << json;
    auto request = parse_save_png_message(R"({"filename":"qr_봄.png","dataUrl":"data:x"})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->filename, "qr_봄.png");
    EXPECT_EQ(request->data_url, "data:x");
}

TEST(PngDataUrl, DecodesOnlyValidPngDataUrls) {
    const std::string png_signature = "\x89PNG\r\n\x1a\n";
    // The prefix must be exactly "data:image/png;base64,", and the rest must be strict padded
    // standard base 64 with no white space and at least one group.
    EXPECT_EQ(decode_png_data_url("data:image/png;base64,iVBORw0KGgo="), png_signature);
    const std::vector<std::pair<const char*, std::string>> rejected = {
        {"another image type", "data:image/jpeg;base64,iVBORw0KGgo="},
        {"svg", "data:image/svg+xml;base64,iVBORw0KGgo="},
        {"upper-case type", "data:image/PNG;base64,iVBORw0KGgo="},
        {"not base 64", "data:image/png,iVBORw0KGgo="},
        {"missing padding", "data:image/png;base64,iVBORw0KGgo"},
        {"white space", "data:image/png;base64,iVBO Rw0KGgo="},
        {"line break", "data:image/png;base64,iVBORw0K\nGgo="},
        {"foreign characters", "data:image/png;base64,iVBORw0KGg!="},
        {"url-safe alphabet", "data:image/png;base64,iVBORw0KGg-_"},
        {"padding inside", "data:image/png;base64,iV==Rw0KGgo="},
        {"nothing after the prefix", "data:image/png;base64,"},
        {"no prefix", "iVBORw0KGgo="},
    };
    for (const auto& [name, url] : rejected) EXPECT_EQ(decode_png_data_url(url), std::nullopt) << name;
}

TEST(Base64, StandardVectors) {
    // Each group of 4 characters gives 3 bytes, and '=' padding drops the last one or two.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xFB\xFF\xBF"},
        {"AAA=", std::string("\0\0", 2)},
    };
    for (const auto& [encoded, decoded] : vectors) EXPECT_EQ(decode_base64(encoded), decoded) << encoded;
    // Refused are a length not a multiple of 4, too much padding, padding before the end, and a
    // trailing line break.
    for (const char* bad : {"=", "Zg=", "Z===", "====", "Zg==Zg==", "Zm9v\n"}) {
        EXPECT_EQ(decode_base64(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace zema::shell
