/*
 * Turns a list of selected paths into one ShareTarget. Paths that no longer exist are dropped. A
 * lone regular file with a known media or document extension is shared directly under its own
 * name. Anything else becomes an AutoZip target whose files are counted by scan_tree. Every branch
 * fills the same fields (kind, names, suggested code, counts, limits, validity and error text),
 * suggest_code turns a name or archive stem into a short code, and share_target_json writes the
 * result with its keys in a fixed order.
 */
#include "config/share_target.h"

#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

#include "common/path_util.h"
#include "config/names.h"

namespace zema {

namespace {

constexpr uint64_t kDocumentLimitMb = 500;
constexpr uint64_t kMediaLimitMb = 1024;
// Media above the document limit but within the media limit must expire in three days; for example
// a 600 MiB mp4 is valid with force_3day_expiry set, while a 400 MiB one has it clear.
constexpr uint64_t kThreeDayThresholdBytes = kDocumentLimitBytes;
// Counted in characters, not bytes; see the cut loop in suggest_code.
constexpr size_t kMaxCodeLength = 40;

constexpr std::array<std::string_view, 14> kMediaExtensions = {
    "mp4", "m4v", "webm", "mov", "avi", "mkv", "mp3", "m4a", "wav", "ogg", "flac", "aac", "wma", "opus"};
constexpr std::array<std::string_view, 13> kDocumentExtensions = {
    "pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "hwp", "hwpx", "txt", "csv", "zip", "rar"};

constexpr const char* kNoSelection = "선택된 파일 또는 폴더 없음";
constexpr const char* kFallbackFileName = "shared_file";
constexpr const char* kFallbackStem = "shared";
constexpr const char* kFallbackBase = "공유폴더";
constexpr const char* kFolderPrefix = "📁 ";
constexpr const char* kFolderSuffix = " (폴더 전체)";
constexpr const char* kOthersDisplay = " 외 ";
constexpr const char* kOthersDisplaySuffix = "개 항목";
constexpr const char* kOthersStem = "_외_";
constexpr const char* kOthersStemSuffix = "건";
constexpr const char* kArchiveExtension = ".zip";

constexpr const char* kEmptyFile = "빈 파일(0바이트)은 공유할 수 없습니다.";
constexpr const char* kNoFiles = "선택한 폴더 내에 공유 가능한 파일이 없습니다.";
constexpr const char* kZeroBytes = "선택한 항목의 크기가 0바이트입니다.";

std::string media_too_large(const std::string& mb) {
    return "동영상·오디오 파일 크기(" + mb + "MB)가 최대 허용 한도(1GB / 1024MB)를 초과했습니다.";
}

std::string document_too_large(const std::string& mb) {
    return "문서·압축 파일 크기(" + mb + "MB)가 최대 허용 한도(500MB)를 초과했습니다.";
}

// One digit after the point, to the nearest tenth. Dividing by a power of two is exact,
// so printf's correctly rounded conversion decides the digit.
std::string megabytes_text(uint64_t bytes) {
    char buffer[32];
    // For example 1610612736 bytes divides to exactly 1536, printed as "1536.0".
    std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buffer;
}

struct NameParts {
    std::string_view stem;
    std::optional<std::string_view> extension;
};

// The extension follows the last dot, unless that dot starts the name (".profile").
NameParts split_name(std::string_view name) {
    size_t dot = name.rfind('.');
    // A trailing dot ("notes.") yields an empty extension, which matches neither table, so such a
    // file is packed.
    if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

bool contains(std::span<const std::string_view> table, std::string_view value) {
    for (std::string_view entry : table) {
        if (entry == value) return true;
    }
    return false;
}

// Keeps ASCII letters, digits, '-' and '_' plus the precomposed Hangul syllable block;
// suggest_code turns every other code point into a separator.
bool is_code_character(utf8proc_int32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
           c == '_' || (c >= 0xAC00 && c <= 0xD7A3);
}

ShareTarget empty_target() {
    ShareTarget target;
    target.kind = TargetKind::Empty;
    target.display_name = kNoSelection;
    return target;
}

// Returns nullopt when the extension is absent or in neither table, so the caller zips the file
// instead; the display and upload names are the whole normalized file name, while the code comes
// from its stem.
std::optional<ShareTarget> analyze_single_file(const std::string& path, const struct stat& st) {
    std::string file_name = file_name_of(path);
    NameParts parts = split_name(file_name);
    std::optional<std::string> extension;
    if (parts.extension) extension = lower_case(*parts.extension);
    auto size = static_cast<uint64_t>(st.st_size);

    ShareTarget target;
    target.paths = {path};
    target.display_name = file_name.empty() ? kFallbackFileName : normalize_name(file_name);
    target.upload_filename = target.display_name;
    target.suggested_code = suggest_code(file_name.empty() ? kFallbackStem : normalize_name(parts.stem));
    target.item_count = 1;
    target.file_count = 1;
    target.raw_bytes = size;
    target.needs_zip = false;
    target.force_3day_expiry = false;

    // An empty file is rejected before its extension is looked at, so even an unknown extension
    // gets a DirectDocument target with kEmptyFile rather than falling through to packing.
    if (size == 0) {
        target.kind = TargetKind::DirectDocument;
        target.limit_bytes = kDocumentLimitBytes;
        target.limit_mb = kDocumentLimitMb;
        target.valid = false;
        target.error_message = kEmptyFile;
        return target;
    }
    if (extension && contains(kMediaExtensions, *extension)) {
        target.kind = TargetKind::DirectMedia;
        target.limit_bytes = kMediaLimitBytes;
        target.limit_mb = kMediaLimitMb;
        target.valid = size <= kMediaLimitBytes;
        // Only the media branch can set this flag; documents are capped at the threshold itself.
        target.force_3day_expiry = size > kThreeDayThresholdBytes && size <= kMediaLimitBytes;
        if (!target.valid) target.error_message = media_too_large(megabytes_text(size));
        return target;
    }
    if (extension && contains(kDocumentExtensions, *extension)) {
        target.kind = TargetKind::DirectDocument;
        target.limit_bytes = kDocumentLimitBytes;
        target.limit_mb = kDocumentLimitMb;
        target.valid = size <= kDocumentLimitBytes;
        if (!target.valid) target.error_message = document_too_large(megabytes_text(size));
        return target;
    }
    return std::nullopt;
}

// Requires at least one path, since front() is read; analyze_selection only calls it with a
// non-empty list. All names come from the first path.
ShareTarget analyze_packed(std::vector<std::string> paths) {
    const std::string first_name = file_name_of(paths.front());
    // The base is the first name's stem, e.g. "notes.md" gives "notes", or kFallbackBase when
    // file_name_of returns nothing.
    const std::string base = first_name.empty() ? kFallbackBase : normalize_name(split_name(first_name).stem);
    const size_t n = paths.size();

    ShareTarget target;
    std::string archive_stem;
    if (n == 1) {
        struct stat st {};
        bool is_dir = ::stat(paths.front().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        std::string name = first_name.empty() ? base : normalize_name(first_name);
        // A folder keeps its full name as the archive stem, while a single non-directory uses the
        // stem, so "notes.md" uploads as "notes.zip".
        if (is_dir) {
            target.display_name = kFolderPrefix + name + kFolderSuffix;
            archive_stem = name;
        } else {
            target.display_name = name;
            archive_stem = base;
        }
    } else {
        // With three paths whose first is "photos", others is "2", so the display name is base +
        // kOthersDisplay + "2" + kOthersDisplaySuffix and the upload name is the matching
        // kOthersStem form plus ".zip".
        std::string others = std::to_string(n - 1);
        target.display_name = base + kOthersDisplay + others + kOthersDisplaySuffix;
        archive_stem = base + kOthersStem + others + kOthersStemSuffix;
    }
    target.upload_filename = archive_stem + kArchiveExtension;
    target.suggested_code = suggest_code(archive_stem);

    ScanCounters counters;
    std::optional<std::string> failure;
    // All paths add into one set of counters; the first scan failure stops the loop, and its
    // message takes precedence over the empty checks below.
    for (const std::string& path : paths) {
        failure = scan_tree(path, counters);
        if (failure) break;
    }
    if (failure) {
        target.error_message = std::move(failure);
    } else if (counters.file_count == 0) {
        target.error_message = kNoFiles;
    } else if (counters.total_bytes == 0) {
        target.error_message = kZeroBytes;
    }

    target.kind = TargetKind::AutoZip;
    target.item_count = n;
    target.file_count = counters.file_count;
    target.raw_bytes = counters.total_bytes;
    target.limit_bytes = kDocumentLimitBytes;
    target.limit_mb = kDocumentLimitMb;
    target.needs_zip = true;
    target.force_3day_expiry = false;
    // Validity follows only from an error message; raw_bytes is not compared with limit_bytes
    // here.
    target.valid = !target.error_message.has_value();
    target.paths = std::move(paths);
    return target;
}

}  // namespace

const char* target_kind_text(TargetKind kind) {
    switch (kind) {
        case TargetKind::DirectMedia:
            return "direct_media";
        case TargetKind::DirectDocument:
            return "direct_document";
        case TargetKind::AutoZip:
            return "auto_zip";
        case TargetKind::Empty:
            return "empty";
    }
    // Reached only by an enum value outside the four named cases.
    return "empty";
}

ShareTarget analyze_selection(const std::vector<std::string>& paths) {
    std::vector<std::string> kept;
    for (const std::string& path : paths) {
        // Paths that do not exist are dropped silently, and the rest keep their order.
        if (path_exists(path)) kept.push_back(path);
    }
    if (kept.empty()) return empty_target();
    if (kept.size() == 1) {
        struct stat st {};
        // Only a single regular file may go direct; a single folder or other entry, or a file
        // analyze_single_file declines, goes to packing.
        if (::stat(kept.front().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (auto direct = analyze_single_file(kept.front(), st)) return std::move(*direct);
        }
    }
    return analyze_packed(std::move(kept));
}

std::string suggest_code(std::string_view text) {
    std::string normalized = normalize_name(text);
    std::string code;
    bool last_was_underscore = false;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(normalized.data());
    auto remaining = static_cast<utf8proc_ssize_t>(normalized.size());
    while (remaining > 0) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t used = utf8proc_iterate(bytes, remaining, &c);
        if (used <= 0) break;  // normalize_name yields valid UTF-8
        if (is_code_character(c)) {
            code.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(used));
            // An underscore from the input already counts as a separator, so "a_ b" gives "a_b"
            // rather than "a__b".
            last_was_underscore = c == '_';
        } else {
            // A run of rejected characters collapses to one underscore, and none is added at the
            // start; e.g. "My Report (v2)" builds "My_Report_v2_" before trimming.
            if (!code.empty() && !last_was_underscore) code.push_back('_');
            last_was_underscore = true;
        }
        bytes += used;
        remaining -= used;
    }

    // Trims underscores the input itself placed at either end as well as a trailing separator; a
    // text with nothing kept returns an empty code.
    size_t begin = code.find_first_not_of('_');
    if (begin == std::string::npos) return {};
    size_t end = code.find_last_not_of('_');
    code = code.substr(begin, end - begin + 1);

    // Every kept character is ASCII or a precomposed Hangul syllable, so the first byte
    // tells the character's length.
    size_t cut = 0;
    for (size_t count = 0; cut < code.size() && count < kMaxCodeLength; ++count) {
        // Hangul syllables take three bytes each, so 40 syllables cut at 120 bytes.
        cut += static_cast<unsigned char>(code[cut]) < 0x80 ? 1 : 3;
    }
    code.resize(std::min(cut, code.size()));
    return code;
}

nlohmann::ordered_json share_target_json(const ShareTarget& target) {
    nlohmann::ordered_json paths = nlohmann::ordered_json::array();
    // Paths pass through lossy_utf8 because they are raw file-system bytes, while the JSON library
    // needs valid UTF-8 to serialize them.
    for (const std::string& path : target.paths) paths.push_back(lossy_utf8(path));
    nlohmann::ordered_json json;
    json["kind"] = target_kind_text(target.kind);
    json["display_name"] = target.display_name;
    json["upload_filename"] = target.upload_filename;
    json["suggested_code"] = target.suggested_code;
    json["item_count"] = target.item_count;
    json["file_count"] = target.file_count;
    json["raw_bytes"] = target.raw_bytes;
    json["limit_bytes"] = target.limit_bytes;
    json["limit_mb"] = target.limit_mb;
    json["needs_zip"] = target.needs_zip;
    json["force_3day_expiry"] = target.force_3day_expiry;
    json["valid"] = target.valid;
    // A missing message is written as JSON null rather than omitted, so the set of keys stays
    // fixed.
    json["error_message"] = target.error_message ? nlohmann::ordered_json(*target.error_message)
                                                 : nlohmann::ordered_json(nullptr);
    json["paths"] = std::move(paths);
    return json;
}

}  // namespace zema
