/*
 * Builds and reads the link service's wire formats: the base URL, the multipart preamble and
 * epilogue that frame a streamed file, the login JSON, percent-encoded codes, and the mapping of
 * JSON answers into result structures. The answer readers never throw on wrong types.
 * string_member and non_negative_integer_member yield nothing for a missing or mistyped field, and
 * their callers fill in defaults. server_error_text picks the most specific message a failure
 * answer offers.
 */
#include "uploader/link_protocol.h"

#include <array>
#include <utility>

#include "common/path_util.h"

namespace zema {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kBoundaryPrefix = "----ZEMAShareBoundary";
constexpr size_t kPreambleCapacity = 1024;

// The same six bytes isspace accepts in the C locale, without depending on the current locale.
bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The string under key when the value is an object holding a string there.
std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<uint64_t> non_negative_integer_member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end()) return std::nullopt;
    // nlohmann stores parsed non-negative integers as unsigned, so the signed branch only catches
    // values held as signed, and negative ones are refused.
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    // "-0" arrives as a signed zero; it is still a non-negative integer.
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
}

// Writes one text field: the boundary line, the Content-Disposition header, a blank line, the
// value, and a CRLF that ends the value before the next boundary.
void append_text_part(std::string& out, std::string_view boundary, std::string_view name,
                      std::string_view value) {
    out.append("--").append(boundary).append(kCrlf);
    out.append("Content-Disposition: form-data; name=\"").append(name).append("\"").append(kCrlf);
    out.append(kCrlf);
    out.append(value).append(kCrlf);
}

}  // namespace

std::string link_base_url(std::string_view server_url) {
    while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
    return std::string(server_url);
}

std::string server_error_text(long status, std::string_view body, bool body_too_large) {
    std::string status_text = std::to_string(status);
    // A truncated body is never quoted, only its status.
    if (body_too_large) return "서버 오류 (HTTP " + status_text + ")";
    std::string text = lossy_utf8(body);
    nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded()) {
        // Order of preference: a string detail, then a message inside an object detail, then a
        // top-level message. Anything else, unparsable text included, falls back to the status
        // plus the body.
        if (auto detail = string_member(value, "detail")) return *detail;
        if (value.is_object() && value.contains("detail")) {
            if (auto message = string_member(value.at("detail"), "message")) return *message;
        }
        if (auto message = string_member(value, "message")) return *message;
    }
    return "서버 요청 실패 (HTTP " + status_text + "): " + text;
}

std::string mime_type_for(std::string_view file_name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kTypes{{
        {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},
        {"webm", "video/webm"},
        {"mov", "video/quicktime"},
        {"avi", "video/x-msvideo"},
        {"mkv", "video/x-matroska"},
        {"mp3", "audio/mpeg"},
        {"m4a", "audio/mp4"},
        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},
        {"opus", "audio/ogg"},
        {"flac", "audio/flac"},
        {"aac", "audio/aac"},
        {"wma", "audio/x-ms-wma"},
        {"pdf", "application/pdf"},
        {"zip", "application/zip"},
        {"rar", "application/vnd.rar"},
        {"txt", "text/plain"},
        {"csv", "text/csv"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    }};
    constexpr std::string_view kFallback = "application/octet-stream";

    // Only the last path component and its last dot count. "a/b.tar.GZ" gives "gz", which has no
    // entry, so the fallback is returned; "Clip.MP4" gives "mp4" and so video/mp4.
    size_t slash = file_name.rfind('/');
    std::string_view component = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    size_t dot = component.rfind('.');
    // ".profile" is a hidden file's name, not an extension.
    if (dot == std::string_view::npos || dot == 0) return std::string(kFallback);
    std::string extension;
    for (char c : component.substr(dot + 1)) extension.push_back(ascii_lower(c));
    for (const auto& [known, type] : kTypes) {
        if (known == extension) return std::string(type);
    }
    return std::string(kFallback);
}

std::string encode_code(std::string_view text) {
    // Each byte outside the RFC 3986 unreserved set becomes % plus two upper-case hex digits, so
    // "a b/1" becomes "a%20b%2F1"; multi-byte UTF-8 characters are encoded byte by byte.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                          byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

// ordered_json keeps keys in insertion order, so the output lists the fields in the order they are
// assigned here.
nlohmann::ordered_json upload_result_json(const UploadResult& result) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["short_code"] = result.short_code;
    out["short_url"] = result.short_url;
    out["original_name"] = result.original_name;
    out["file_size"] = result.file_size;
    out["expires_at"] = result.expires_at;
    out["message"] = result.message;
    return out;
}

