#include "main/single_instance.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/path_util.h"
#include "config/config.h"

namespace zema {

namespace {

constexpr const char* kSessionFileName = "active_session.json";
constexpr const char* kClaimFileName = "session_claim.lock";
constexpr int64_t kStaleClaimNs = 5'000'000'000;

constexpr long kConnectTimeoutMs = 250;
// Applies to both directions: the longest the hand-off waits for the peer to take
// or send the next bytes once connected.
constexpr int64_t kStallLimitMs = 500;
// How often the transfer loop wakes up to look at the stall clock.
constexpr int kPollSliceMs = 20;

constexpr uint64_t kMaxPort = 65535;
// The written form uses 64 bits, but other writers may use 128.
constexpr std::string_view kMaxU128Decimal = "340282366920938463463374607431768211455";

std::string session_path() { return join_path(data_dir(), kSessionFileName); }
std::string claim_path() { return join_path(data_dir(), kClaimFileName); }

// The three fields of the session file, collected from SAX events so that a
// duplicated key can be told apart (a DOM parse would let the second one win).
class SessionReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<ActiveSession> result() const {
        if (!complete_) return std::nullopt;
        return session_;
    }

    bool null() override { return other_value(); }
    bool boolean(bool) override { return other_value(); }

    bool number_integer(number_integer_t value) override {
        // Only a literal with a minus sign arrives here; "-0" is still zero.
        if (value == 0) return unsigned_value(0, Width::Fits64);
        return other_value();
    }

    bool number_unsigned(number_unsigned_t value) override { return unsigned_value(value, Width::Fits64); }

    bool number_float(number_float_t, const string_t& literal) override {
        // The parser falls back to a double for integers beyond 64 bits; those are
        // still integers when the literal has no sign, fraction or exponent.
        if (!is_u128_literal(literal)) return other_value();
        return unsigned_value(std::numeric_limits<uint64_t>::max(), Width::Beyond64);
    }

    bool string(string_t& value) override {
        if (!is_field_value()) return other_value();
        if (field_ != Field::Token) return false;
        session_.token = value;
        return field_done();
    }

    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(Container::Object); }
    bool start_array(std::size_t) override { return open(Container::Array); }

    bool key(string_t& name) override {
        if (depth_ != 1) return true;
        if (name == "port") return select(Field::Port);
        if (name == "token") return select(Field::Token);
        if (name == "created_epoch_ms") return select(Field::Created);
        field_ = Field::Ignored;
        return true;
    }

    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // Ignored: the value of an unknown key. Surplus: a fourth array element.
    enum class Field { Port, Token, Created, Ignored, Surplus };
    enum class Container { Object, Array };
    enum class Width { Fits64, Beyond64 };

    static bool is_u128_literal(std::string_view literal) {
        if (literal.empty() || literal.size() > kMaxU128Decimal.size()) return false;
        for (char c : literal) {
            if (c < '0' || c > '9') return false;
        }
        // JSON has no leading zeros, so equal lengths compare like the numbers.
        return literal.size() < kMaxU128Decimal.size() || literal <= kMaxU128Decimal;
    }

    bool is_field_value() const { return depth_ == 1 && field_ != Field::Ignored; }

    bool open(Container container) {
        if (depth_ == 0) {
            top_ = container;
            field_ = container == Container::Array ? Field::Port : Field::Ignored;
            depth_ = 1;
            return true;
        }
        if (is_field_value()) return false;
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        if (depth_ > 0) return true;
        complete_ = seen_port_ && seen_token_ && seen_created_;
        return complete_;
    }

    bool select(Field field) {
        if (seen_flag(field)) return false;
        field_ = field;
        return true;
    }

    bool& seen_flag(Field field) {
        switch (field) {
            case Field::Port:
                return seen_port_;
            case Field::Token:
                return seen_token_;
            default:
                return seen_created_;
        }
    }

    // A value that is none of the three fields' types: harmless inside an
    // ignored value, fatal as a field or as the whole document.
    bool other_value() const { return depth_ > 1 || (depth_ == 1 && field_ == Field::Ignored); }

    bool unsigned_value(uint64_t value, Width width) {
        if (!is_field_value()) return other_value();
        if (field_ == Field::Port) {
            if (width == Width::Beyond64 || value > kMaxPort) return false;
            session_.port = static_cast<uint16_t>(value);
            return field_done();
        }
        if (field_ == Field::Created) {
            // Beyond 64 bits is far in the future; the largest 64-bit time keeps
            // it "brand new" instead of wrapping around to a very old session.
            session_.created_epoch_ms = value;
            return field_done();
        }
        return false;
    }

    bool field_done() {
        seen_flag(field_) = true;
        if (top_ == Container::Object) {
            field_ = Field::Ignored;
            return true;
        }
        switch (field_) {
            case Field::Port:
                field_ = Field::Token;
                break;
            case Field::Token:
                field_ = Field::Created;
                break;
            default:
                field_ = Field::Surplus;
                break;
        }
        return true;
    }

    ActiveSession session_;
    Container top_ = Container::Object;
    Field field_ = Field::Ignored;
    int depth_ = 0;
    bool seen_port_ = false;
    bool seen_token_ = false;
    bool seen_created_ = false;
    bool complete_ = false;
};

int64_t realtime_ns_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t steady_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A claim older than the limit was left by a start-up that crashed; one that
// cannot be examined is treated the same, so it never blocks starts for good.
void clear_stale_claim(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) ::unlink(path.c_str());
        return;
    }
    const int64_t modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (realtime_ns_now() - modified_ns > kStaleClaimNs) ::unlink(path.c_str());
}

std::optional<std::string> read_whole_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return content;
}

