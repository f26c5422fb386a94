// One HTTP exchange with the link service: the fixed client settings, a capped
// response body, and redirects followed here rather than inside the HTTP library,
// so that the API key is only ever sent to the origin it was configured for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "uploader/link_protocol.h"

namespace zema {

inline constexpr long kConnectTimeoutSeconds = 15;
// Stall limits: a transfer fails after this long without a single byte moving,
// however long the whole transfer takes.
inline constexpr long kStallSeconds = 20;
inline constexpr long kUploadStallSeconds = 1200;
inline constexpr int kMaxRedirects = 5;

// A request body that can be read again from its start (a 307 or 308 answer, or a
// reused connection that turned out closed, makes the client send it once more).
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual uint64_t size() const = 0;
    // Bytes placed in buffer, 0 only once everything was read; or the failure's description.
    virtual Result<size_t> read(char* buffer, size_t capacity) = 0;
    virtual void restart() = 0;
};

// A body held in memory (the small JSON requests).
class TextBody final : public BodySource {
public:
    explicit TextBody(std::string text) : text_(std::move(text)) {}
    uint64_t size() const override { return text_.size(); }
    Result<size_t> read(char* buffer, size_t capacity) override;
    void restart() override { offset_ = 0; }

private:
    std::string text_;
    size_t offset_ = 0;
};

enum class HttpMethod { Get, Post };

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    // Sent as X-API-Key, but only to the origin of url.
    std::optional<std::string> api_key;
    // With a body: its Content-Type; the body's size goes out as Content-Length.
    std::string content_type;
    BodySource* body = nullptr;
    long stall_seconds = kStallSeconds;
};

enum class BodyState { Complete, TooLarge, ReadFailed };

struct HttpResponse {
    long status = 0;
    std::string body;
    BodyState body_state = BodyState::Complete;
    // Why the body is incomplete, when it is.
    std::string body_failure;
};

// The final answer after redirects, or the description of a transport failure.
Result<HttpResponse> http_exchange(const HttpRequest& request);

// The User-Agent every request carries: the HTTP library's own name and version.
std::string client_user_agent();

// Scheme, lower-cased host and port (the scheme's default when none is written).
struct Origin {
    std::string scheme;
    std::string host;
    long port = 0;
    bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin_of(std::string_view url);

// The request to make after a redirect answer.
struct RedirectHop {
    HttpMethod method;
    std::string url;
    bool with_body;
};
// Nothing when status is not a followed redirect or there is no target; a message
// when the target may not be followed (a secure base never continues over plain http).
std::optional<Result<RedirectHop>> plan_redirect(std::string_view base_url, HttpMethod method, bool with_body,
                                                 long status, std::string_view target_url);

}  // namespace zema
