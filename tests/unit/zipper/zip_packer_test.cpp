/*
 * Exercises pack_selection end to end: each test builds a tree of files in a sandbox, packs a
 * selection of paths into an archive under TMPDIR, and checks the result with independent readers
 * (a Python zipfile script, unzip, zipinfo and 7z). SetUp points TMPDIR at a fresh directory so
 * files_in_temp sees only what the packer left behind, and pack resets the shared progress counter
 * before every call. Failures that need another user, a resource limit or a private mount run the
 * packer in a forked child, which sends its outcome and its temporary directory's listing back
 * over a pipe. Cap tests compare against the packer's exact limit message.
 */
#include "zipper/zip_packer.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/path_util.h"
#include "config/config.h"
#include "support/temp_dir.h"
#include "zipper/deflate_queue.h"

namespace zema {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The exact text the packer returns when the archive would outgrow its cap; the system file-size
// limit case expects it too, so the tests compare it verbatim.
constexpr char kLimitMessage[] = "폴더/파일 압축 후 크기가 최대 허용 한도(500MB)를 초과하여 중단되었습니다.";

// Exit code and combined stdout and stderr of a shell command; status stays -1 when popen fails or
// the command ends by a signal.
struct CommandResult {
    int status = -1;
    std::string output;
};

// Wraps text in single quotes for the shell and turns each embedded quote into '\'' (close,
// escaped quote, reopen), so it's.zip becomes 'it'\''s.zip' and reaches the command as one
// argument.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

CommandResult run(const std::string& command) {
    CommandResult result;
    // Appending 2>&1 folds stderr into the captured output, so a failing tool's complaint shows up
    // in the assertion message.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
    // pclose yields a wait status; only a normal exit gives a usable code, anything else maps to
    // -1.
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Python's zipfile reads the archive independently of the writer: it checks every
// CRC, decodes names as UTF-8 only when the entry's flag says so, and shows the raw
// header fields.
constexpr char kInspectScript[] = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    entries = []
    for info in archive.infolist():
        entries.append({
            "name": info.filename, "flags": info.flag_bits, "date": list(info.date_time),
            "mode": info.external_attr >> 16, "system": info.create_system,
            "version": info.create_version, "method": info.compress_type,
            "data": archive.read(info).hex()})
    print(json.dumps({"first_bad": archive.testzip(), "entries": entries}))
)";

// One archive member as the inspection script reports it: flags is the general purpose bit field,
// date the six fields from year to second, mode the high half of external_attr, system and version
// the creator fields, method the compression type and data the decompressed bytes.
struct Entry {
    std::string name;
    unsigned flags = 0;
    std::vector<int> date;
    unsigned mode = 0;
    unsigned system = 0;
    unsigned version = 0;
    unsigned method = 0;
    std::string data;
};

// Rebuilds bytes from the script's hex two digits at a time; a trailing odd digit is dropped, so
// "4a0" gives the single byte 0x4a.
std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Mersenne Twister output cut to bytes: incompressible, and the same for the same seed.
std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Compressible text mixing multibyte and ASCII words; the index (i*7 + i/3) mod 6 picks words 0,
// 1, 2, 4 for i = 0 to 3, so the order does not repeat with a short period. The final resize can
// cut a multibyte character in half.
std::string text_bytes(size_t size) {
    static const char* const words[] = {"공유 ", "share ", "folder ", "파일 ", "archive ", "link\n"};
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) text += words[(i * 7 + i / 3) % std::size(words)];
    text.resize(size);
    return text;
}

class ZipPackerTest : public ::testing::Test {
protected:
    // The packer writes its archive into TMPDIR, so each test gets its own empty one inside the
    // sandbox.
    void SetUp() override {
        temp_ = dir_.make_dir("tmp");
        env_.set("TMPDIR", temp_);
    }