std::string hand_off_body(const std::vector<std::string>& paths) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const std::string& path : paths) list.push_back(lossy_utf8(path));
    body["paths"] = std::move(list);
    body["replace"] = false;
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// When the peer last moved bytes. libcurl's own low-speed limit counts whole
// seconds, too coarse for the half-second read and write limits. Response
// headers register as each line completes, body bytes as they arrive.
struct TransferClock {
    bool connected = false;
    int64_t last_activity_ms = 0;
    curl_off_t last_sent = 0;
    curl_off_t last_received = 0;

    void touch() { last_activity_ms = steady_ms_now(); }
    bool stalled() const { return connected && steady_ms_now() - last_activity_ms > kStallLimitMs; }
};

int on_connected(void* user, char*, char*, int, int) {
    auto* clock = static_cast<TransferClock*>(user);
    clock->connected = true;
    clock->touch();
    return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* clock = static_cast<TransferClock*>(user);
    if (sent != clock->last_sent || received != clock->last_received) {
        clock->last_sent = sent;
        clock->last_received = received;
        clock->touch();
    }
    return clock->stalled() ? 1 : 0;
}

size_t on_response_bytes(char*, size_t size, size_t count, void* user) {
    static_cast<TransferClock*>(user)->touch();
    return size * count;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlHandles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;

    CurlHandles() = default;
    CurlHandles(const CurlHandles&) = delete;
    CurlHandles& operator=(const CurlHandles&) = delete;
    ~CurlHandles() {
        if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
        curl_slist_free_all(headers);
    }
};

// Drives the transfer in short slices so the stall clock is looked at promptly;
// curl_easy_perform would only wake about once a second while the peer is silent.
bool run_transfer(CurlHandles& handles, TransferClock& clock) {
    if (curl_multi_add_handle(handles.multi, handles.easy) != CURLM_OK) return false;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(handles.multi, &running) != CURLM_OK) return false;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(handles.multi, &queued)) {
            if (message->msg == CURLMSG_DONE) return message->data.result == CURLE_OK;
        }
        if (running == 0) return false;
        if (clock.stalled()) return false;
        if (curl_multi_poll(handles.multi, nullptr, 0, kPollSliceMs, nullptr) != CURLM_OK) return false;
    }
}

}  // namespace

uint64_t epoch_ms_now() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::optional<ActiveSession> parse_active_session(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    // The JSON parser would skip a byte-order mark, but it is not white space.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    SessionReader reader;
    try {
        if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true)) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return reader.result();
}

std::optional<ActiveSession> read_active_session() {
    const std::optional<std::string> content = read_whole_file(session_path());
    if (!content) return std::nullopt;
    return parse_active_session(*content);
}

std::string serialize_active_session(const ActiveSession& session) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["port"] = session.port;
    object["token"] = session.token;
    object["created_epoch_ms"] = session.created_epoch_ms;
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool hand_off_paths(const ActiveSession& session, const std::vector<std::string>& paths) {
    init_curl_once();
    CurlHandles handles;
    handles.easy = curl_easy_init();
    handles.multi = curl_multi_init();
    if (handles.easy == nullptr || handles.multi == nullptr) return false;

    const std::string url = "http://127.0.0.1:" + std::to_string(session.port) + "/api/local/add-paths";
    const std::string body = hand_off_body(paths);
    const std::string token_header = "X-Local-Token: " + session.token;
    for (const char* header : {token_header.c_str(), "Content-Type: application/json",
                               // The local server does not send interim 100 answers.
                               "Expect:"}) {
        curl_slist* extended = curl_slist_append(handles.headers, header);
        if (extended == nullptr) return false;
        handles.headers = extended;
    }

    TransferClock clock;
    CURL* easy = handles.easy;
    bool configured = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                      curl_easy_setopt(easy, CURLOPT_NOPROXY, "*") == CURLE_OK &&
                      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handles.headers) == CURLE_OK &&
                      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                       static_cast<curl_off_t>(body.size())) == CURLE_OK &&
                      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str()) == CURLE_OK &&
                      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK &&
                      curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connected) == CURLE_OK &&
                      curl_easy_setopt(easy, CURLOPT_PREREQDATA, &clock) == CURLE_OK &&
                      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
                      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &clock) == CURLE_OK &&
                      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
                      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_response_bytes) == CURLE_OK &&
                      curl_easy_setopt(easy, CURLOPT_HEADERDATA, &clock) == CURLE_OK &&
                      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_response_bytes) == CURLE_OK &&
                      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &clock) == CURLE_OK;
    if (!configured) return false;

    if (!run_transfer(handles, clock)) return false;
    long status = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
    return status == 200;
}

bool claim_startup() {
    (void)ensure_data_dir();
    const std::string path = claim_path();
    clear_stale_claim(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    (void)write_all(fd, std::to_string(::getpid()) + "\n");
    ::close(fd);
    return true;
}

void release_claim() { ::unlink(claim_path().c_str()); }

void publish_session(uint16_t port, const std::string& token) {
    const uint64_t now = epoch_ms_now();
    (void)ensure_data_dir();
    const std::string text = serialize_active_session(ActiveSession{port, token, now});

    const std::string directory = data_dir();
    const std::string temporary =
        join_path(directory, "active_session." + std::to_string(::getpid()) + ".tmp");
    // The file carries the local token, which lets its holder drive the engine.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // A leftover temporary file from an earlier process with this id may be wider.
    bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, text);
    // Linux closes the descriptor even when close reports EINTR.
    written = (::close(fd) == 0 || errno == EINTR) && written;
    if (!written) return;
    ::rename(temporary.c_str(), join_path(directory, kSessionFileName).c_str());
}

void retire_session(const std::string& token) {
    const std::optional<ActiveSession> session = read_active_session();
    if (session && session->token == token) ::unlink(session_path().c_str());
}

}  // namespace zema