std::string trim_white_space(std::string_view text) {
    while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string announced_file_name(std::string_view name) {
    std::string out(name);
    // A quote would end the header's quoted value and a line break would end the header
    // itself, letting a file name write parts of the request.
    for (char& c : out) {
        if (c == '"' || c == '\r' || c == '\n') c = '_';
    }
    return out;
}

std::string multipart_boundary(std::chrono::system_clock::time_point now) {
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // A clock before the epoch would put a minus sign in the boundary; clamping keeps only digits
    // after the prefix.
    if (nanoseconds < 0) nanoseconds = 1;
    return std::string(kBoundaryPrefix) + std::to_string(nanoseconds);
}

std::string multipart_preamble(std::string_view boundary, std::string_view expiry_option,
                               const std::optional<std::string>& custom_code,
                               const std::optional<std::string>& qr_details,
                               std::string_view announced_name) {
    std::string out;
    out.reserve(kPreambleCapacity);
    append_text_part(out, boundary, "expiry_option", expiry_option);
    if (custom_code) {
        // Optional fields that are empty after trimming are left out of the form entirely.
        std::string trimmed = trim_white_space(*custom_code);
        if (!trimmed.empty()) append_text_part(out, boundary, "custom_code", trimmed);
    }
    if (qr_details) {
        std::string trimmed = trim_white_space(*qr_details);
        if (!trimmed.empty()) append_text_part(out, boundary, "qr_details", trimmed);
    }
    // The file part's headers end with the blank line, so the file bytes follow this text
    // directly, and the epilogue's leading CRLF closes them.
    out.append("--").append(boundary).append(kCrlf);
    out.append("Content-Disposition: form-data; name=\"file\"; filename=\"")
        .append(announced_name)
        .append("\"")
        .append(kCrlf);
    // The MIME type is taken from the sanitised name that the header announces.
    out.append("Content-Type: ").append(mime_type_for(announced_name)).append(kCrlf);
    out.append(kCrlf);
    return out;
}

std::string multipart_epilogue(std::string_view boundary) {
    // The CRLF ends the file content; the closing boundary carries the two trailing dashes that
    // mark the last part.
    std::string out(kCrlf);
    out.append("--").append(boundary).append("--").append(kCrlf);
    return out;
}

std::string desktop_auth_body(std::string_view device_name, std::string_view username,
                              std::string_view password) {
    // Only the username is trimmed, and the password is sent exactly as given. Invalid UTF-8 is
    // replaced instead of throwing, and non-ASCII text stays unescaped.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["device_name"] = std::string(device_name);
    body["password"] = std::string(password);
    body["username"] = trim_white_space(username);
    return body.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
}

// The throwing parse is caught here, so a malformed answer becomes an Error carrying the parser's
// message.
Result<nlohmann::json> read_json_answer(std::string_view body) {
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return Error{std::string("Failed to read JSON: ") + e.what()};
    }
}

Result<DesktopAuthResult> auth_result_from(const nlohmann::json& answer, std::string_view entered_username) {
    DesktopAuthResult result;
    // A missing or non-string api_key fails the login. The other fields fall back to the entered
    // username, empty text, or the role "user".
    result.api_key = string_member(answer, "api_key").value_or("");
    if (result.api_key.empty()) return Error{"API 인증키를 발급받지 못했습니다."};
    result.username = string_member(answer, "username").value_or(std::string(entered_username));
    result.org_name = string_member(answer, "org_name").value_or("");
    result.admin_name = string_member(answer, "admin_name").value_or("");
    result.role = string_member(answer, "role").value_or("user");
    return result;
}

UploadResult upload_result_from(const nlohmann::json& answer, std::string_view base_url,
                                std::string_view announced_name, uint64_t local_file_size) {
    UploadResult result;
    result.short_code = string_member(answer, "short_code").value_or("");
    // Without short_url, the link is the base URL, one slash and the short code; link_base_url
    // already removed any trailing slash from the base.
    result.short_url =
        string_member(answer, "short_url").value_or(std::string(base_url) + "/" + result.short_code);
    result.original_name = string_member(answer, "original_name").value_or(std::string(announced_name));
    result.file_size = non_negative_integer_member(answer, "file_size").value_or(local_file_size);
    result.expires_at = string_member(answer, "expires_at").value_or("");
    result.message = string_member(answer, "message").value_or("공유 링크 생성 완료");
    return result;
}

}  // namespace zema
