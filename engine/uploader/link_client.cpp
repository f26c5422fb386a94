/*
 * Implements the calls to the link service on top of http_exchange. Each call builds an
 * HttpRequest whose URL starts from link_base_url and runs one exchange. success_json then turns
 * error statuses, cut bodies and bad JSON into messages. desktop_auth and upload_file map the JSON
 * with link_protocol helpers. upload_file streams the file through UploadBodyReader and reports
 * progress through UploadForm's optional counters.
 */
#include "uploader/link_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/path_util.h"
#include "desktop/native_helpers.h"
#include "uploader/http_exchange.h"
#include "uploader/link_protocol.h"
#include "uploader/upload_body.h"

namespace zema {

namespace {

// Owns a descriptor and closes it on every return path of upload_file; a negative descriptor is
// left alone.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The parsed body of a success answer; an error answer becomes its server message,
// and a body that could not be read whole or is not JSON gets the call's own prefix.
Result<nlohmann::json> success_json(const HttpResponse& response, std::string_view parse_failure_prefix) {
    // Status 400 and above takes precedence over the body state; a cut body tells
    // server_error_text not to quote it.
    if (response.status >= 400) {
        return Error{
            server_error_text(response.status, response.body, response.body_state != BodyState::Complete)};
    }
    if (response.body_state != BodyState::Complete)
        return prefixed(parse_failure_prefix, response.body_failure);
    Result<nlohmann::json> parsed = read_json_answer(response.body);
    if (!parsed) return prefixed(parse_failure_prefix, parsed.error());
    return parsed;
}

}  // namespace

Result<DesktopAuthResult> desktop_auth(const std::string& server_url, const std::string& username,
                                       const std::string& password) {
    std::string base = link_base_url(server_url);
    // The body lives in this stack frame, which outlasts http_exchange's use of its pointer.
    TextBody body(desktop_auth_body(platform_name(), username, password));
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = base + "/api/desktop/auth";
    request.content_type = "application/json";
    request.body = &body;

    Result<HttpResponse> response = http_exchange(request);
    if (!response) return prefixed("서버 연결 실패 (" + base + "): ", response.error());
    Result<nlohmann::json> answer = success_json(response.value(), "서버 응답 파싱 실패: ");
    if (!answer) return Error{answer.error()};
    return auth_result_from(answer.value(), username);
}

Result<nlohmann::json> fetch_account(const std::string& server_url, const std::string& api_key) {
    HttpRequest request;
    request.url = link_base_url(server_url) + "/api/me";
    request.api_key = api_key;

    Result<HttpResponse> response = http_exchange(request);
    if (!response) return prefixed("네트워크 오류: ", response.error());
    long status = response.value().status;
    // A refused key becomes the kAuthExpired marker before any body handling, so callers can test
    // for it by value.
    if (status == 401 || status == 403) return Error{kAuthExpired};
    return success_json(response.value(), "계정 정보 파싱 오류: ");
}

Result<nlohmann::json> check_code(const std::string& server_url, const std::string& code) {
    HttpRequest request;
    // The code is trimmed and then percent-encoded, so it cannot add query parameters or break the
    // URL.
    request.url = link_base_url(server_url) + "/api/check-code?code=" + encode_code(trim_white_space(code));

    Result<HttpResponse> response = http_exchange(request);
    if (!response) return prefixed("서버 연결 오류: ", response.error());
    return success_json(response.value(), "중복 확인 응답 파싱 실패: ");
}

Result<UploadResult> upload_file(const std::string& server_url, const std::string& api_key,
                                 const UploadForm& form) {
    std::string base = link_base_url(server_url);
    const char* path = form.endpoint == UploadEndpoint::Video ? "/api/upload-video" : "/api/upload-document";

    OpenFile file(::open(form.file_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd() < 0) return prefixed("업로드할 파일을 열 수 없습니다: ", system_error_text(errno));
    struct stat info {};
    // The size from fstat goes into the body length sent and into the result's fallback file size.
    if (::fstat(file.fd(), &info) != 0) return prefixed("파일 크기 조회 실패: ", system_error_text(errno));
    auto file_size = static_cast<uint64_t>(info.st_size);

    std::string boundary = multipart_boundary(std::chrono::system_clock::now());
    std::string announced = announced_file_name(form.file_name);
    // When the caller passes no counters, these locals receive the updates and are discarded on
    // return.
    std::atomic<uint64_t> unused_sent{0};
    std::atomic<uint64_t> unused_total{0};
    std::atomic<uint64_t>& sent_bytes = form.sent_bytes != nullptr ? *form.sent_bytes : unused_sent;
    std::atomic<uint64_t>& send_total_bytes =
        form.send_total_bytes != nullptr ? *form.send_total_bytes : unused_total;

    UploadBodyReader body(
        multipart_preamble(boundary, form.expiry_option, form.custom_code, form.qr_details, announced),
        file.fd(), file_size, multipart_epilogue(boundary), &sent_bytes);
    // The total is in place before the first byte is counted, so the progress never exceeds it.
    send_total_bytes.store(body.size(), std::memory_order_relaxed);
    sent_bytes.store(0, std::memory_order_relaxed);

    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = base + path;
    request.api_key = api_key;
    request.content_type = "multipart/form-data; boundary=" + boundary;
    request.body = &body;
    // The long stall limit lets a slow upload continue as long as some byte moves within
    // kUploadStallSeconds.
    request.stall_seconds = kUploadStallSeconds;

    Result<HttpResponse> response = http_exchange(request);
    if (!response) return prefixed("업로드 중 네트워크 연결이 끊어졌습니다: ", response.error());
    Result<nlohmann::json> answer = success_json(response.value(), "업로드 응답 파싱 실패: ");
    if (!answer) return Error{answer.error()};
    // The announced name and the local size fill the fields the answer lacks.
    return upload_result_from(answer.value(), base, announced, file_size);
}

}  // namespace zema