    // done_ is zeroed first so it reflects only this call's progress.
    Result<std::string> pack(const std::vector<std::string>& paths, uint64_t limit = kArchiveLimitBytes) {
        done_ = 0;
        return pack_selection(paths, done_, limit);
    }

    // Packs and expects success; the archive's path.
    std::string pack_ok(const std::vector<std::string>& paths) {
        // On failure the error is recorded and an empty path returned, so later checks fail rather
        // than crash.
        auto packed = pack(paths);
        EXPECT_TRUE(packed.ok()) << packed.error();
        return packed.ok() ? packed.value() : std::string();
    }

    std::vector<std::string> files_in_temp() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(temp_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // Parsing with exceptions off returns a discarded value for unreadable output, which is
    // reported as a failure with no entries. A non-null first_bad names the first member whose CRC
    // did not match.
    std::vector<Entry> inspect(const std::string& archive) {
        const std::string script = dir_.write_file("inspect.py", kInspectScript);
        const CommandResult result = run("/usr/bin/python3 " + quoted(script) + " " + quoted(archive));
        EXPECT_EQ(result.status, 0) << result.output;
        std::vector<Entry> entries;
        const auto json = nlohmann::json::parse(result.output, nullptr, false);
        if (json.is_discarded()) {
            ADD_FAILURE() << "unreadable inspection: " << result.output;
            return entries;
        }
        EXPECT_TRUE(json["first_bad"].is_null()) << "CRC mismatch in " << json["first_bad"];
        for (const auto& item : json["entries"]) {
            Entry entry;
            entry.name = item["name"].get<std::string>();
            entry.flags = item["flags"].get<unsigned>();
            entry.date = item["date"].get<std::vector<int>>();
            entry.mode = item["mode"].get<unsigned>();
            entry.system = item["system"].get<unsigned>();
            entry.version = item["version"].get<unsigned>();
            entry.method = item["method"].get<unsigned>();
            entry.data = from_hex(item["data"].get<std::string>());
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    // Entry name to content, for archives without duplicate names.
    std::map<std::string, std::string> contents(const std::string& archive) {
        std::map<std::string, std::string> by_name;
        for (Entry& entry : inspect(archive)) {
            // A duplicate name would otherwise be dropped silently, so emplace's result is checked
            // and the clashing name reported.
            EXPECT_TRUE(by_name.emplace(entry.name, std::move(entry.data)).second) << entry.name;
        }
        return by_name;
    }

    TempDir dir_;
    ScopedEnv env_;
    std::string temp_;
    // Passed by reference to pack_selection, which advances it as it goes; atomic because file
    // data is compressed on several threads.
    std::atomic<uint64_t> done_{0};
};

TEST_F(ZipPackerTest, PacksFilesUnderTheFolderNameAndLeavesOutJunkDirectoriesAndSpecialFiles) {
    const std::string big = text_bytes(150000) + random_bytes(70000, 1);
    dir_.write_file("src/project/a.txt", "hello\n");
    dir_.write_file("src/project/.hidden", "dot names other than the junk ones stay");
    dir_.write_file("src/project/one/two/three.txt", "deep");
    dir_.write_file("src/project/big.bin", big);
    dir_.write_file("src/project/empty.txt", "");
    dir_.make_dir("src/project/empty/inner");
    // Every one of these must be left out: metadata files by name, "._" files at any depth and
    // anything inside a __MACOSX folder at any depth.
    for (const char* junk : {".DS_Store", "._a.txt", "Thumbs.db", "desktop.ini", "Icon\r", "one/._photo.jpg",
                             "__MACOSX/inside.txt", "one/__MACOSX/x/y.txt"}) {
        dir_.write_file(std::string("src/project/") + junk, "junk");
    }
    // A FIFO is a special file; the packer must skip it, since opening it for reading would block.
    ASSERT_EQ(::mkfifo(dir_.join("src/project/pipe").c_str(), 0644), 0);

    const std::string archive = pack_ok({dir_.join("src/project")});
    // Empty folders give no entries; only regular files appear, each under the selected folder's
    // own name.
    const std::map<std::string, std::string> expected = {
        {"project/a.txt", "hello\n"},
        {"project/.hidden", "dot names other than the junk ones stay"},
        {"project/one/two/three.txt", "deep"},
        {"project/big.bin", big},
        {"project/empty.txt", ""},
    };
    EXPECT_EQ(contents(archive), expected);
    // Progress counts uncompressed bytes of packed files only: 6 for a.txt, 39 for .hidden, 4 for
    // three.txt plus big; junk and the empty file add nothing.
    EXPECT_EQ(done_.load(), 6u + 39u + 4u + big.size());

    // unzip -t reads every member back and checks its CRC; both the exit code and the summary line
    // must say so.
    const CommandResult test = run("/usr/bin/unzip -t " + quoted(archive));
    EXPECT_EQ(test.status, 0) << test.output;
    EXPECT_NE(test.output.find("No errors detected"), std::string::npos) << test.output;
}

// File data is compressed in blocks on several threads and joined again in order;
// sizes around the block size and many small entries in a row must come back intact.
TEST_F(ZipPackerTest, FilesOfEverySizeAroundTheBlockSizeAndManySmallFilesComeBackIntact) {
    const size_t block = DeflateQueue::kBlockBytes;
    std::map<std::string, std::string> expected;
    uint64_t total = 0;
    // Sizes straddle one and two block boundaries, including zero; even sizes get text and odd
    // sizes random bytes, so both paths of the compressor are crossed.
    const size_t sizes[] = {0, 1, block - 1, block, block + 1, 2 * block, 2 * block + 12345};
    for (size_t size : sizes) {
        const std::string content =
            size % 2 == 0 ? text_bytes(size) : random_bytes(size, static_cast<unsigned>(size));
        const std::string name = "set/size_" + std::to_string(size) + ".bin";
        dir_.write_file("src/" + name, content);
        expected[name] = content;
        total += size;
    }
    // 150 small files of growing length (i*13 text bytes after a header line) put many short
    // entries back to back.
    for (int i = 0; i < 150; ++i) {
        const std::string content =
            "small file " + std::to_string(i) + "\n" + text_bytes(static_cast<size_t>(i * 13));
        const std::string name = "set/small/" + std::to_string(i) + ".txt";
        dir_.write_file("src/" + name, content);
        expected[name] = content;
        total += content.size();
    }
    EXPECT_EQ(contents(pack_ok({dir_.join("src/set")})), expected);
    EXPECT_EQ(done_.load(), total);
}

TEST_F(ZipPackerTest, EveryEntryIsADeflatedRegularFileWithMode0644Dated1980) {
    dir_.write_file("src/docs/report.txt", text_bytes(5000));
    dir_.write_file("src/docs/sub/data.bin", random_bytes(3000, 2));
    dir_.write_file("src/note.txt", "single file");
    // A selected folder is stored under its own name and a selected file at the top level, giving
    // three entries.
    const std::string archive = pack_ok({dir_.join("src/docs"), dir_.join("src/note.txt")});

    const std::vector<Entry> entries = inspect(archive);
    ASSERT_EQ(entries.size(), 3u);
    // Every member carries fixed metadata: 1980-01-01 00:00, regular file with mode 0644, creator
    // system 3, version 20, method 8 (deflate), and neither the UTF-8 flag 0x0800 nor the
    // encryption flag 0x0001 for these ASCII names.
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.date, (std::vector<int>{1980, 1, 1, 0, 0, 0}));
        EXPECT_EQ(entry.mode, 0100644u);
        EXPECT_EQ(entry.system, 3u);
        EXPECT_EQ(entry.version, 20u);
        EXPECT_EQ(entry.method, 8u);
        EXPECT_EQ(entry.flags & 0x0800, 0u);
        EXPECT_EQ(entry.flags & 0x0001, 0u);
    }

    // zipinfo's own long listing: permissions, then the date and time columns.
    const CommandResult listing = run("/usr/bin/unzip -Z -l " + quoted(archive));
    ASSERT_EQ(listing.status, 0) << listing.output;
    for (const std::string name : {"docs/report.txt", "docs/sub/data.bin", "note.txt"}) {
        // Each member's line must show -rw-r--r--, the defN method column, the date 80-Jan-01
        // 00:00 and then its name.
        const std::regex line("\n-rw-r--r-- [^\n]* defN 80-Jan-01 00:00 " + name + "\n");
        EXPECT_TRUE(std::regex_search(listing.output, line)) << name << "\n" << listing.output;
    }
}

TEST_F(ZipPackerTest, NamesAreStoredComposedWithTheUtf8FlagOnlyWhenNotAscii) {
    struct Case {
        const char* raw;
        const char* stored;
        bool utf8_flag;
    };
    // Decomposed sequences must be stored composed, and an invalid byte such as 0xFF becomes the
    // replacement character U+FFFD, whose UTF-8 form is EF BF BD.
    const Case cases[] = {
        // 한글 as the file system of macOS returns it: conjoining jamo.
        {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xB3\xE1\x86\xAF.txt", "한글.txt", true},
        {"caf\x65\xCC\x81.txt", "caf\xC3\xA9.txt", true},
        {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt", true},
        {"plain.txt", "plain.txt", false},
    };
    // The selected folder's own name is normalised too: 사진 decomposed.
    const std::string folder = "\xE1\x84\x89\xE1\x85\xA1\xE1\x84\x8C\xE1\x85\xB5\xE1\x86\xAB";
    // Each file holds its raw name as content, so the data check ties a stored name back to the
    // file it came from.
    for (const Case& c : cases) dir_.write_file("src/" + folder + "/" + c.raw, c.raw);

    const std::vector<Entry> entries = inspect(pack_ok({dir_.join("src/" + folder)}));
    ASSERT_EQ(entries.size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        // Inside the folder every name starts with the non-ASCII folder name, so the flag is
        // expected even for plain.txt.
        const std::string name = std::string("사진/") + c.stored;
        auto found =
            std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; });
        ASSERT_NE(found, entries.end());
        EXPECT_NE(found->flags & 0x0800, 0u) << "the folder name is not ASCII";
        EXPECT_EQ(found->data, c.raw);
    }

    // An ASCII-only entry name must not claim UTF-8.
    dir_.write_file("ascii/plain.txt", "x");
    const std::vector<Entry> ascii = inspect(pack_ok({dir_.join("ascii/plain.txt")}));
    ASSERT_EQ(ascii.size(), 1u);
    EXPECT_EQ(ascii[0].name, "plain.txt");
    EXPECT_EQ(ascii[0].flags & 0x0800, 0u);
    for (const Case& c : cases) {
        // Packed alone, each entry carries only its own name, so utf8_flag reflects that name by
        // itself.
        const std::vector<Entry> single = inspect(pack_ok({dir_.join("src/" + folder + "/" + c.raw)}));
        ASSERT_EQ(single.size(), 1u);
        EXPECT_EQ(single[0].name, c.stored);
        EXPECT_EQ((single[0].flags & 0x0800) != 0, c.utf8_flag) << c.stored;
    }
}

// Selected links are followed to a file or folder and stored under the link's name; links met
// while walking a folder are skipped, and a dangling selected link is dropped without an error.
TEST_F(ZipPackerTest, SelectedLinksAreFollowedWhileLinksInsideFoldersAreSkipped) {
    dir_.write_file("real/file.txt", "target file");
    dir_.write_file("real/dir/x.txt", "inside linked folder");
    dir_.write_file("folder/own.txt", "own");
    dir_.make_symlink(dir_.join("real/file.txt"), "folder/file_link");
    dir_.make_symlink(dir_.join("real/dir"), "folder/dir_link");
    dir_.make_symlink(dir_.join("real/file.txt"), "selected_file_link");
    dir_.make_symlink(dir_.join("real/dir"), "selected_dir_link");
    dir_.make_symlink(dir_.join("nowhere"), "dangling");

    const std::string archive = pack_ok({dir_.join("selected_file_link"), dir_.join("folder"),
                                         dir_.join("selected_dir_link"), dir_.join("dangling")});
    const std::map<std::string, std::string> expected = {
        {"selected_file_link", "target file"},
        {"folder/own.txt", "own"},
        {"selected_dir_link/x.txt", "inside linked folder"},
    };
    EXPECT_EQ(contents(archive), expected);
}

TEST_F(ZipPackerTest, NothingToPackGivesTheBareEndRecord) {
    dir_.make_symlink(dir_.join("nowhere"), "dangling");
    dir_.make_dir("only_junk/__MACOSX");
    dir_.write_file("only_junk/.DS_Store", "junk");
    dir_.write_file("only_junk/._photo.jpg", "junk");
    ASSERT_EQ(::mkfifo(dir_.join("fifo").c_str(), 0644), 0);

    const std::string archive =
        pack_ok({dir_.join("missing"), dir_.join("dangling"), dir_.join("only_junk"), dir_.join("fifo")});
    // With nothing to pack the archive is just the 22-byte end record: its four-byte signature
    // followed by 18 zero bytes of counts, sizes, offset and comment length.
    EXPECT_EQ(TempDir::read_file(archive), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    EXPECT_TRUE(inspect(archive).empty());
    EXPECT_EQ(done_.load(), 0u);
}

// Entries follow the selection order, and two selections producing the same name both keep their
// entries.
TEST_F(ZipPackerTest, SelectionOrderAndDuplicateNamesAreKept) {
    dir_.write_file("a/docs/x.txt", "from a");
    dir_.write_file("b/docs/x.txt", "from b");
    dir_.write_file("c/sub/f.txt", "parent named item");
    const std::vector<Entry> entries =
        inspect(pack_ok({dir_.join("a/docs"), dir_.join("b/docs"), dir_.join("c/sub/..")}));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "docs/x.txt");
    EXPECT_EQ(entries[0].data, "from a");
    EXPECT_EQ(entries[1].name, "docs/x.txt");
    EXPECT_EQ(entries[1].data, "from b");
    // A path without a last component of its own is packed as "item".
    EXPECT_EQ(entries[2].name, "item/sub/f.txt");
}

TEST_F(ZipPackerTest, TemporaryArchiveIsPrivateAndNamedByTheClock) {
    dir_.write_file("f.txt", "x");
    const std::string first = pack_ok({dir_.join("f.txt")});
    const std::string second = pack_ok({dir_.join("f.txt")});
    // Two packs in a row must not collide on the archive name.
    EXPECT_NE(first, second);
    for (const std::string& archive : {first, second}) {
        EXPECT_EQ(std::filesystem::path(archive).parent_path(), std::filesystem::path(temp_));
        // The archive sits directly in TMPDIR, is named zema_share_ plus a number without a
        // leading zero, and is readable only by its owner.
        EXPECT_TRUE(std::regex_match(file_name_of(archive), std::regex("zema_share_[1-9][0-9]*\\.zip")))
            << archive;
        EXPECT_EQ(TempDir::mode_of(archive), 0600u);
    }
}

TEST_F(ZipPackerTest, MissingTemporaryDirectoryGivesTheCreateMessage) {
    // Pointing TMPDIR at a missing directory makes creating the archive fail with ENOENT.
    env_.set("TMPDIR", dir_.join("no_such_dir"));
    dir_.write_file("f.txt", "x");
    auto packed = pack({dir_.join("f.txt")});
    ASSERT_FALSE(packed.ok());
    EXPECT_EQ(packed.error(), "임시 압축파일 생성 실패: " + system_error_text(ENOENT));
}

// The writer reports a refused write late or not at all (it can finish with 0 over a
// truncated entry), so every cap below the real size, wherever it falls (a local
// header, entry data, a patched header, the central directory, the end record),
// must end in the limit message with nothing left behind.
TEST_F(ZipPackerTest, EveryCapBelowTheArchiveSizeStopsWithTheLimitMessage) {
    dir_.write_file("src/set/text.txt", text_bytes(2000));
    dir_.write_file("src/set/sub/noise.bin", random_bytes(700, 3));
    dir_.write_file("src/set/sub/empty.txt", "");
    const std::vector<std::string> selection = {dir_.join("src/set")};
    // One unlimited pack learns the exact archive size; that archive is deleted so files_in_temp
    // starts empty for the sweep.
    const std::string full = pack_ok(selection);
    const uint64_t full_size = std::filesystem::file_size(full);
    std::filesystem::remove(full);
    // 700 random bytes barely compress, so the archive must exceed them and the sweep crosses the
    // noise entry's data.
    ASSERT_GT(full_size, 700u);

    // Each cap from 0 to one byte short must fail with the limit message and leave TMPDIR empty;
    // ASSERT stops at the first cap that does not, instead of flooding the output.
    for (uint64_t cap = 0; cap < full_size; ++cap) {
        auto packed = pack(selection, cap);
        ASSERT_FALSE(packed.ok()) << "cap " << cap << " of " << full_size;
        ASSERT_EQ(packed.error(), kLimitMessage) << "cap " << cap;
        ASSERT_TRUE(files_in_temp().empty()) << "cap " << cap;
    }
    // A cap equal to the full size must succeed and produce the same size.
    auto exact = pack(selection, full_size);
    ASSERT_TRUE(exact.ok()) << exact.error();
    EXPECT_EQ(std::filesystem::file_size(exact.value()), full_size);
}

TEST_F(ZipPackerTest, OversizedSelectionStopsAtTheCapWithoutReadingEverything) {
    // Four 1 MiB random files against a 300 KiB cap: the cap falls inside the first file's
    // compressed data.
    const size_t file_size = 1 << 20;
    for (int i = 0; i < 4; ++i) {
        dir_.write_file("src/photos/" + std::to_string(i) + ".jpg", random_bytes(file_size, 10 + i));
    }
    auto packed = pack({dir_.join("src/photos")}, 300 * 1024);
    ASSERT_FALSE(packed.ok());
    EXPECT_EQ(packed.error(), kLimitMessage);
    EXPECT_TRUE(files_in_temp().empty());
    // Progress counts what the writer accepted, which stops near the cap.
    EXPECT_GT(done_.load(), 0u);
    // Staying below 2 MiB shows packing stopped within the first two files rather than reading all
    // four.
    EXPECT_LT(done_.load(), 2 * file_size);
}

// Outcome of packing in a child process whose conditions the parent cannot or should not
// take on itself (another user, a resource limit, a private mount).
struct ChildPack {
    // Set when prepare could not create the condition; the case is then reported as skipped.
    bool skipped = false;
    std::string skip_reason;
    // Set only when packing failed; empty when it succeeded.
    std::optional<std::string> error;
    // Files in the child's temporary directory after packing, the archive included.
    std::vector<std::string> temp_files;
};

// prepare() runs in the child before packing and returns why the case cannot run there, or "".
ChildPack pack_in_child(const std::vector<std::string>& paths, const std::function<std::string()>& prepare) {
    ChildPack outcome;
    // The child answers over this pipe: a tag byte S (skipped, then the reason), P (packed) or E
    // (then the error), followed by NUL-separated names of files in its temporary directory.
    int channel[2];
    if (::pipe(channel) != 0) {
        ADD_FAILURE() << "pipe: " << system_error_text(errno);
        return outcome;
    }
    const pid_t child = ::fork();
    // _exit skips the parent's exit handlers and test teardown, which the forked copy must not run
    // a second time.
    if (child == 0) {
        ::close(channel[0]);
        std::string reply;
        if (std::string reason = prepare(); !reason.empty()) {
            reply = "S" + reason;
        } else {
            // The child's own counter; progress is not checked across the fork.
            std::atomic<uint64_t> done{0};
            auto packed = pack_selection(paths, done);
            reply = packed.ok() ? "P" : "E" + packed.error();
            std::error_code ec;
            // Lists the temporary directory as prepare left it, so leftovers from a failed pack
            // reach the parent.
            for (const auto& entry : std::filesystem::directory_iterator(system_temp_dir(), ec)) {
                reply += '\0' + entry.path().filename().string();
            }
        }
        (void)write_all(channel[1], reply);
        ::_exit(0);
    }
    ::close(channel[1]);
    // The read loop only sees EOF because the parent has already closed its own write end; the
    // child's copy closes when it exits.
    std::string reply;
    char chunk[1024];
    ssize_t n;
    while ((n = ::read(channel[0], chunk, sizeof chunk)) > 0) reply.append(chunk, static_cast<size_t>(n));
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // An empty reply means the child ended before writing anything.
    if (reply.empty()) {
        ADD_FAILURE() << "the child gave no answer";
        return outcome;
    }
    std::vector<std::string> parts;
    // Skips the tag byte. For "Eoops\0a.zip" parts becomes {"oops", "a.zip"}: the first part is
    // the reason or error text (empty for P), the rest are file names.
    size_t start = 1;
    for (size_t zero; (zero = reply.find('\0', start)) != std::string::npos; start = zero + 1) {
        parts.push_back(reply.substr(start, zero - start));
    }
    parts.push_back(reply.substr(start));
    if (reply[0] == 'S') {
        outcome.skipped = true;
        outcome.skip_reason = parts[0];
        return outcome;
    }
    if (reply[0] == 'E') outcome.error = parts[0];
    outcome.temp_files.assign(parts.begin() + 1, parts.end());
    return outcome;
}

// Root reads every file, so permission failures need a child that has given root up.
std::string drop_root() {
    // Without root the permission checks already apply. As root the groups are cleared first, then
    // the gid, then the uid, since after setuid the process may no longer change its groups.
    if (::geteuid() != 0) return "";
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        return "cannot switch to an unprivileged user: " + system_error_text(errno);
    }
    return "";
}

