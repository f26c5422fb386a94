/*
 * Locates the per-user data directory from environment variables, then loads and saves the
 * six-field account configuration there as JSON. Loading reads the file, requires valid UTF-8, and
 * runs a strict SAX pass that fills a fresh DesktopConfig; any failure yields a default config
 * rather than an error. Saving first ensures the directory exists, then writes the fixed-order
 * text from serialize_config over the file and narrows its permissions. The member-pointer table
 * and the key table are parallel by index and drive both parsing and serialization.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/path_util.h"
#include "config/user_temp_dir.h"

namespace zema {

const char* const kDefaultServerUrl = ZEMA_DEFAULT_SERVER_URL;

namespace {

constexpr const char* kConfigFileName = "desktop_config.json";
constexpr const char* kHomeDirName = ".zema-pass-dock";
constexpr const char* kTempDirName = "zema-pass-dock";
constexpr const char* kFallbackTempDir = "/tmp";
// The data directory and the file are owner-only, while missing parents use 0777, which the
// process umask narrows.
constexpr mode_t kDataDirMode = 0700;
constexpr mode_t kParentDirMode = 0777;
constexpr mode_t kConfigFileMode = 0600;

constexpr std::string_view kDirCreateFailed = "설정 폴더 생성 실패: ";
constexpr std::string_view kFileSaveFailed = "설정 파일 저장 실패: ";

// An empty value would turn the data directory into a path relative to whatever the
// working directory happens to be, so it counts as unset like an undecodable one.
std::optional<std::string> usable_env(const char* name, bool require_utf8) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string text(value);
    // TMPDIR is accepted as any bytes, but HOME and USERPROFILE must be valid UTF-8, or the next
    // fallback is used.
    if (require_utf8 && !is_valid_utf8(text)) return std::nullopt;
    return text;
}

// "/home/u/" + name gives "/home/u/name"; the root stays "/".
std::string join_dir(std::string base, std::string_view name) {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return join_path(base, name);
}

// Trailing slashes are trimmed first: "/a/b/" gives "/a", "/a" gives "/", and a name with no slash
// gives "", which create_directories treats as having no parent.
std::string parent_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    // Only a path directly under the root leaves an empty prefix here.
    if (parent.empty()) return "/";
    return std::string(parent);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p; only the last directory gets `mode`, missing parents get ordinary permissions.
// Returns false with errno set.
bool create_directories(const std::string& path, mode_t mode) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    // The target is tried first; parents are visited only when mkdir reports a missing component.
    if (::mkdir(path.c_str(), mode) == 0) return true;
    int error = errno;
    if (error == EEXIST) {
        // An existing directory counts as success, but an existing non-directory keeps EEXIST.
        if (is_directory(path)) return true;
        errno = EEXIST;
        return false;
    }
    if (error != ENOENT) {
        errno = error;
        return false;
    }
    std::string parent = parent_of(path);
    // With no parent left to create, the original ENOENT is returned.
    if (parent.empty() || parent == path) {
        errno = error;
        return false;
    }
    // For "/x/y/z" with only "/" present, the recursion creates "/x" and then "/x/y" with
    // kParentDirMode before z gets mode.
    if (!create_directories(parent, kParentDirMode)) return false;
    if (::mkdir(path.c_str(), mode) == 0) return true;
    error = errno;
    // A directory created by someone else between the two mkdir calls still counts as success.
    if (error == EEXIST && is_directory(path)) return true;
    errno = error;
    return false;
}

std::optional<std::string> read_file(const std::string& path) {
    // A missing or unreadable file yields nullopt, which load_config treats as no config.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Index i pairs with kKeys[i], and this order is also the key order in the saved file.
constexpr std::array<std::string DesktopConfig::*, 6> kFields = {
    &DesktopConfig::server_url, &DesktopConfig::api_key,    &DesktopConfig::username,
    &DesktopConfig::org_name,   &DesktopConfig::admin_name, &DesktopConfig::role,
};
constexpr std::array<std::string_view, 6> kKeys = {"server_url", "api_key",    "username",
                                                   "org_name",   "admin_name", "role"};

// Accepts one object whose six known keys each appear exactly once with a string value;
// unknown keys may hold anything. Any other shape stops the parse.
class ConfigSax {
public:
    using json = nlohmann::json;

    explicit ConfigSax(DesktopConfig& out) : out_(out) {}

    bool complete() const {
        for (bool seen : seen_) {
            if (!seen) return false;
        }
        return true;
    }

    bool null() { return other_value(); }
    bool boolean(bool) { return other_value(); }
    bool number_integer(json::number_integer_t) { return other_value(); }
    bool number_unsigned(json::number_unsigned_t) { return other_value(); }
    bool number_float(json::number_float_t, const json::string_t&) { return other_value(); }
    bool binary(json::binary_t&) { return other_value(); }

    bool string(json::string_t& value) {
        // A bare string as the whole document is refused.
        if (depth_ == 0) return false;
        // Only a string directly under a known key is stored; strings nested inside unknown keys
        // are ignored.
        if (depth_ == 1 && field_) out_.*kFields[*field_] = value;
        return true;
    }

    bool start_object(std::size_t) {
        // A second top-level object after the root has closed is refused.
        if (depth_ == 0 && root_seen_) return false;
        root_seen_ = true;
        // An object as a known key's value is refused, while objects under unknown keys just
        // deepen the nesting.
        if (depth_ == 1 && field_) return false;
        ++depth_;
        return true;
    }

    bool start_array(std::size_t) {
        // A top-level array is refused, and so is an array as a known key's value.
        if (depth_ == 0) return false;
        if (depth_ == 1 && field_) return false;
        ++depth_;
        return true;
    }

    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& name) {
        // Keys inside nested values never match fields.
        if (depth_ != 1) return true;
        field_.reset();
        for (size_t i = 0; i < kKeys.size(); ++i) {
            if (name == kKeys[i]) {
                // A repeated known key stops the parse.
                if (seen_[i]) return false;
                seen_[i] = true;
                field_ = i;
                break;
            }
        }
        return true;
    }

    // Syntax errors make sax_parse return false instead of throwing.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

private:
    // Scalars other than strings: fine inside unknown keys, an error for known keys or as the root.
    bool other_value() {
        if (depth_ == 0) return false;
        return !(depth_ == 1 && field_);
    }

    bool close() {
        --depth_;
        return true;
    }

    DesktopConfig& out_;
    // One flag per kKeys index, which complete() requires all set.
    std::array<bool, 6> seen_{};
    // Index of the known key whose value comes next; it is reset at each top-level key, so values
    // of unknown keys are never stored.
    std::optional<size_t> field_;
    // 0 outside the root, 1 inside the root object, and higher inside nested values of unknown
    // keys.
    size_t depth_ = 0;
    bool root_seen_ = false;
};

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes valid UTF-8 only; the config text has already been checked.
bool is_blank(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto b0 = static_cast<unsigned char>(text[i]);
        char32_t c;
        size_t len;
        if (b0 < 0x80) {
            c = b0;
            len = 1;
        } else if (b0 < 0xE0) {
            c = b0 & 0x1F;
            len = 2;
        } else if (b0 < 0xF0) {
            c = b0 & 0x0F;
            len = 3;
        } else {
            c = b0 & 0x07;
            len = 4;
        }
        // A truncated final sequence makes the text count as not blank.
        if (i + len > text.size()) return false;
        for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        if (!is_unicode_space(c)) return false;
        i += len;
    }
    return true;
}

std::string json_string(const std::string& value) {
    // Raw UTF-8 out; only quote, backslash and control characters are escaped.
    return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string system_temp_dir() {
    if (auto tmpdir = usable_env("TMPDIR", false)) return *tmpdir;
    if (auto user_temp = platform_user_temp_dir()) return *user_temp;
    return kFallbackTempDir;
}

std::string data_dir() {
    // A HOME of "/home/u" gives "/home/u/.zema-pass-dock". The temp directory is used only when
    // HOME and USERPROFILE are both unset, empty or not valid UTF-8.
    if (auto home = usable_env("HOME", true)) return join_dir(*home, kHomeDirName);
    if (auto profile = usable_env("USERPROFILE", true)) return join_dir(*profile, kHomeDirName);
    return join_dir(system_temp_dir(), kTempDirName);
}

std::string config_path() { return join_dir(data_dir(), kConfigFileName); }

Status ensure_data_dir() {
    if (!create_directories(data_dir(), kDataDirMode)) {
        // errno still holds the mkdir failure, since nothing else runs before this call reads it.
        return prefixed(kDirCreateFailed, system_error_text(errno));
    }
    return ok_status();
}

bool parse_config(std::string_view text, DesktopConfig& out) {
    DesktopConfig parsed;
    ConfigSax sax(parsed);
    bool parsed_ok = false;
    try {
        // Any other library exception is caught below and also means no config.
        parsed_ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    // A refused event or a missing key leaves out untouched.
    if (!parsed_ok || !sax.complete()) return false;
    // Empty or whitespace-only values count as blank, so " " becomes kDefaultServerUrl.
    if (is_blank(parsed.server_url)) parsed.server_url = kDefaultServerUrl;
    out = std::move(parsed);
    return true;
}

DesktopConfig load_config() {
    DesktopConfig config;
    std::optional<std::string> text = read_file(config_path());
    // Missing, unreadable or non-UTF-8 files all return the defaults.
    if (!text || !is_valid_utf8(*text)) return config;
    // parse_config writes config only on success, so this returns a fresh default.
    if (!parse_config(*text, config)) return DesktopConfig{};
    return config;
}

std::string serialize_config(const DesktopConfig& config) {
    // Uses a fixed two-space layout with keys in kKeys order and a comma on every line but the
    // last; all six keys are always written.
    std::string out = "{\n";
    for (size_t i = 0; i < kFields.size(); ++i) {
        out += "  \"";
        out += kKeys[i];
        out += "\": ";
        out += json_string(config.*kFields[i]);
        out += i + 1 < kFields.size() ? ",\n" : "\n";
    }
    out += "}";
    return out;
}

Status save_config(const DesktopConfig& config) {
    // The directory must exist before open with O_CREAT can succeed.
    Status dir = ensure_data_dir();
    if (!dir) return dir;
    std::string text = serialize_config(config);
    std::string path = config_path();
    // O_TRUNC rewrites the file in place, and kConfigFileMode applies only when the file is newly
    // created.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kConfigFileMode);
    if (fd < 0) return prefixed(kFileSaveFailed, system_error_text(errno));
    if (!write_all(fd, text)) {
        // errno is saved before close can change it.
        int error = errno;
        ::close(fd);
        return prefixed(kFileSaveFailed, system_error_text(error));
    }
    // An interrupted close is treated as success, since write_all has already reported every byte
    // written.
    if (::close(fd) != 0 && errno != EINTR) return prefixed(kFileSaveFailed, system_error_text(errno));
    // The file holds the API key; an older file may have been created with wider permissions.
    (void)::chmod(path.c_str(), kConfigFileMode);
    return ok_status();
}

Status forget_account() {
    DesktopConfig config = load_config();
    DesktopConfig cleared;
    // Only server_url carries over, and the five account fields return to empty. If the file could
    // not be loaded, this is the default URL.
    cleared.server_url = std::move(config.server_url);
    return save_config(cleared);
}

}  // namespace zema
