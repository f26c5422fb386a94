/*
 * Performs one HTTP exchange with libcurl and follows redirects in its own loop instead of inside
 * libcurl. http_exchange builds one easy handle and applies set_fixed_options once. For each hop
 * it then resets the shared Transfer, rebuilds the header list and calls curl_easy_perform, while
 * the four callbacks fill the Transfer. After each hop, plan_redirect decides whether another hop
 * follows, and the API key header goes only to hops whose origin_of equals the request's. The
 * answer body is capped at kMaxAnswerBodyBytes, and a cut or failed body still yields a response
 * whose body_state says so.
 */
#include "uploader/http_exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace zema {

// The Mozilla root list, compiled in so that the operating system's store plays no part.
extern const std::string_view kCaBundlePem;

namespace {

constexpr std::string_view kHttpsPrefix = "https://";
constexpr std::string_view kHttpPrefix = "http://";

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// call_once makes curl_global_init run a single time even when several threads start exchanges at
// once; each public entry here that uses libcurl calls this first.
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Only these five codes lead plan_redirect to a next hop; any other status, 300 and 304 included,
// is returned as the final answer.
bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Everything the callbacks of one hop share with the code driving it.
struct Transfer {
    BodySource* body = nullptr;
    std::optional<std::string> body_failure;  // the body source could not be read
    // Status of the latest status line seen; it is reset at each status line, so an interim 100 is
    // replaced by the final code.
    long header_status = 0;
    // Once set, a later transport failure counts as a failed body of an existing answer, not as a
    // lost answer.
    bool final_headers_done = false;
    std::string response_body;
    bool response_too_large = false;
};

// libcurl passes one header line per call. A status line such as "HTTP/1.1 302 Found\r\n" is
// parsed digit by digit from after the first space, giving 302; a status line without a space
// leaves 0.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t length = size * count;
    std::string_view line(data, length);
    if (line.substr(0, 5) == "HTTP/") {
        size_t space = line.find(' ');
        transfer->header_status = 0;
        if (space != std::string_view::npos) {
            for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                transfer->header_status = transfer->header_status * 10 + (line[i] - '0');
            }
        }
    } else if ((line == "\r\n" || line == "\n") && transfer->header_status >= 200) {
        // Interim 1xx answers end with a blank line too; only the final one starts the body.
        transfer->final_headers_done = true;
    }
    // Returning anything but the full length would make libcurl abort the transfer.
    return length;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t length = size * count;
    // The check runs before appending, so the kept body never exceeds kMaxAnswerBodyBytes; the
    // flag lets http_exchange treat the resulting write error as an answer with a truncated body.
    if (transfer->response_body.size() + length > kMaxAnswerBodyBytes) {
        transfer->response_too_large = true;
        return 0;  // ends the transfer
    }
    transfer->response_body.append(data, length);
    return length;
}

size_t on_body_read(char* buffer, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // A source failure is kept in body_failure so that http_exchange reports it instead of
    // libcurl's generic abort text.
    Result<size_t> got = transfer->body->read(buffer, size * count);
    if (!got) {
        transfer->body_failure = got.error();
        return CURL_READFUNC_ABORT;
    }
    return got.value();
}

int on_body_seek(void* user, curl_off_t offset, int origin) {
    auto* transfer = static_cast<Transfer*>(user);
    // libcurl seeks when it must send the body again; only a rewind to the start is supported, and
    // BodySource::restart provides it.
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    transfer->body->restart();
    return CURL_SEEKFUNC_OK;
}

// "Name: value"; an empty value needs libcurl's "Name;" form, since "Name:" deletes the header.
std::string header_line(std::string_view name, std::string_view value) {
    if (value.empty()) return std::string(name) + ";";
    return std::string(name) + ": " + std::string(value);
}

// An https base allows only https on the connection, while an http base also allows https; any
// other scheme fails before a handle exists.
Result<std::string> allowed_protocols(std::string_view base_url) {
    if (starts_with_ignoring_case(base_url, kHttpsPrefix)) return std::string("https");
    if (starts_with_ignoring_case(base_url, kHttpPrefix)) return std::string("http,https");
    return Error{curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)};
}

void set_fixed_options(CURL* curl, const HttpRequest& request, const std::string& protocols,
                       const std::string& user_agent, Transfer& transfer, char* error_buffer) {
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // With a limit of 1 byte per second over stall_seconds, the transfer fails only after that
    // many seconds with nothing moving, for example 20 with the default kStallSeconds.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.stall_seconds);
    // Redirects are followed by http_exchange itself, hop by hop.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // An empty proxy disables proxies, including those named by environment variables.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());

    // The CA roots come only from the compiled-in PEM blob; CAINFO and CAPATH are cleared so that
    // no file or directory adds roots.
    curl_blob roots{};
    roots.data = const_cast<char*>(kCaBundlePem.data());
    roots.len = kCaBundlePem.size();
    roots.flags = CURL_BLOB_NOCOPY;  // the list lives as long as the program
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);

    // All four callbacks get the same Transfer address; http_exchange reassigns the object in
    // place for each hop, so the pointer stays valid for the handle's whole life.
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_body_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_body_seek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
}

}  // namespace

// Copies up to capacity bytes from the offset and advances it; at the end it returns 0, which
// libcurl reads as end of body. A 10-byte text read with capacity 4 gives 4, 4, 2, then 0.
Result<size_t> TextBody::read(char* buffer, size_t capacity) {
    size_t count = std::min(capacity, text_.size() - offset_);
    std::memcpy(buffer, text_.data() + offset_, count);
    offset_ += count;
    return count;
}

std::string client_user_agent() {
    ensure_curl_initialised();
    return std::string("curl/") + curl_version_info(CURLVERSION_NOW)->version;
}