TEST_F(ZipPackerTest, UnreadableFilesAndFoldersGiveTheirMessages) {
    struct Case {
        const char* name;
        const char* locked;
        mode_t mode;
        std::string message;
    };
    // A locked file's message names its path from the selected folder onward; mode 0311 leaves the
    // selected folder searchable but not listable, so opening it for listing fails.
    const Case cases[] = {
        {"file", "proj/sub/secret.txt", 0000,
         "파일 읽기 실패 (proj/sub/secret.txt): " + system_error_text(EACCES)},
        {"nested folder", "proj/sub", 0000, "폴더 열기 실패: " + system_error_text(EACCES)},
        {"selected folder", "proj", 0311, "폴더 열기 실패: " + system_error_text(EACCES)},
    };
    // Without root the child still has to reach the sandbox and write its archive there.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // The dropped child must be able to create its archive in TMPDIR.
    ASSERT_EQ(::chmod(temp_.c_str(), 0777), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.write_file("proj/a.txt", "readable");
        dir_.write_file("proj/sub/secret.txt", "secret");
        ASSERT_EQ(::chmod(dir_.join(c.locked).c_str(), c.mode), 0);
        const ChildPack packed = pack_in_child({dir_.join("proj")}, drop_root);
        // Permissions are restored before the assertions, so a failing case still leaves the tree
        // writable for the next case and for cleanup.
        ASSERT_EQ(::chmod(dir_.join(c.locked).c_str(), 0755), 0);
        ASSERT_FALSE(packed.skipped) << packed.skip_reason;
        EXPECT_EQ(packed.error, c.message);
        EXPECT_TRUE(packed.temp_files.empty());
    }
}

