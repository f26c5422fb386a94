/*
 * Handles the shell's side of its exchanges with the system, the engine process and the page.
 * Launch arguments are filtered into a duplicate-free PendingPaths list that take() empties, and
 * engine_arguments puts the port option in front of the paths. ReadyLineScanner gathers the
 * engine's output bytes until a line starting with kReadyPrefix carries an absolute URL, then
 * reports that URL once. add_paths_script turns paths into a call on the page, and the PNG helpers
 * check a save request's JSON and base64-decode its data URL.
 */
#include "core/shell_core.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace zema::shell {

namespace {

// Launch options the system adds to a document-based application, each with one value.
constexpr std::array<std::string_view, 2> kOptionsWithValue = {"-NSDocumentRevisionsDebugMode",
                                                               "-ApplePersistenceIgnoreState"};
// Arguments with this prefix or the long-option prefix are skipped as options and never checked as
// paths.
constexpr std::string_view kProcessSerialPrefix = "-psn_";
constexpr std::string_view kLongOptionPrefix = "--";
// engine_arguments always puts this option first, ahead of every path.
constexpr std::string_view kStdioPortOption = "--stdio-port";

enum class Utf8Status { Valid, Invalid };

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. A sequence cut off at
// the end counts as invalid; the caller simply tries again once more bytes have arrived.
Utf8Status decode_utf8(std::string_view bytes, std::u32string& out) {
    out.clear();
    size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        char32_t code = 0;
        size_t extra = 0;
        char32_t min_value = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1F;
            extra = 1;
            min_value = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0F;
            extra = 2;
            min_value = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07;
            extra = 3;
            min_value = 0x10000;
        } else {
            return Utf8Status::Invalid;
        }
        // The last continuation byte sits at index i + extra, so it must be below the size: a
        // three-byte lead at i = 0 in a two-byte buffer is rejected.
        if (i + extra >= bytes.size() && extra > 0) return Utf8Status::Invalid;
        for (size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return Utf8Status::Invalid;
            code = (code << 6) | (next & 0x3F);
        }
        // Catches overlong forms such as C0 80, which decodes to 0 below the minimum 0x80, and
        // encoded surrogates such as ED A0 80, which gives 0xD800.
        if (code < min_value || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return Utf8Status::Invalid;
        }
        out.push_back(code);
        i += extra + 1;
    }
    return Utf8Status::Valid;
}

// Line feed, vertical tab, form feed, carriage return, next line, line and paragraph separator.
bool is_newline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Tab and the space separators (general category Zs).
bool is_space(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_space_or_newline(char32_t c) { return is_space(c) || is_newline(c); }

// Returns a narrower view into the same text and copies nothing.
std::u32string_view trim(std::u32string_view text, bool (*drop)(char32_t)) {
    while (!text.empty() && drop(text.front())) text.remove_prefix(1);
    while (!text.empty() && drop(text.back())) text.remove_suffix(1);
    return text;
}

bool starts_with_ascii(std::u32string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        // Each prefix byte is compared as a code point, so only ASCII prefixes match as intended.
        if (text[i] != static_cast<char32_t>(static_cast<unsigned char>(prefix[i]))) return false;
    }
    return true;
}

// Only called with text that is_absolute_url checks next, so non-ASCII just has to fail there.
std::string narrow(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    // 0x7f is neither a letter, a digit nor a URL mark, so any non-ASCII character makes the text
    // fail the URL check.
    for (char32_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '\x7f');
    return out;
}

std::optional<std::string> ready_url_in(std::u32string_view text) {
    size_t start = 0;
    // Any newline character ends a line, so CRLF yields an empty line that trimming discards. The
    // <= also scans the empty line after a trailing newline. A ready line with a bad URL does not
    // stop the search, and the first valid one wins.
    while (start <= text.size()) {
        size_t end = start;
        while (end < text.size() && !is_newline(text[end])) ++end;
        std::u32string_view line = trim(text.substr(start, end - start), is_space_or_newline);
        if (starts_with_ascii(line, kReadyPrefix)) {
            // Newlines are already excluded from the line, so only spaces are trimmed from the
            // text after the prefix.
            std::string url = narrow(trim(line.substr(kReadyPrefix.size()), is_space));
            if (is_absolute_url(url)) return url;
        }
        start = end + 1;
    }
    return std::nullopt;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_url_char(char c) {
    // '%' is absent here because is_absolute_url checks it together with its two hex digits.
    static constexpr std::string_view kMarks = "-._~:/?#[]@!$&'()*+,;=";
    return is_alpha(c) || is_digit(c) || kMarks.find(c) != std::string_view::npos;
}

// Uses the standard alphabet: '=' and every other character give -1, which decode_base64 treats as
// invalid.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

bool path_exists(const std::string& path) {
    struct stat info {};
    // stat follows links, so a dangling link counts as missing. The empty path is rejected before
    // any system call.
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

bool PendingPaths::add(const std::string& path) {
    // The search is linear; a repeat keeps its first position and returns false.
    if (std::find(paths_.begin(), paths_.end(), path) != paths_.end()) return false;
    paths_.push_back(path);
    return true;
}

std::vector<std::string> PendingPaths::take() {
    std::vector<std::string> out;
    // Swapping leaves the list empty, so the next take() returns only paths added after this call.
    out.swap(paths_);
    return out;
}

void collect_launch_paths(const std::vector<std::string>& args, const PathExists& exists,
                          PendingPaths& pending) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The option's value is skipped even if it names an existing file. If the option comes
        // last, the loop simply ends.
        if (std::find(kOptionsWithValue.begin(), kOptionsWithValue.end(), arg) != kOptionsWithValue.end()) {
            ++i;
            continue;
        }
        if (arg.starts_with(kProcessSerialPrefix) || arg.starts_with(kLongOptionPrefix)) continue;
        if (!exists(arg)) continue;
        pending.add(arg);
    }
}

