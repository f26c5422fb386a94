/*
 * Tests the name helpers used when walking a selection, and the tree scan itself. normalize_name,
 * lower_case and is_skipped_name are checked on fixed strings. ScanTreeTest builds real files,
 * folders, links and a FIFO in a TempDir and checks scan_tree's error text (nullopt on success)
 * together with the ScanCounters it fills. Counters carry over between calls within a test, which
 * the limit tests use to reach a boundary and then cross it.
 */
#include "config/names.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "common/path_util.h"
#include "support/temp_dir.h"

namespace zema {
namespace {

using testing::TempDir;

TEST(NormalizeName, ComposesCanonicallyOnly) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // The last row splits its literal because a hex escape takes every following hex digit:
    // written together, \xFF and b would form one escape instead of an invalid byte followed by b,
    // which is expected to become U+FFFD.
    const Case cases[] = {
        // 사진 as initial consonant + vowel jamo, and 보고서 likewise.
        {"\u1109\u1161\u110C\u1175\u11AB", "사진"},
        {"\u1107\u1169\u1100\u1169\u1109\u1165.pdf", "보고서.pdf"},
        {"Cafe\u0301", "Caf\u00E9"},
        {"사진 2024.zip", "사진 2024.zip"},
        // Compatibility forms are left alone.
        {"\uFF21\uFB01", "\uFF21\uFB01"},
        {"", ""},
        {"a\xFF"
         "b",
         "a\uFFFD"
         "b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_name(c.input), c.expected) << c.input;
    }
}

// Lowering works per code point beyond ASCII (Latin and Greek), and text in a script without case,
// such as Hangul, is unchanged.
TEST(LowerCase, MapsEachCodePoint) {
    EXPECT_EQ(lower_case("MP4"), "mp4");
    EXPECT_EQ(lower_case("Mov"), "mov");
    EXPECT_EQ(lower_case("\u00C4\u0391"), "\u00E4\u03B1");
    EXPECT_EQ(lower_case("한글"), "한글");
}

TEST(IsSkippedName, ExactNamesAndAppleDoublePrefix) {
    struct Case {
        std::string_view name;
        bool skipped;
    };
    // Matching is exact and case-sensitive. Only the listed names, "Icon" followed by one carriage
    // return, and names that begin with "._" (even "._" alone) are skipped. Names that differ in
    // case, have a trailing space or extra character, or contain "._" after the start are kept.
    const Case cases[] = {
        {".DS_Store", true},   {"__MACOSX", true},     {"Thumbs.db", true},   {"desktop.ini", true},
        {"Icon\r", true},      {"._photo.jpg", true},  {"._", true},          {".ds_store", false},
        {"thumbs.db", false},  {"Desktop.ini", false}, {"Icon", false},       {"Icon\r\n", false},
        {".gitignore", false}, {"_.txt", false},       {".DS_Store ", false}, {"a._b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_skipped_name(c.name), c.skipped) << c.name;
    }
}

class ScanTreeTest : public ::testing::Test {
protected:
    TempDir sandbox_;
    // Shared by every scan_tree call in a test, so totals add up across calls.
    ScanCounters counters_;
};

TEST_F(ScanTreeTest, SkipsClutterAtAnyDepthButNotLookalikes) {
    std::string root = sandbox_.make_dir("share");
    sandbox_.write_file("share/.DS_Store", "xxxxxxxx");
    sandbox_.write_file("share/._report.pdf", "xxxx");
    sandbox_.write_file("share/Icon\r", "xx");
    sandbox_.write_file("share/report.pdf", "0123456789");
    sandbox_.write_file("share/__MACOSX/inner.txt", "never counted");
    sandbox_.write_file("share/sub/Thumbs.db", "xxx");
    sandbox_.write_file("share/sub/thumbs.db", "abc");
    sandbox_.make_dir("share/empty");

    // Expects two files and 13 bytes: report.pdf (10 bytes) and sub/thumbs.db (3 bytes). The
    // skipped files, everything under __MACOSX and the empty folder add nothing.
    EXPECT_EQ(scan_tree(root, counters_), std::nullopt);
    EXPECT_EQ(counters_.file_count, 2u);
    EXPECT_EQ(counters_.total_bytes, 13u);
}

TEST_F(ScanTreeTest, SelectedSkippedFolderCountsNothing) {
    sandbox_.write_file("__MACOSX/a.txt", "abc");
    // The skip rule also applies to the selected root: a skipped folder adds no files and gives no
    // error.
    EXPECT_EQ(scan_tree(sandbox_.join("__MACOSX"), counters_), std::nullopt);
    EXPECT_EQ(counters_.file_count, 0u);
}

// The links point at a folder and a file above the raw-size limit, and at nothing. None is
// followed or reported, and a selected root that is itself a link adds nothing, so only a.txt (1
// file, 4 bytes) is counted.
TEST_F(ScanTreeTest, NeverFollowsSymbolicLinks) {
    sandbox_.sparse_file("big/huge.bin", kMaxScanRawBytes + 1);
    sandbox_.write_file("share/a.txt", "abcd");
    sandbox_.make_symlink(sandbox_.join("big"), "share/to_big");
    sandbox_.make_symlink(sandbox_.join("big/huge.bin"), "share/to_huge");
    sandbox_.make_symlink(sandbox_.join("missing"), "share/dangling");
    std::string selected_link = sandbox_.make_symlink(sandbox_.join("big"), "selected_link");

    EXPECT_EQ(scan_tree(sandbox_.join("share"), counters_), std::nullopt);
    EXPECT_EQ(scan_tree(selected_link, counters_), std::nullopt);
    EXPECT_EQ(counters_.file_count, 1u);
    EXPECT_EQ(counters_.total_bytes, 4u);
}

// 5000 one-byte files reach kMaxScanFiles exactly and pass. The next file makes the count 5001 and
// fails, and its 5 bytes are not added, so the total stays at 5000.
TEST_F(ScanTreeTest, FileCountLimitIsInclusiveAndStopsBeforeAddingSize) {
    std::string root = sandbox_.make_dir("many");
    for (uint64_t i = 0; i < kMaxScanFiles; ++i) sandbox_.write_file("many/f" + std::to_string(i), "x");

    EXPECT_EQ(scan_tree(root, counters_), std::nullopt);
    EXPECT_EQ(counters_.file_count, 5000u);
    EXPECT_EQ(counters_.total_bytes, 5000u);

    std::string extra = sandbox_.write_file("extra.bin", "12345");
    EXPECT_EQ(scan_tree(extra, counters_), "폴더 내 파일 수가 너무 많습니다 (최대 5000개까지 공유 가능).");
    EXPECT_EQ(counters_.file_count, 5001u);
    EXPECT_EQ(counters_.total_bytes, 5000u);
}

TEST_F(ScanTreeTest, FileCountLimitEndsTheWalk) {
    std::string root = sandbox_.make_dir("many");
    for (uint64_t i = 0; i < kMaxScanFiles + 10; ++i) sandbox_.write_file("many/f" + std::to_string(i), "x");

    // The walk stops at the first file over the limit, so the count is 5001, not 5010.
    EXPECT_EQ(scan_tree(root, counters_), "폴더 내 파일 수가 너무 많습니다 (최대 5000개까지 공유 가능).");
    EXPECT_EQ(counters_.file_count, 5001u);
}

// Two halves add up to exactly kMaxScanRawBytes (1610612736, which is 1.5 × 1024³) and pass. One
// more byte exceeds the limit; unlike the file-count case, that byte is added before the error is
// returned.
TEST_F(ScanTreeTest, RawSizeLimitIsInclusive) {
    const std::string message =
        "폴더·묶음 원본 용량이 너무 큽니다 (압축 후 최대 500MB까지만 공유 가능 / 동영상은 개별 파일 우클릭 "
        "시 "
        "1GB 지원).";
    std::string root = sandbox_.make_dir("raw");
    sandbox_.sparse_file("raw/a.bin", kMaxScanRawBytes / 2);
    sandbox_.sparse_file("raw/b.bin", kMaxScanRawBytes / 2);
    EXPECT_EQ(kMaxScanRawBytes, 1610612736u);
    EXPECT_EQ(scan_tree(root, counters_), std::nullopt);
    EXPECT_EQ(counters_.total_bytes, kMaxScanRawBytes);

    std::string one_more = sandbox_.write_file("one.bin", "!");
    EXPECT_EQ(scan_tree(one_more, counters_), message);
    EXPECT_EQ(counters_.total_bytes, kMaxScanRawBytes + 1);
}

TEST_F(ScanTreeTest, TotalSaturatesInsteadOfWrapping) {
    // Starts 3 below the maximum. Adding 10 bytes clamps the total at the maximum instead of
    // wrapping around to 6, and because that total is over the raw limit an error is returned.
    counters_.total_bytes = std::numeric_limits<uint64_t>::max() - 3;
    std::string file = sandbox_.write_file("ten.bin", "0123456789");
    EXPECT_TRUE(scan_tree(file, counters_).has_value());
    EXPECT_EQ(counters_.total_bytes, std::numeric_limits<uint64_t>::max());
}

TEST_F(ScanTreeTest, MissingPathReportsSystemText) {
    // A missing path gives the path-check prefix followed by the system text for ENOENT.
    EXPECT_EQ(scan_tree(sandbox_.join("gone"), counters_), "경로 확인 실패: " + system_error_text(ENOENT));
}

TEST_F(ScanTreeTest, OtherFileTypesArePassedOver) {
    std::string fifo = sandbox_.join("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO is neither counted nor reported as an error.
    EXPECT_EQ(scan_tree(fifo, counters_), std::nullopt);
    EXPECT_EQ(counters_.file_count, 0u);
}

// Holds every free descriptor but one, so the selected folder opens and its subfolder
// cannot: a listing failure that does not depend on permissions (tests run as root).
class DescriptorExhaustion {
public:
    // Lowers the soft descriptor limit, duplicates stderr until that fails, then frees one
    // descriptor. Opening the selected folder takes that last descriptor, so opening its subfolder
    // fails with EMFILE.
    explicit DescriptorExhaustion(rlim_t limit) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            int fd = ::dup(STDERR_FILENO);
            if (fd < 0) break;
            held_.push_back(fd);
        }
        if (!held_.empty()) {
            ::close(held_.back());
            held_.pop_back();
        }
    }
    // Closes every held descriptor and restores the saved limit, so later tests can open files
    // again.
    ~DescriptorExhaustion() {
        for (int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

TEST_F(ScanTreeTest, UnlistableSubfolderEndsTheScan) {
    sandbox_.write_file("share/sub/inner.txt", "abc");
    std::string root = sandbox_.join("share");
    std::optional<std::string> result;
    {
        DescriptorExhaustion exhaustion(256);
        // The exhaustion is confined to this block, so the expectations run after the limit is
        // restored. inner.txt is never reached, which leaves file_count at 0.
        result = scan_tree(root, counters_);
    }
    EXPECT_EQ(result, "폴더 읽기 실패: " + system_error_text(EMFILE));
    EXPECT_EQ(counters_.file_count, 0u);
}

}  // namespace
}  // namespace zema
