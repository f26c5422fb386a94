// The link-service protocol without the network: request texts, the multipart
// framing and the reading of answers. Kept free of I/O so every rule can be
// checked from plain strings.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "uploader/link_client.h"

namespace zema {

// Error answers are read this far and no further; a longer body is not worth showing.
inline constexpr size_t kMaxAnswerBodyBytes = 10 * 1024 * 1024;

// ASCII white space at both ends removed.
std::string trim_white_space(std::string_view text);

// The name as it goes into the file part's header: characters that would end the
// quoted value or the header line become "_".
std::string announced_file_name(std::string_view name);

// "----ZEMAShareBoundary" + nanoseconds since 1970 (1 before 1970).
std::string multipart_boundary(std::chrono::system_clock::time_point now);

// Everything before the file's bytes: the text parts, then the file part's header.
// Optional texts go out trimmed, and only when something is left.
std::string multipart_preamble(std::string_view boundary, std::string_view expiry_option,
                               const std::optional<std::string>& custom_code,
                               const std::optional<std::string>& qr_details, std::string_view announced_name);
std::string multipart_epilogue(std::string_view boundary);

// The compact login body: device_name, password, username (trimmed), in that order.
std::string desktop_auth_body(std::string_view device_name, std::string_view username,
                              std::string_view password);

// One JSON value, only white space after it; "Failed to read JSON: …" otherwise.
Result<nlohmann::json> read_json_answer(std::string_view body);

// Fields of a login answer; entered_username stands in when the answer has none.
Result<DesktopAuthResult> auth_result_from(const nlohmann::json& answer, std::string_view entered_username);

// Fields of an upload answer, each missing or mistyped one replaced by its fallback.
UploadResult upload_result_from(const nlohmann::json& answer, std::string_view base_url,
                                std::string_view announced_name, uint64_t local_file_size);

}  // namespace zema