std::optional<Origin> origin_of(std::string_view url) {
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
        char* raw = nullptr;
        if (curl_url_get(handle.get(), which, &raw, flags) != CURLUE_OK || raw == nullptr)
            return std::nullopt;
        std::unique_ptr<char, CurlTextDeleter> owned(raw);
        return std::string(raw);
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host) return std::nullopt;
    Origin origin;
    origin.scheme = ascii_lower(*scheme);
    origin.host = ascii_lower(*host);
    origin.port = port ? std::strtol(port->c_str(), nullptr, 10) : 0;
    return origin;
}

std::optional<Result<RedirectHop>> plan_redirect(std::string_view base_url, HttpMethod method, bool with_body,
                                                 long status, std::string_view target_url) {
    if (!is_followed_redirect(status) || target_url.empty()) return std::nullopt;
    auto target = origin_of(target_url);
    if (!target || (target->scheme != "http" && target->scheme != "https")) {
        return Result<RedirectHop>(Error{"Redirect to an unsupported address refused"});
    }
    if (starts_with_ignoring_case(base_url, kHttpsPrefix) && target->scheme != "https") {
        return Result<RedirectHop>(Error{"Redirect from https to plain http refused"});
    }
    // Example: a POST answered with 302 continues as a GET without a body, while the same POST
    // answered with 307 is repeated as a POST with its body.
    RedirectHop hop{method, std::string(target_url), with_body};
    // What browsers and HTTP libraries do: 303 always, and 301/302 after a POST, continue
    // as a GET without the body; 307 and 308 repeat the request as it was.
    if (status == 303 || ((status == 301 || status == 302) && method == HttpMethod::Post)) {
        hop.method = HttpMethod::Get;
        hop.with_body = false;
    }
    return Result<RedirectHop>(std::move(hop));
}

Result<HttpResponse> http_exchange(const HttpRequest& request) {
    ensure_curl_initialised();
    Result<std::string> protocols = allowed_protocols(request.url);
    if (!protocols) return Error{protocols.error()};
    // When the URL cannot be parsed, home stays empty and the API key is never sent.
    auto home = origin_of(request.url);

    // Declared before the handle, so that they outlive it: the handle points at both.
    Transfer transfer;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return Error{curl_easy_strerror(CURLE_FAILED_INIT)};
    std::string user_agent = client_user_agent();
    set_fixed_options(curl.get(), request, protocols.value(), user_agent, transfer, error_buffer);

    RedirectHop hop{request.method, request.url, request.body != nullptr};
    for (int redirects = 0;; ++redirects) {
        // Each hop starts from a clean slate; the body is sent again from its start.
        transfer = Transfer{};
        transfer.body = request.body;
        if (hop.with_body) request.body->restart();
        error_buffer[0] = '\0';

        std::unique_ptr<curl_slist, HeaderListDeleter> headers;
        // curl_slist_append returns the list head, or null on failure. The old pointer is released
        // before reset so the list is not freed while grown still heads it, and a failed append
        // keeps the list built so far.
        auto add_header = [&headers](const std::string& line) {
            curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
            if (grown != nullptr) {
                (void)headers.release();
                headers.reset(grown);
            }
        };
        // The key belongs to the configured service; a redirect elsewhere must not carry it.
        if (request.api_key && home && origin_of(hop.url) == home)
            add_header(header_line("X-API-Key", *request.api_key));
        if (hop.with_body) {
            add_header(header_line("Content-Type", request.content_type));
            add_header(header_line("Content-Length", std::to_string(request.body->size())));
        }
        // No "Expect: 100-continue" round trip before the body.
        add_header("Expect:");

        curl_easy_setopt(curl.get(), CURLOPT_URL, hop.url.c_str());
        if (hop.with_body) {
            curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
            // A null POSTFIELDS makes libcurl take the body from the read callback; its length
            // comes from POSTFIELDSIZE_LARGE, clamped to the signed curl_off_t range.
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
            curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(std::min<uint64_t>(request.body->size(), INT64_MAX)));
        } else {
            curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());

        CURLcode code = curl_easy_perform(curl.get());
        // The header list is freed at the end of this iteration, so the handle must stop pointing
        // at it.
        curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));

        if (transfer.body_failure) return Error{*transfer.body_failure};
        std::string description =
            error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
        // A failure after the final headers, or the deliberate stop on an oversized body, still
        // counts as an answer; only a failure before that is a transport error.
        bool answered = code == CURLE_OK || transfer.response_too_large || transfer.final_headers_done;
        if (!answered) return Error{description};

        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        // With FOLLOWLOCATION off, REDIRECT_URL holds the absolute target libcurl would have
        // followed, or null when there is none.
        curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &location);
        auto next = plan_redirect(request.url, hop.method, hop.with_body, status,
                                  location != nullptr ? std::string_view(location) : std::string_view());
        if (next) {
            if (!*next) return Error{next->error()};
            // redirects counts the redirects already followed, so at most kMaxRedirects are taken.
            // With 5, a redirect in answer to the sixth request ends here.
            if (redirects == kMaxRedirects) {
                return Error{"Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"};
            }
            hop = std::move(*next).value();
            continue;
        }

        HttpResponse response;
        response.status = status;
        response.body = std::move(transfer.response_body);
        if (transfer.response_too_large) {
            response.body_state = BodyState::TooLarge;
            response.body_failure =
                "Response body larger than " + std::to_string(kMaxAnswerBodyBytes) + " bytes";
        } else if (code != CURLE_OK) {
            response.body_state = BodyState::ReadFailed;
            response.body_failure = description;
        }
        return response;
    }
}

}  // namespace zema
