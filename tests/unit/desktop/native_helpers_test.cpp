// The platform-neutral pieces of the clipboard / chooser / window helpers.
#include "desktop/native_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zema {
namespace {

// Pins the exact sizes of both chooser scripts, so any edit to their text, even whitespace, must
// update these counts; the Folder script is a single line, while the Files script starts with a
// line feed and ends with a line feed plus twelve spaces of indentation.
TEST(ChooserScript, HasTheExactLengthsAndFraming) {
    std::string folder = chooser_script(PickKind::Folder);
    EXPECT_EQ(folder.size(), 80u);
    EXPECT_EQ(folder.find('\n'), std::string::npos);

    std::string files = chooser_script(PickKind::Files);
    EXPECT_EQ(files.size(), 370u);
    EXPECT_EQ(files.front(), '\n');
    EXPECT_EQ(files.substr(files.size() - 13), "\n            ");
    // Only the line inside the repeat block is indented one level deeper.
    EXPECT_NE(files.find("\n                set outText to outText & (POSIX path of anItem) & linefeed\n"),
              std::string::npos);
}

TEST(ParseChooserOutput, TrimsAndDropsEmptyLines) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<std::string> paths;
    };
    // Lines are split on line feeds; carriage returns, spaces and tabs at either end are trimmed;
    // lines left empty are dropped; inner spaces and order are kept; a byte that is not valid
    // UTF-8 becomes U+FFFD, encoded as EF BF BD.
    const Case cases[] = {
        {"empty", "", {}},
        {"only line feeds", "\n\n\r\n", {}},
        {"folder with trailing slash", "/Users/kim/공유/\n", {"/Users/kim/공유/"}},
        {"trailing empty lines", "/a/b.txt\n/a/c.txt\n\n\n", {"/a/b.txt", "/a/c.txt"}},
        {"carriage returns", "/a/b.txt\r\n/a/c.txt\r\n", {"/a/b.txt", "/a/c.txt"}},
        {"spaces around", "   /a/b c.txt  \n\t/a/d.txt\t\n", {"/a/b c.txt", "/a/d.txt"}},
        {"no final line feed", "/a/b.txt\n/a/c.txt", {"/a/b.txt", "/a/c.txt"}},
        {"inner spaces kept", "/a/two  spaces.txt\n", {"/a/two  spaces.txt"}},
        {"order kept", "/z\n/a\n/m\n", {"/z", "/a", "/m"}},
        {"invalid UTF-8 replaced", "/a/\xff.txt\n", {"/a/\xEF\xBF\xBD.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_chooser_output(c.output), c.paths);
    }
}

}  // namespace
}  // namespace zema
