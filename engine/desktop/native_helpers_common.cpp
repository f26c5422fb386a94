/*
 * Holds the platform-neutral chooser and window pieces: the AppleScript texts, the parser both
 * platforms apply to chooser output, and the window delays.
 */
#include "common/path_util.h"
#include "desktop/native_helpers.h"

namespace zema {

namespace {

constexpr std::chrono::milliseconds kWindowDelayWithPaths{220};
constexpr std::chrono::milliseconds kWindowDelayWithoutPaths{20};

// Prints a single POSIX path, which parse_chooser_output turns into a one-element list.
constexpr const char* kFolderScript =
    "POSIX path of (choose folder with prompt \"공유할 폴더를 선택하세요:\")";

// The leading line feed and the indentation are part of the text the chooser runs.
// clang-format off
constexpr const char* kFilesScript =
    "\n"
    "            set chosenItems to (choose file with prompt "
    "\"공유할 파일을 선택하세요 (여러 개 선택 가능):\" with multiple selections allowed)\n"
    "            set outText to \"\"\n"
    "            repeat with anItem in chosenItems\n"
    "                set outText to outText & (POSIX path of anItem) & linefeed\n"
    "            end repeat\n"
    "            return outText\n"
    "            ";
// clang-format on

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

// Splits on line feeds, drops a trailing carriage return and surrounding white space, and skips
// blank lines; e.g. "/a/b\r\n\n /c \n" gives "/a/b" and "/c". Leading or trailing spaces that
// really belong to a path are lost too.
std::vector<std::string> parse_chooser_output(std::string_view output) {
    // Converted lossily first, so every returned path is valid UTF-8.
    std::string text = lossy_utf8(output);
    std::vector<std::string> paths;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        if (!line.empty()) paths.emplace_back(line);
    }
    return paths;
}

std::string chooser_script(PickKind kind) { return kind == PickKind::Folder ? kFolderScript : kFilesScript; }

std::chrono::milliseconds ui_window_delay(bool has_paths) {
    return has_paths ? kWindowDelayWithPaths : kWindowDelayWithoutPaths;
}

}  // namespace zema