// A file-size resource limit makes the system itself refuse the write as "file too
// large"; that is the archive outgrowing what may be written, like our own cap.
TEST_F(ZipPackerTest, SystemFileSizeLimitGivesTheLimitMessage) {
    dir_.write_file("src/photo.jpg", random_bytes(200000, 5));
    // With SIGXFSZ ignored, writing past RLIMIT_FSIZE fails with an error instead of killing the
    // child; 50000 bytes is well below the 200000-byte random file.
    const ChildPack packed = pack_in_child({dir_.join("src/photo.jpg")}, [] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{50000, 50000};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? std::string() : "setrlimit failed";
    });
    ASSERT_FALSE(packed.skipped) << packed.skip_reason;
    EXPECT_EQ(packed.error, kLimitMessage);
    EXPECT_TRUE(packed.temp_files.empty());
}

// A full disk, on a one-page file system mounted privately for the child: the message
// depends on whether compressed data or the archive's closing records hit it.
TEST_F(ZipPackerTest, FullDiskGivesTheWriteMessages) {
    // Incompressible data whose entry fits one page while the central directory does not.
    dir_.write_file("src/fits.bin", random_bytes(3990, 6));
    const std::string probe = pack_ok({dir_.join("src/fits.bin")});
    const uint64_t full_size = std::filesystem::file_size(probe);
    std::filesystem::remove(probe);
    // Central directory header of 46 fixed bytes plus the 8-byte name fits.bin, then the 22-byte
    // end record.
    const uint64_t closing_records = 46 + 8 + 22;
    // So the local header and data fit in one 4096-byte page while the whole archive does not.
    ASSERT_LE(full_size - closing_records, 4096u);
    ASSERT_GT(full_size, 4096u);
    dir_.write_file("src/large.bin", random_bytes(300000, 7));

    struct Case {
        const char* file;
        std::string message;
    };
    // large.bin runs out of space while its compressed data is written; fits.bin's data fits and
    // only the closing records hit the full disk.
    const Case cases[] = {
        {"large.bin", "압축 데이터 기록 실패: " + system_error_text(ENOSPC)},
        {"fits.bin", "압축 중 입출력 오류: " + system_error_text(ENOSPC)},
    };
    const std::string disk = dir_.make_dir("disk");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const ChildPack packed = pack_in_child({dir_.join(std::string("src/") + c.file)}, [&] {
            // A new mount namespace with mounts made private keeps the 4096-byte tmpfs out of the
            // parent's view; without the needed privilege these calls fail and the case is
            // skipped.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4096") != 0) {
                return "no private tmpfs mount: " + system_error_text(errno);
            }
            ::setenv("TMPDIR", disk.c_str(), 1);
            return std::string();
        });
        if (packed.skipped) GTEST_SKIP() << packed.skip_reason;
        EXPECT_EQ(packed.error, c.message);
        EXPECT_TRUE(packed.temp_files.empty());
    }
}

TEST_F(ZipPackerTest, SevenZipReadsTheArchive) {
    // Besides the tool's exit code and success line, the two non-ASCII named files must be counted
    // as exactly two.
    if (::access("/usr/bin/7z", X_OK) != 0) GTEST_SKIP() << "7z is not installed";
    dir_.write_file("src/모음/문서.txt", text_bytes(20000));
    dir_.write_file("src/모음/data/raw.bin", random_bytes(90000, 4));
    const std::string archive = pack_ok({dir_.join("src/모음")});
    const CommandResult test = run("/usr/bin/7z t " + quoted(archive));
    EXPECT_EQ(test.status, 0) << test.output;
    EXPECT_NE(test.output.find("Everything is Ok"), std::string::npos) << test.output;
    EXPECT_NE(test.output.find("Files: 2"), std::string::npos) << test.output;
}

}  // namespace
}  // namespace zema
