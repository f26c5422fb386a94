/*
 * Provides string helpers for comparing, splitting and joining slash-separated paths, plus errno
 * text and a full-write loop over a file descriptor. It also checks and repairs UTF-8 byte
 * strings. is_valid_utf8 and lossy_utf8 share one sequence decoder, so they agree on which bytes
 * are invalid. same_path compares the component lists built by the internal splitter.
 */
#include "common/path_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zema {

namespace {

// "/" separated components with empty ones dropped; a leading "/" is kept as a marker
// so that "/a" and "a" stay different.
std::vector<std::string_view> components(std::string_view path) {
    // A leading "/" becomes its own component, so "/a" yields {"/","a"} while "a" yields {"a"}.
    std::vector<std::string_view> parts;
    if (!path.empty() && path.front() == '/') parts.emplace_back("/");
    size_t start = 0;
    // The bound is <= so the text after the last slash is still visited. For "a/b", the pass
    // starting at 2 takes "b"; a trailing slash produces one empty part that is dropped.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        // "." only counts at the very start of a relative path ("./a" differs from "a").
        bool leading_dot = part == "." && start == 0;
        if (!part.empty() && (part != "." || leading_dot)) parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

}  // namespace

// Because components are compared, "a//b/" matches "a/b", but "./a" does not match "a", and ".."
// is never resolved.
bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

bool path_exists(const std::string& path) {
    struct stat st {};
    // Any stat failure, including a permission error or a dangling link, reads as absent.
    return ::stat(path.c_str(), &st) == 0;
}

std::string system_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the text pointer; XSI returns an int. Handle both.
    auto result = strerror_r(error_number, buffer, sizeof buffer);
    if constexpr (std::is_same_v<decltype(result), char*>) {
        // With the GNU form the text may live outside buffer, so the returned pointer is used
        // directly.
        return std::string(result) + " (os error " + std::to_string(error_number) + ")";
    } else {
        // When the XSI call fails no text is available, so only the number is reported.
        if (result != 0) return "os error " + std::to_string(error_number);
        return std::string(buffer) + " (os error " + std::to_string(error_number) + ")";
    }
}

namespace {

// Length of the valid UTF-8 sequence starting at i, or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t len;
    uint32_t cp;
    // Lead bytes outside these ranges, including continuation bytes, start no valid sequence and
    // fall to the final else.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the string is invalid.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms and values past U+10FFFF; for example, E0 80 80 decodes to 0 and
    // fails the 0x800 bound.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    // Surrogate code points are not valid in UTF-8.
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t len = utf8_sequence_length(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t len = utf8_sequence_length(bytes, i);
        // Each invalid byte gets its own U+FFFD and decoding resumes at the next byte. A
        // three-byte sequence truncated to E2 82 therefore becomes two replacement characters.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string file_name_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty() || path == "/") return {};
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // "." and ".." name no file, so they also give "".
    if (name == "." || name == "..") return {};
    return std::string(name);
}

std::string join_path(std::string_view base, std::string_view name) {
    std::string out(base);
    // A slash is added only when base is non-empty and lacks one, so an empty base returns name
    // unchanged. A leading "/" in name still produces a double slash.
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // An interrupted write is retried with the same remaining data.
            if (errno == EINTR) continue;
            return false;
        }
        // A write that accepts nothing would loop forever, so it is reported as EIO.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        // After a partial write, the loop continues past the bytes already written.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace zema