std::vector<std::string> existing_paths(const std::vector<std::string>& paths, const PathExists& exists) {
    std::vector<std::string> kept;
    for (const auto& path : paths) {
        if (exists(path)) kept.push_back(path);
    }
    return kept;
}

std::vector<std::string> engine_arguments(const std::vector<std::string>& paths) {
    std::vector<std::string> args;
    // One extra slot holds the port option.
    args.reserve(paths.size() + 1);
    args.emplace_back(kStdioPortOption);
    args.insert(args.end(), paths.begin(), paths.end());
    return args;
}

std::string engine_path_beside(const std::string& shell_executable) {
    // A bare executable name has an empty parent, which leaves just the engine's file name,
    // relative to the working directory.
    return (std::filesystem::path(shell_executable).parent_path() / kEngineFileName).string();
}

std::optional<std::string> ReadyLineScanner::consume(std::string_view bytes) {
    // Once a URL has been found, later bytes are ignored, so a URL is returned by only one call.
    if (ready_url_) return std::nullopt;
    buffer_.append(bytes);
    std::u32string text;
    // The whole buffer is decoded again on each call, so a chunk ending inside a multibyte
    // sequence yields nothing until the rest arrives.
    if (decode_utf8(buffer_, text) != Utf8Status::Valid) return std::nullopt;
    // Stays empty while no valid ready line exists, so the next call scans again.
    ready_url_ = ready_url_in(text);
    return ready_url_;
}

bool is_absolute_url(std::string_view text) {
    size_t colon = text.find(':');
    // The scheme must be non-empty and start with a letter: ":x" and "1a:x" are both rejected.
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return false;
    for (char c : text.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    // At most one fragment marker is allowed.
    if (std::count(text.begin(), text.end(), '#') > 1) return false;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // "a:%4" fails because i + 2 equals the size, while "a:%41" passes with i moved past
            // both digits.
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
            i += 2;
        } else if (!is_url_char(c)) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> add_paths_script(const std::vector<std::string>& paths, PathMerge merge) {
    std::string array_text;
    try {
        // ASCII-only JSON (\u escapes) is a valid script literal whatever the names contain.
        array_text = nlohmann::json(paths).dump(-1, ' ', /*ensure_ascii=*/true);
    } catch (const nlohmann::json::exception&) {
        // With ensure_ascii, dump throws on a path that is not valid UTF-8, and the script is then
        // not built.
        return std::nullopt;
    }
    // The call is guarded, so nothing happens on a page that has not defined the function. Replace
    // passes true as the second argument.
    return "if (window.__zemaAddPaths) { window.__zemaAddPaths(" + array_text + ", " +
           (merge == PathMerge::Replace ? "true" : "false") + "); }";
}

std::optional<SavePngRequest> parse_save_png_message(std::string_view json_text) {
    // Without exceptions, malformed JSON gives a discarded value that is not an object, so it
    // falls out at the next check.
    auto body = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) return std::nullopt;
    auto filename = body.find("filename");
    auto data_url = body.find("dataUrl");
    if (filename == body.end() || data_url == body.end()) return std::nullopt;
    // Both fields must be strings; any other fields are ignored.
    if (!filename->is_string() || !data_url->is_string()) return std::nullopt;
    return SavePngRequest{filename->get<std::string>(), data_url->get<std::string>()};
}

std::optional<std::string> decode_png_data_url(std::string_view data_url) {
    if (!data_url.starts_with(kPngDataUrlPrefix)) return std::nullopt;
    auto bytes = decode_base64(data_url.substr(kPngDataUrlPrefix.size()));
    // Nothing decoded is no image either; saving an empty file would only mislead.
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
}

std::optional<std::string> decode_base64(std::string_view text) {
    // No whitespace or missing padding is accepted, so the length must be a multiple of four.
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t group = 0;
    size_t filled = 0;
    // After the loop, filled is (4 - padding) % 4, which is 0, 3 or 2, so one leftover character
    // never occurs. Empty text decodes to an empty string.
    for (size_t i = 0; i < text.size() - padding; ++i) {
        int value = base64_value(text[i]);
        if (value < 0) return std::nullopt;
        group = (group << 6) | static_cast<uint32_t>(value);
        if (++filled == 4) {
            out.push_back(static_cast<char>((group >> 16) & 0xFF));
            out.push_back(static_cast<char>((group >> 8) & 0xFF));
            out.push_back(static_cast<char>(group & 0xFF));
            group = 0;
            filled = 0;
        }
    }
    // Three characters carry 18 bits. Shifting by 6 makes 24 bits, of which the first two bytes
    // are real: "TWE=" decodes to "Ma".
    if (filled == 3) {
        group <<= 6;
        out.push_back(static_cast<char>((group >> 16) & 0xFF));
        out.push_back(static_cast<char>((group >> 8) & 0xFF));
    } else if (filled == 2) {
        // Two characters carry 12 bits, giving one byte: "TQ==" decodes to "M".
        group <<= 12;
        out.push_back(static_cast<char>((group >> 16) & 0xFF));
    }
    return out;
}

}  // namespace zema::shell
