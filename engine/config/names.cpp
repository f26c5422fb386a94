#include "config/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "common/path_util.h"

namespace zema {

namespace {

constexpr std::array<std::string_view, 5> kSkippedNames = {".DS_Store", "__MACOSX", "Thumbs.db",
                                                           "desktop.ini", "Icon\r"};
constexpr std::string_view kAppleDoublePrefix = "._";

constexpr std::string_view kPathCheckFailed = "경로 확인 실패: ";
constexpr std::string_view kFolderReadFailed = "폴더 읽기 실패: ";
constexpr std::string_view kRawSizeTooLarge =
    "폴더·묶음 원본 용량이 너무 큽니다 (압축 후 최대 500MB까지만 공유 가능 / 동영상은 개별 파일 우클릭 시 "
    "1GB "
    "지원).";

std::string too_many_files_message() {
    return "폴더 내 파일 수가 너무 많습니다 (최대 " + std::to_string(kMaxScanFiles) + "개까지 공유 가능).";
}

// Captures errno's text at once: later calls may change errno.
std::string failure_text(std::string_view prefix, int error) {
    return std::string(prefix) + system_error_text(error);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Counts one file whose metadata is already read; the limit message once a limit is passed.
// The count limit is checked before the size is added, so the 5001st file never adds its size.
std::optional<std::string> count_file(const struct stat& st, ScanCounters& counters) {
    counters.file_count = saturating_add(counters.file_count, 1);
    if (counters.file_count > kMaxScanFiles) return too_many_files_message();
    counters.total_bytes = saturating_add(counters.total_bytes, static_cast<uint64_t>(st.st_size));
    if (counters.total_bytes > kMaxScanRawBytes) return std::string(kRawSizeTooLarge);
    return std::nullopt;
}

std::optional<std::string> scan_entry(int parent_fd, const char* name, ScanCounters& counters);

// Walks an open directory descriptor, which it takes over. Entries are visited relative to
// the directory itself, so a deep tree costs no repeated path resolution and a folder
// swapped for a link during the walk is not followed.
std::optional<std::string> scan_directory(int dir_fd, ScanCounters& counters) {
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        int error = errno;
        ::close(dir_fd);
        return failure_text(kFolderReadFailed, error);
    }
    std::optional<std::string> failure;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        // A listing error ends the listing quietly; what was counted so far stands.
        if (entry == nullptr) break;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        failure = scan_entry(::dirfd(dir), entry->d_name, counters);
        if (failure) break;
    }
    ::closedir(dir);
    return failure;
}

std::optional<std::string> scan_entry(int parent_fd, const char* name, ScanCounters& counters) {
    struct stat st {};
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return failure_text(kPathCheckFailed, errno);
    }
    if (S_ISLNK(st.st_mode)) return std::nullopt;
    if (is_skipped_name(lossy_utf8(name))) return std::nullopt;
    if (S_ISREG(st.st_mode)) return count_file(st, counters);
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failure_text(kFolderReadFailed, errno);
    return scan_directory(fd, counters);
}

}  // namespace

std::string normalize_name(std::string_view name) {
    std::string text = lossy_utf8(name);
    if (text.empty()) return text;
    utf8proc_uint8_t* composed = nullptr;
    utf8proc_ssize_t length = utf8proc_map(
        reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
        &composed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // Only allocation can fail on valid input; the unnormalised text is still a usable name.
    if (length < 0) return text;
    std::string result(reinterpret_cast<const char*>(composed), static_cast<size_t>(length));
    std::free(composed);
    return result;
}

std::string lower_case(std::string_view text) {
    std::string valid = lossy_utf8(text);
    std::string out;
    out.reserve(valid.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
    auto remaining = static_cast<utf8proc_ssize_t>(valid.size());
    while (remaining > 0) {
        utf8proc_int32_t code_point = 0;
        utf8proc_ssize_t used = utf8proc_iterate(bytes, remaining, &code_point);
        if (used <= 0) break;  // cannot happen after lossy_utf8
        utf8proc_uint8_t encoded[4];
        utf8proc_ssize_t written = utf8proc_encode_char(utf8proc_tolower(code_point), encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(written));
        bytes += used;
        remaining -= used;
    }
    return out;
}

bool is_skipped_name(std::string_view name) {
    if (name.starts_with(kAppleDoublePrefix)) return true;
    for (std::string_view skipped : kSkippedNames) {
        if (name == skipped) return true;
    }
    return false;
}

std::optional<std::string> scan_tree(const std::string& path, ScanCounters& counters) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return failure_text(kPathCheckFailed, errno);
    if (S_ISLNK(st.st_mode)) return std::nullopt;
    std::string name = file_name_of(path);
    if (!name.empty() && is_skipped_name(lossy_utf8(name))) return std::nullopt;
    if (S_ISREG(st.st_mode)) return count_file(st, counters);
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failure_text(kFolderReadFailed, errno);
    return scan_directory(fd, counters);
}

}  // namespace zema
