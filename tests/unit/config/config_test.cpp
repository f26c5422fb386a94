/*
 * Checks where the desktop configuration is kept, how it is written and read back, and which
 * stored texts count as a valid record. The ConfigTest fixture points HOME into a fresh TempDir
 * and removes USERPROFILE, so data_dir, load_config, save_config, ensure_data_dir and
 * forget_account all act on a sandbox folder that does not exist at first. ParseConfig tests call
 * parse_config directly on text and need no files. Tests that change the environment again use a
 * nested ScopedEnv limited to a block or a loop pass.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/path_util.h"
#include "support/temp_dir.h"

namespace zema {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Every test sees a home directory inside its own sandbox that does not exist yet.
class ConfigTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so sandbox_ exists before home_ is joined from it;
    // home_ itself is never created, which MissingFileLoadsDefaults depends on.
    ConfigTest() : home_(sandbox_.join("users/me")) {
        env_.set("HOME", home_);
        // USERPROFILE is cleared so HOME alone decides the data folder, and TMPDIR points into the
        // sandbox so any temporary-folder fallback stays inside it too.
        env_.unset("USERPROFILE");
        env_.set("TMPDIR", sandbox_.join("tmp"));
    }

    // These paths follow the layout DataDirFollowsTheEnvironment expects: a dot-folder directly
    // under HOME, with the JSON file inside it.
    std::string data_dir_path() const { return home_ + "/.zema-pass-dock"; }
    std::string config_file() const { return data_dir_path() + "/desktop_config.json"; }

    // The sandbox-relative path matches config_file() only because home_ is sandbox/users/me;
    // change both together.
    void write_config(const std::string& text) {
        sandbox_.write_file("users/me/.zema-pass-dock/desktop_config.json", text);
    }

    TempDir sandbox_;
    ScopedEnv env_;
    std::string home_;
};

TEST_F(ConfigTest, DataDirFollowsTheEnvironment) {
    struct Case {
        std::optional<std::string> home;
        std::optional<std::string> profile;
        std::optional<std::string> tmpdir;
        std::string expected;
    };
    // The rows fix a priority order. A usable HOME wins and a trailing slash is dropped, so "/"
    // gives "/.zema-pass-dock" with no double slash. An empty HOME, or one that is not valid
    // UTF-8, falls back to USERPROFILE, and an invalid USERPROFILE falls back to TMPDIR. Below
    // TMPDIR the folder name has no leading dot, and "/tmp" is used when all three are unset.
    const Case cases[] = {
        {"/home/kim", "/profile", "/t", "/home/kim/.zema-pass-dock"},
        {"/home/kim/", std::nullopt, std::nullopt, "/home/kim/.zema-pass-dock"},
        {"/", std::nullopt, std::nullopt, "/.zema-pass-dock"},
        {"/home/김", std::nullopt, std::nullopt, "/home/김/.zema-pass-dock"},
        {std::nullopt, "/profile", "/t", "/profile/.zema-pass-dock"},
        {"/home/\xFF", "/profile", "/t", "/profile/.zema-pass-dock"},
        {"", "/profile", "/t", "/profile/.zema-pass-dock"},
        {std::nullopt, "/bad\xC3", "/t", "/t/zema-pass-dock"},
        {std::nullopt, std::nullopt, "/var/folders/xy/T/", "/var/folders/xy/T/zema-pass-dock"},
        {std::nullopt, std::nullopt, std::nullopt, "/tmp/zema-pass-dock"},
    };
    for (const Case& c : cases) {
        // A fresh ScopedEnv for each row keeps one row's settings out of the next; unset also
        // removes the value the fixture set.
        ScopedEnv scoped;
        for (auto [name, value] :
             {std::pair{"HOME", c.home}, {"USERPROFILE", c.profile}, {"TMPDIR", c.tmpdir}}) {
            if (value) {
                scoped.set(name, *value);
            } else {
                scoped.unset(name);
            }
        }
        // The expected path is streamed so a failing row can be identified; config_path must
        // always be the data folder plus the fixed file name.
        EXPECT_EQ(data_dir(), c.expected) << c.expected;
        EXPECT_EQ(config_path(), c.expected + "/desktop_config.json");
    }
}

// A missing file gives a default-built record whose server_url is kDefaultServerUrl, and access()
// must fail afterwards, showing that loading creates nothing on disk.
TEST_F(ConfigTest, MissingFileLoadsDefaults) {
    DesktopConfig config = load_config();
    EXPECT_EQ(config, DesktopConfig{});
    EXPECT_EQ(config.server_url, kDefaultServerUrl);
    EXPECT_NE(::access(data_dir_path().c_str(), F_OK), 0) << "loading must not create the folder";
}

TEST_F(ConfigTest, SaveWritesTheExactLayoutOwnerOnly) {
    DesktopConfig config;
    config.server_url = "https://links.example.org/";
    config.api_key = "k\"\\ey";
    config.username = "김철수";
    config.org_name = "line\nbreak\ttab";
    config.admin_name = std::string("ctl\x01", 4);
    config.role = "";

    ASSERT_TRUE(save_config(config).ok());
    // Fixes the output byte for byte: two-space indent, the keys in this order, and no newline
    // after the closing brace.
    const std::string expected =
        "{\n"
        "  \"server_url\": \"https://links.example.org/\",\n"
        "  \"api_key\": \"k\\\"\\\\ey\",\n"
        "  \"username\": \"김철수\",\n"
        "  \"org_name\": \"line\\nbreak\\ttab\",\n"
        "  \"admin_name\": \"ctl\\u0001\",\n"
        "  \"role\": \"\"\n"
        "}";
    EXPECT_EQ(TempDir::read_file(config_file()), expected);
    // Owner-only modes: 0600 for the file and 0700 for the data folder that save_config creates.
    EXPECT_EQ(TempDir::mode_of(config_file()), 0600u);
    EXPECT_EQ(TempDir::mode_of(data_dir_path()), 0700u);
    // Round trip: reading the written file back yields an equal record.
    EXPECT_EQ(load_config(), config);
}

// The old file has a wider mode (0644) and is longer than the new text. Saving must narrow the
// mode to 0600 and leave no tail of the old bytes, so the content equals serialize_config exactly.
TEST_F(ConfigTest, SaveTightensAnExistingFile) {
    write_config(
        "old contents that are longer than the new ones will be, to check truncation ......"
        "......................................................................................"
        "......................................................................................");
    ASSERT_EQ(::chmod(config_file().c_str(), 0644), 0);
    ASSERT_TRUE(save_config(DesktopConfig{}).ok());
    EXPECT_EQ(TempDir::mode_of(config_file()), 0600u);
    EXPECT_EQ(TempDir::read_file(config_file()), serialize_config(DesktopConfig{}));
}

TEST_F(ConfigTest, SaveReportsFolderAndFileFailures) {
    // HOME is a regular file: the data folder cannot be made below it.
    std::string file_home = sandbox_.write_file("plainfile", "x");
    {
        // With HOME set to a regular file, creating the data folder below it fails with ENOTDIR.
        // The status holds the fixed folder-error prefix plus system_error_text for that errno.
        ScopedEnv scoped;
        scoped.set("HOME", file_home);
        Status status = save_config(DesktopConfig{});
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), "설정 폴더 생성 실패: " + system_error_text(ENOTDIR));
    }
    // The configuration file's name is taken by a folder.
    sandbox_.make_dir("users/me/.zema-pass-dock/desktop_config.json");
    // HOME is the fixture's again here. A folder occupying the config file's path makes the write
    // fail with EISDIR, which is reported under the file-save prefix.
    Status status = save_config(DesktopConfig{});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "설정 파일 저장 실패: " + system_error_text(EISDIR));
}

// An existing folder with mode 0755 is accepted as it is; ensure_data_dir does not narrow its
// mode, although save_config narrows the file's mode.
TEST_F(ConfigTest, EnsureDataDirAcceptsAnExistingFolder) {
    sandbox_.make_dir("users/me/.zema-pass-dock");
    ASSERT_EQ(::chmod(data_dir_path().c_str(), 0755), 0);
    EXPECT_TRUE(ensure_data_dir().ok());
    EXPECT_EQ(TempDir::mode_of(data_dir_path()), 0755u);
}

// All six keys present, each with a string value; several tests below use this as their base text.
const char* const kFull = R"({"server_url": "https://s.example", "api_key": "key", "username": "u", )"
                          R"("org_name": "o", "admin_name": "a", "role": "r"})";

TEST(ParseConfig, AcceptsOnlyTheCompleteRecord) {
    struct Case {
        const char* label;
        std::string text;
        bool accepted;
    };
    const std::string six_reordered =
        R"({"role": "r", "admin_name": "a", "org_name": "o", "username": "u", "api_key": "key", )"
        R"("server_url": "https://s.example"})";
    // Accepted: exactly one top-level object with each of the six keys once as a string, in any
    // order, plus trailing whitespace. Extra keys may repeat, may hold any type, and may contain a
    // nested "role" that does not count. A repeated required key, or any non-string, null or
    // missing value, rejects the whole text.
    const Case cases[] = {
        {"full", kFull, true},
        {"any order", six_reordered, true},
        {"extras of any type, repeated",
         R"({"x": [1, {"y": null, "y": 2}], "x": true, "server_url": "https://s.example", "api_key": "key",)"
         R"( "username": "u", "org_name": "o", "admin_name": "a", "role": "r", "z": {"role": 5}})",
         true},
        {"trailing whitespace", std::string(kFull) + " \n\t\r\n", true},
        {"missing role",
         R"({"server_url": "https://s.example", "api_key": "key", "username": "u", "org_name": "o", )"
         R"("admin_name": "a"})",
         false},
        {"null role",
         R"({"server_url": "https://s.example", "api_key": "key", "username": "u", "org_name": "o", )"
         R"("admin_name": "a", "role": null})",
         false},
        {"numeric key",
         R"({"server_url": "https://s.example", "api_key": 12, "username": "u", "org_name": "o", )"
         R"("admin_name": "a", "role": "r"})",
         false},
        {"object value",
         R"({"server_url": "https://s.example", "api_key": {}, "username": "u", "org_name": "o", )"
         R"("admin_name": "a", "role": "r"})",
         false},
        {"array value",
         R"({"server_url": "https://s.example", "api_key": ["k"], "username": "u", "org_name": "o", )"
         R"("admin_name": "a", "role": "r"})",
         false},
        {"duplicate key",
         R"({"server_url": "https://s.example", "api_key": "key", "api_key": "key", "username": "u", )"
         R"("org_name": "o", "admin_name": "a", "role": "r"})",
         false},
        {"trailing text", std::string(kFull) + " x", false},
        {"two objects", std::string(kFull) + kFull, false},
        {"array root", std::string("[") + kFull + "]", false},
        {"string root", R"("server_url")", false},
        {"empty", "", false},
        {"truncated", std::string(kFull).substr(0, 40), false},
        {"comment", std::string("// c\n") + kFull, false},
    };
    for (const Case& c : cases) {
        DesktopConfig out;
        // username is preset so that the rejected rows can show parse_config leaves out unchanged
        // on failure instead of partly filling it.
        out.username = "untouched";
        bool accepted = parse_config(c.text, out);
        EXPECT_EQ(accepted, c.accepted) << c.label;
        if (accepted) {
            EXPECT_EQ(out.server_url, "https://s.example") << c.label;
            EXPECT_EQ(out.api_key, "key") << c.label;
            EXPECT_EQ(out.role, "r") << c.label;
        } else {
            EXPECT_EQ(out.username, "untouched") << c.label;
        }
    }
}

TEST(ParseConfig, BlankServerUrlTakesTheDefaultOthersStay) {
    struct Case {
        const char* stored;
        std::string expected;
    };
    // A server_url that is empty or contains only whitespace, including the JSON-escaped tab and
    // newline and the ideographic space U+3000, is replaced by kDefaultServerUrl. A non-blank URL
    // with surrounding spaces is kept exactly as stored, without trimming.
    const Case cases[] = {
        {"", kDefaultServerUrl},
        {"   ", kDefaultServerUrl},
        {" \\t\\n\u3000", kDefaultServerUrl},
        {"https://s.example/", "https://s.example/"},
        {" https://s.example ", " https://s.example "},
    };
    for (const Case& c : cases) {
        // The stored string is inserted into the JSON text unescaped, so the backslashes in the
        // third row are read as JSON escapes.
        std::string text = std::string(R"({"server_url": ")") + c.stored +
                           R"(", "api_key": "key", "username": "u", "org_name": "o", "admin_name": "a", )"
                           R"("role": "r"})";
        DesktopConfig out;
        ASSERT_TRUE(parse_config(text, out)) << text;
        EXPECT_EQ(out.server_url, c.expected) << text;
        EXPECT_EQ(out.api_key, "key");
        EXPECT_EQ(out.admin_name, "a");
    }
}

TEST_F(ConfigTest, UnusableFilesLoadAsDefaultsAndStayUntouched) {
    // Replaces the quoted value u with a byte that is not valid UTF-8. The second text breaks off
    // mid-object; both must load as defaults with the file bytes left unchanged.
    const std::string invalid_utf8 =
        std::string(kFull).replace(std::string(kFull).find("\"u\""), 3, "\"\xFF\"");
    for (const std::string& text : {invalid_utf8, std::string("{\"server_url\": ")}) {
        write_config(text);
        EXPECT_EQ(load_config(), DesktopConfig{});
        EXPECT_EQ(TempDir::read_file(config_file()), text);
    }
}

// An unknown key is accepted on load but not kept: saving the loaded record writes only the six
// known fields.
TEST_F(ConfigTest, ExtraKeysAreDroppedOnTheNextSave) {
    write_config(std::string(kFull).insert(1, R"("theme": "dark", )"));
    DesktopConfig loaded = load_config();
    EXPECT_EQ(loaded.api_key, "key");
    ASSERT_TRUE(save_config(loaded).ok());
    EXPECT_EQ(TempDir::read_file(config_file()), serialize_config(loaded));
}

// With no file present, forget_account still writes the default record. With a full record it
// keeps server_url and resets every other field to its default.
TEST_F(ConfigTest, ForgetAccountKeepsOnlyTheServerUrl) {
    ASSERT_TRUE(forget_account().ok());
    EXPECT_EQ(TempDir::read_file(config_file()), serialize_config(DesktopConfig{}));

    write_config(kFull);
    ASSERT_TRUE(forget_account().ok());
    DesktopConfig expected;
    expected.server_url = "https://s.example";
    EXPECT_EQ(load_config(), expected);
}

}  // namespace
}  // namespace zema
