// The engine's client side of the remote link service: login, account,
// short-code check and the streamed multipart upload.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace zema {

// Error text fetch_account returns for status 401 or 403; callers compare against it to detect a
// key that no longer works.
inline constexpr const char* kAuthExpired = "AUTH_EXPIRED";

struct DesktopAuthResult {
    std::string api_key;
    std::string username;
    std::string org_name;
    std::string admin_name;
    std::string role;
};

struct UploadResult {
    std::string short_code;
    std::string short_url;
    std::string original_name;
    // The server's size when the server sent a non-negative integer, else the local file size.
    uint64_t file_size = 0;
    std::string expires_at;
    std::string message;
};

enum class UploadEndpoint { Video, Document };

// Inputs of one upload; file_name is sanitised for the multipart header and also chooses the MIME
// type.
struct UploadForm {
    UploadEndpoint endpoint = UploadEndpoint::Document;
    std::string file_path;
    std::string file_name;
    std::string expiry_option;
    std::optional<std::string> custom_code;
    std::optional<std::string> qr_details;
    // Optional progress counters updated while the body is sent. When set, they must outlive
    // upload_file, and send_total_bytes is written before sent_bytes is reset to 0.
    std::atomic<uint64_t>* sent_bytes = nullptr;
    std::atomic<uint64_t>* send_total_bytes = nullptr;
};

// Drops every trailing slash, so paths can be appended with their own leading slash.
std::string link_base_url(std::string_view server_url);

Result<DesktopAuthResult> desktop_auth(const std::string& server_url, const std::string& username,
                                       const std::string& password);
Result<nlohmann::json> fetch_account(const std::string& server_url, const std::string& api_key);
Result<nlohmann::json> check_code(const std::string& server_url, const std::string& code);
Result<UploadResult> upload_file(const std::string& server_url, const std::string& api_key,
                                 const UploadForm& form);

std::string server_error_text(long status, std::string_view body, bool body_too_large = false);
std::string mime_type_for(std::string_view file_name);
std::string encode_code(std::string_view text);

nlohmann::ordered_json upload_result_json(const UploadResult& result);

}  // namespace zema
