/*
 * Tests how a list of paths becomes a ShareTarget: the suggested share code, the kind and size
 * limits chosen for single files, folders and mixed selections, the names shown and uploaded, and
 * the JSON form. analyze_selection runs on real entries built in a TempDir; sizes too large to
 * write are made with sparse_file. suggest_code, share_target_json and target_kind_text are
 * checked on values alone.
 */
#include "config/share_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zema {
namespace {

using testing::TempDir;

// Used to express media sizes; 500 × kMiB is the 524288000-byte document limit the expectations
// use.
constexpr uint64_t kMiB = 1024 * 1024;

TEST(SuggestCode, Examples) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Expected rule: letters, digits, Hangul syllables, '-' and '_' are kept. Each run of other
    // characters becomes one underscore, existing underscores are not merged, and leading and
    // trailing underscores are trimmed. The result is then cut to 40 characters, so the last row
    // keeps a trailing underscore. Decomposed jamo are composed first, but separate jamo and kana
    // are dropped.
    const Case cases[] = {
        {"My Report (final)", "My_Report_final"},
        {"여행 사진_외_2건", "여행_사진_외_2건"},
        {"2024.03 회의록", "2024_03_회의록"},
        {"さくら", ""},
        {"...!!!", ""},
        {"  __a - b__  ", "a_-_b"},
        {"a__b", "a__b"},
        {"Ünïcode naïve", "n_code_na_ve"},
        {"\u1109\u1161\u110C\u1175\u11AB", "사진"},
        {"\u3131\u314F", ""},  // separate jamo are not syllables
        {"파일📁이름", "파일_이름"},
        {std::string(60, 'a'), std::string(40, 'a')},
        {std::string(39, 'a') + " bc", std::string(39, 'a') + "_"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(suggest_code(c.input), c.expected) << c.input;
    }
}

TEST(SuggestCode, CountsCharactersNotBytes) {
    std::string hangul;
    for (int i = 0; i < 50; ++i) hangul += "가";
    std::string code = suggest_code(hangul);
    // 50 syllables of 3 UTF-8 bytes each, cut to 40 characters, give 120 bytes, which shows the
    // limit counts code points.
    EXPECT_EQ(code.size(), 40u * 3);
}

class AnalyzeSelectionTest : public ::testing::Test {
protected:
    TempDir sandbox_;
};

TEST_F(AnalyzeSelectionTest, NothingThatExistsIsEmpty) {
    // No paths and only missing paths both produce the Empty kind. It carries the document limit
    // of 524288000 bytes (500 × 1024 × 1024), reported as limit_mb 500, and no error message.
    for (const std::vector<std::string>& paths :
         {std::vector<std::string>{}, std::vector<std::string>{sandbox_.join("a"), sandbox_.join("b")}}) {
        ShareTarget target = analyze_selection(paths);
        EXPECT_EQ(target.kind, TargetKind::Empty);
        EXPECT_EQ(target.display_name, "선택된 파일 또는 폴더 없음");
        EXPECT_EQ(target.upload_filename, "");
        EXPECT_EQ(target.suggested_code, "");
        EXPECT_EQ(target.item_count, 0u);
        EXPECT_EQ(target.file_count, 0u);
        EXPECT_EQ(target.raw_bytes, 0u);
        EXPECT_EQ(target.limit_bytes, 524288000u);
        EXPECT_EQ(target.limit_mb, 500u);
        EXPECT_FALSE(target.needs_zip || target.force_3day_expiry || target.valid);
        EXPECT_EQ(target.error_message, std::nullopt);
        EXPECT_TRUE(target.paths.empty());
    }
}

TEST_F(AnalyzeSelectionTest, MissingPathsAreDropped) {
    std::string pdf = sandbox_.write_file("doc.pdf", "%PDF");
    // The missing path is dropped before the kind is chosen, so the single PDF counts as one item
    // and is shared directly.
    ShareTarget target = analyze_selection({sandbox_.join("gone.pdf"), pdf});
    EXPECT_EQ(target.kind, TargetKind::DirectDocument);
    EXPECT_EQ(target.item_count, 1u);
    EXPECT_EQ(target.paths, std::vector<std::string>{pdf});
    EXPECT_TRUE(target.valid);
}

struct DirectCase {
    const char* name;
    uint64_t size;
    TargetKind kind;
    bool valid;
    bool force_3day;
    uint64_t limit_bytes;
    uint64_t limit_mb;
    std::optional<std::string> error;
};

TEST_F(AnalyzeSelectionTest, SingleFilesAreSharedDirectlyWithinTheirLimits) {
    // Media extensions match regardless of case and get the 1 GiB limit. Media over 500 MiB forces
    // 3-day expiry (600 MiB and exactly 1 GiB do, 500 MiB does not). Limits are inclusive.
    // Zero-byte files are rejected and report the document limit even as mp4. Messages give the
    // size in MiB to one decimal: 1200000000 / 1048576 gives 1144.4, and 524288001 gives 500.0.
    const DirectCase cases[] = {
        {"empty.png", 0, TargetKind::DirectDocument, false, false, 524288000, 500,
         "빈 파일(0바이트)은 공유할 수 없습니다."},
        {"empty.mp4", 0, TargetKind::DirectDocument, false, false, 524288000, 500,
         "빈 파일(0바이트)은 공유할 수 없습니다."},
        {"clip.MOV", 600 * kMiB, TargetKind::DirectMedia, true, true, 1073741824, 1024, std::nullopt},
        {"song.mp3", 500 * kMiB, TargetKind::DirectMedia, true, false, 1073741824, 1024, std::nullopt},
        {"edge.mkv", 1073741824, TargetKind::DirectMedia, true, true, 1073741824, 1024, std::nullopt},
        {"movie.mp4", 1200000000, TargetKind::DirectMedia, false, false, 1073741824, 1024,
         "동영상·오디오 파일 크기(1144.4MB)가 최대 허용 한도(1GB / 1024MB)를 초과했습니다."},
        {"report.pdf", 524288000, TargetKind::DirectDocument, true, false, 524288000, 500, std::nullopt},
        {"report.pdf", 524288001, TargetKind::DirectDocument, false, false, 524288000, 500,
         "문서·압축 파일 크기(500.0MB)가 최대 허용 한도(500MB)를 초과했습니다."},
        {"sheet.XLSX", 10, TargetKind::DirectDocument, true, false, 524288000, 500, std::nullopt},
    };
    for (const DirectCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
        // Each row gets its own TempDir, so rows that share a name, such as the two report.pdf
        // sizes, do not collide.
        TempDir dir;
        std::string path = dir.sparse_file(c.name, c.size);
        ShareTarget target = analyze_selection({path});
        EXPECT_EQ(target.kind, c.kind);
        EXPECT_EQ(target.valid, c.valid);
        EXPECT_EQ(target.force_3day_expiry, c.force_3day);
        EXPECT_EQ(target.limit_bytes, c.limit_bytes);
        EXPECT_EQ(target.limit_mb, c.limit_mb);
        EXPECT_EQ(target.error_message, c.error);
        EXPECT_EQ(target.display_name, c.name);
        EXPECT_EQ(target.upload_filename, c.name);
        EXPECT_EQ(target.raw_bytes, c.size);
        EXPECT_EQ(target.item_count, 1u);
        EXPECT_EQ(target.file_count, 1u);
        EXPECT_FALSE(target.needs_zip);
    }
}

TEST_F(AnalyzeSelectionTest, SingleFileOfOtherTypeIsPacked) {
    struct Case {
        const char* name;
        const char* upload_filename;
    };
    // Any other single file is zipped under its own name. Only the last extension is replaced with
    // .zip; a name that only starts with a dot, or has no dot, gets .zip appended.
    const Case cases[] = {
        {"photo.png", "photo.zip"},
        {"backup.tar.gz", "backup.tar.zip"},
        {".profile", ".profile.zip"},
        {"README", "README.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.write_file(c.name, "data");
        ShareTarget target = analyze_selection({path});
        EXPECT_EQ(target.kind, TargetKind::AutoZip);
        EXPECT_EQ(target.display_name, c.name);
        EXPECT_EQ(target.upload_filename, c.upload_filename);
        EXPECT_EQ(target.item_count, 1u);
        EXPECT_EQ(target.file_count, 1u);
        EXPECT_EQ(target.raw_bytes, 4u);
        EXPECT_TRUE(target.needs_zip);
        EXPECT_TRUE(target.valid);
        EXPECT_EQ(target.limit_bytes, 524288000u);
    }
}

TEST_F(AnalyzeSelectionTest, OneFolderKeepsItsFullName) {
    sandbox_.write_file("사진/a.jpg", "1");
    sandbox_.write_file("사진/b.jpg", "22");
    sandbox_.write_file("사진/sub/c.jpg", "333");
    sandbox_.write_file("사진/.DS_Store", "junk");
    sandbox_.write_file("v1.2 자료/x.txt", "x");

    // .DS_Store is skipped, so three files totalling 6 bytes are counted. The display name marks
    // the whole folder, and the upload name is the full folder name plus .zip.
    ShareTarget folder = analyze_selection({sandbox_.join("사진")});
    EXPECT_EQ(folder.kind, TargetKind::AutoZip);
    EXPECT_EQ(folder.display_name, "📁 사진 (폴더 전체)");
    EXPECT_EQ(folder.upload_filename, "사진.zip");
    EXPECT_EQ(folder.suggested_code, "사진");
    EXPECT_EQ(folder.file_count, 3u);
    EXPECT_EQ(folder.raw_bytes, 6u);
    EXPECT_TRUE(folder.valid);

    // A dot in a folder name is not treated as an extension in the upload name, while the code
    // turns it into an underscore.
    ShareTarget dotted = analyze_selection({sandbox_.join("v1.2 자료")});
    EXPECT_EQ(dotted.display_name, "📁 v1.2 자료 (폴더 전체)");
    EXPECT_EQ(dotted.upload_filename, "v1.2 자료.zip");
    EXPECT_EQ(dotted.suggested_code, "v1_2_자료");
}

TEST_F(AnalyzeSelectionTest, SeveralItemsAreNamedAfterTheFirst) {
    std::vector<std::string> paths = {sandbox_.write_file("보고서.pdf", "pdf"),
                                      sandbox_.write_file("b.txt", "bb"),
                                      sandbox_.write_file("c/d.txt", "d")};
    // Swapping in the folder c makes the selection two files and a folder. The name comes from the
    // first item's stem plus the count of the other items, file_count includes c/d.txt, and paths
    // keep their given order.
    paths[2] = sandbox_.join("c");
    ShareTarget target = analyze_selection(paths);
    EXPECT_EQ(target.kind, TargetKind::AutoZip);
    EXPECT_EQ(target.display_name, "보고서 외 2개 항목");
    EXPECT_EQ(target.upload_filename, "보고서_외_2건.zip");
    EXPECT_EQ(target.suggested_code, "보고서_외_2건");
    EXPECT_EQ(target.item_count, 3u);
    EXPECT_EQ(target.file_count, 3u);
    EXPECT_EQ(target.raw_bytes, 6u);
    EXPECT_EQ(target.paths, paths);
    EXPECT_TRUE(target.valid);
}

TEST_F(AnalyzeSelectionTest, PathWithoutFileNameUsesFallbackBase) {
    sandbox_.write_file("box/a.txt", "a");
    // A path ending in "/." has no final name, so the fallback base is used, both alone and as the
    // first of several items.
    std::string unnamed = sandbox_.join("box") + "/.";

    ShareTarget alone = analyze_selection({unnamed});
    EXPECT_EQ(alone.display_name, "📁 공유폴더 (폴더 전체)");
    EXPECT_EQ(alone.upload_filename, "공유폴더.zip");
    EXPECT_EQ(alone.file_count, 1u);

    ShareTarget several = analyze_selection({unnamed, sandbox_.write_file("x.txt", "x")});
    EXPECT_EQ(several.display_name, "공유폴더 외 1개 항목");
    EXPECT_EQ(several.upload_filename, "공유폴더_외_1건.zip");
    EXPECT_EQ(several.suggested_code, "공유폴더_외_1건");
}

TEST_F(AnalyzeSelectionTest, NothingCountableIsReported) {
    sandbox_.write_file("only_clutter/.DS_Store", "x");
    // A folder that holds only skipped files reports that nothing can be shared, but keeps the
    // AutoZip kind.
    ShareTarget clutter = analyze_selection({sandbox_.join("only_clutter")});
    EXPECT_EQ(clutter.error_message, "선택한 폴더 내에 공유 가능한 파일이 없습니다.");
    EXPECT_FALSE(clutter.valid);
    EXPECT_EQ(clutter.kind, TargetKind::AutoZip);

    // Two empty files are still counted as 2 files, yet the zero total makes the selection invalid
    // with the zero-byte message.
    ShareTarget empties = analyze_selection({sandbox_.write_file("e1.txt"), sandbox_.write_file("e2.txt")});
    EXPECT_EQ(empties.error_message, "선택한 항목의 크기가 0바이트입니다.");
    EXPECT_EQ(empties.file_count, 2u);
    EXPECT_FALSE(empties.valid);
}

TEST_F(AnalyzeSelectionTest, ScanErrorStopsAtTheFirstFailingPathAndKeepsCounts) {
    sandbox_.write_file("a/one.txt", "1");
    for (int i = 0; i < 5000; ++i) sandbox_.write_file("b/f" + std::to_string(i), "x");
    sandbox_.write_file("c/late.txt", "never");
    // a adds 1 file, and b's 5000th file is the 5001st overall and fails. c is never scanned, and
    // the counts so far are kept: 5001 files, and 1 + 4999 = 5000 bytes.
    ShareTarget target = analyze_selection({sandbox_.join("a"), sandbox_.join("b"), sandbox_.join("c")});
    EXPECT_EQ(target.error_message, "폴더 내 파일 수가 너무 많습니다 (최대 5000개까지 공유 가능).");
    EXPECT_FALSE(target.valid);
    EXPECT_EQ(target.file_count, 5001u);
    EXPECT_EQ(target.raw_bytes, 5000u);
}

TEST_F(AnalyzeSelectionTest, DecomposedKoreanNamesComeOutPrecomposed) {
    // 보고서 and 사진 as jamo sequences.
    const std::string nfd_report = "\u1107\u1169\u1100\u1169\u1109\u1165";
    const std::string nfd_photo = "\u1109\u1161\u110C\u1175\u11AB";

    // Decomposed names come out composed in the display name, the upload name and the code alike.
    ShareTarget direct = analyze_selection({sandbox_.write_file(nfd_report + ".pdf", "pdf")});
    EXPECT_EQ(direct.display_name, "보고서.pdf");
    EXPECT_EQ(direct.upload_filename, "보고서.pdf");
    EXPECT_EQ(direct.suggested_code, "보고서");

    sandbox_.write_file(nfd_photo + "/a.jpg", "a");
    ShareTarget folder = analyze_selection({sandbox_.join(nfd_photo)});
    EXPECT_EQ(folder.display_name, "📁 사진 (폴더 전체)");
    EXPECT_EQ(folder.upload_filename, "사진.zip");
    EXPECT_EQ(folder.suggested_code, "사진");
}

TEST(ShareTargetJson, HasExactlyTheFourteenKeys) {
    ShareTarget target;
    target.kind = TargetKind::DirectMedia;
    target.display_name = "clip.mov";
    target.raw_bytes = 5'000'000'000ull;
    target.paths = {"/videos/clip.mov", "bad\xFFname"};
    // Expects exactly fourteen keys. raw_bytes keeps a value above 32 bits, error_message is null
    // when unset, and the invalid byte in a path becomes U+FFFD, so dump(), which throws on
    // invalid UTF-8 by default, succeeds.
    nlohmann::ordered_json json = share_target_json(target);

    const char* keys[] = {"kind",          "display_name", "upload_filename",   "suggested_code",
                          "item_count",    "file_count",   "raw_bytes",         "limit_bytes",
                          "limit_mb",      "needs_zip",    "force_3day_expiry", "valid",
                          "error_message", "paths"};
    EXPECT_EQ(json.size(), 14u);
    for (const char* key : keys) EXPECT_TRUE(json.contains(key)) << key;
    EXPECT_EQ(json["kind"], "direct_media");
    EXPECT_EQ(json["raw_bytes"], 5'000'000'000ull);
    EXPECT_TRUE(json["error_message"].is_null());
    EXPECT_EQ(json["paths"], nlohmann::ordered_json::array({"/videos/clip.mov", "bad\uFFFDname"}));
    EXPECT_NO_THROW((void)json.dump());

    target.error_message = "문제";
    EXPECT_EQ(share_target_json(target)["error_message"], "문제");
}

TEST(TargetKindText, WireNames) {
    // These strings are the values that the kind key takes in share_target_json.
    EXPECT_STREQ(target_kind_text(TargetKind::DirectMedia), "direct_media");
    EXPECT_STREQ(target_kind_text(TargetKind::DirectDocument), "direct_document");
    EXPECT_STREQ(target_kind_text(TargetKind::AutoZip), "auto_zip");
    EXPECT_STREQ(target_kind_text(TargetKind::Empty), "empty");
}

}  // namespace
}  // namespace zema
