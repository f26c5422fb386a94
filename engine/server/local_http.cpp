/*
 * Runs a minimal HTTP/1.1 server on loopback for the local API, handling one request per
 * connection. serve_connections polls a non-blocking listener, checks the quit and idle conditions
 * between accepts, and hands each accepted socket to a detached thread. That thread reads one
 * request through LineReader and read_request, gets a response from dispatch_request, writes the
 * head and body, then closes the socket. Parsing decodes UTF-8 with utf8proc for splitting,
 * trimming and case mapping, and caps line length, header count and body size.
 */
#include "server/local_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <thread>

#include "common/path_util.h"
#include "server/engine_state.h"
#include "server/local_api.h"

namespace zema {

namespace {

constexpr size_t kReadBufferBytes = 8192;
// Bounds each blocking recv, so a peer that stalls mid-request holds its thread for at most this
// long per read.
constexpr int kReceiveTimeoutSeconds = 10;
constexpr int kListenBacklog = 128;
constexpr int kPollIntervalMs = 25;
constexpr int kAcceptErrorPauseMs = 50;
// An engine that never receives a heartbeat exits after 60 s of life; once a heartbeat has come,
// 12 s without one is enough.
constexpr uint64_t kIdleWithoutHeartbeatMs = 60000;
constexpr uint64_t kIdleAfterHeartbeatMs = 12000;
// Connection threads only parse, dispatch and occasionally call the link service.
constexpr size_t kConnectionStackBytes = 512 * 1024;

// Decodes one code point; returns its byte length, or 0 for an invalid sequence.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
    utf8proc_int32_t value = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &value);
    // utf8proc_iterate returns a negative error code for malformed input, which is mapped here to
    // 0.
    if (n <= 0) return 0;
    cp = static_cast<char32_t>(value);
    return static_cast<size_t>(n);
}

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> tokens;
    size_t i = 0;
    size_t token_start = std::string_view::npos;
    while (i < text.size()) {
        char32_t cp = 0;
        size_t len = decode_utf8(text, i, cp);
        // An undecodable byte counts as one non-space byte, so it joins the current token and the
        // loop still advances.
        if (len == 0) len = 1;
        if (is_white_space(cp)) {
            if (token_start != std::string_view::npos) {
                // Tokens are views into text and stay valid only while the line they point into
                // lives.
                tokens.push_back(text.substr(token_start, i - token_start));
                token_start = std::string_view::npos;
            }
        } else if (token_start == std::string_view::npos) {
            token_start = i;
        }
        i += len;
    }
    // A token that runs to the end of the input has no trailing space to close it.
    if (token_start != std::string_view::npos) tokens.push_back(text.substr(token_start));
    return tokens;
}

std::string_view trim_white_space(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        char32_t cp = 0;
        size_t len = decode_utf8(text, start, cp);
        // An invalid byte stops trimming from the front.
        if (len == 0 || !is_white_space(cp)) break;
        start += len;
    }
    size_t end = text.size();
    // Each pass steps back over continuation bytes, whose top bits are 10, to reach the lead byte
    // of the last code point.
    while (end > start) {
        // Step back to the start of the last code point.
        size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
        char32_t cp = 0;
        size_t len = decode_utf8(text, begin, cp);
        // If the decoded length does not land exactly on end, the tail is malformed and trimming
        // stops there.
        if (len == 0 || begin + len != end || !is_white_space(cp)) break;
        end = begin;
    }
    return text.substr(start, end - start);
}

std::string map_case(std::string_view text, bool upper) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        size_t len = decode_utf8(text, i, cp);
        // Invalid bytes are copied unchanged rather than dropped.
        if (len == 0) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        auto mapped = upper ? utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))
                            : utf8proc_tolower(static_cast<utf8proc_int32_t>(cp));
        utf8proc_uint8_t buffer[4];
        // Encodes the mapped code point back to UTF-8 in at most four bytes.
        auto n = utf8proc_encode_char(mapped, buffer);
        out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
        i += len;
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<uint64_t> parse_content_length(std::string_view value) {
    // One leading plus sign is accepted.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    uint64_t result = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checks for overflow before multiplying, and returns nullopt when the value would pass
        // UINT64_MAX. Example: "12" gives 1, then 12.
        if (result > (UINT64_MAX - digit) / 10) return std::nullopt;
        result = result * 10 + digit;
    }
    return result;
}

enum class LineStatus { Line, EndOfStream, Failed };

// Buffered line reader with a hard cap on line length: a peer that never sends a
// line feed would otherwise grow the line until memory runs out.
class LineReader {
public:
    explicit LineReader(ByteSource& source) : source_(source) {}

    LineStatus read_line(std::string& line) {
        line.clear();
        for (;;) {
            if (position_ == filled_) {
                // The buffer is refilled only once it is drained.
                long n = source_.read_some(buffer_, sizeof buffer_);
                if (n < 0) return LineStatus::Failed;
                // At end of stream a partial line is returned as a line with no line feed.
                if (n == 0) return line.empty() ? LineStatus::EndOfStream : LineStatus::Line;
                position_ = 0;
                filled_ = static_cast<size_t>(n);
            }
            const char* start = buffer_ + position_;
            const void* found = memchr(start, '\n', filled_ - position_);
            size_t take = found ? static_cast<size_t>(static_cast<const char*>(found) - start) + 1
                                : filled_ - position_;
            // The cap covers the whole line including its line feed; going past kMaxLineBytes
            // fails the request.
            if (line.size() + take > kMaxLineBytes) return LineStatus::Failed;
            line.append(start, take);
            position_ += take;
            // Bytes after the line feed stay in the buffer for the next call or for read_exact.
            if (found) return LineStatus::Line;
        }
    }

    bool read_exact(std::string& out, size_t length) {
        out.clear();
        out.reserve(length);
        // Body bytes already read along with the header lines are used first; the rest comes
        // straight from the source.
        size_t buffered = std::min(length, filled_ - position_);
        out.append(buffer_ + position_, buffered);
        position_ += buffered;
        while (out.size() < length) {
            char chunk[kReadBufferBytes];
            long n = source_.read_some(chunk, std::min(sizeof chunk, length - out.size()));
            // End of stream or an error before length bytes arrive fails the body read.
            if (n <= 0) return false;
            out.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

private:
    ByteSource& source_;
    char buffer_[kReadBufferBytes];
    size_t position_ = 0;
    size_t filled_ = 0;
};

class SocketSource : public ByteSource {
public:
    explicit SocketSource(int fd) : fd_(fd) {}
    long read_some(char* buffer, size_t capacity) override {
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, capacity, 0);
            // A read interrupted by a signal is retried; a timeout returns -1 like any other
            // error.
            if (n < 0 && errno == EINTR) continue;
            return static_cast<long>(n);
        }
    }

private:
    int fd_;
};

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // SIGPIPE is ignored process-wide, so a vanished client gives EPIPE here.
        ssize_t n = ::send(fd, data.data(), data.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // A send that writes nothing or fails ends the write silently; the connection is closed
        // afterwards anyway.
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

struct ConnectionArgs {
    int fd;
    std::shared_ptr<EngineState> state;
};

void handle_connection(int fd, const std::shared_ptr<EngineState>& state) {
    int flags = fcntl(fd, F_GETFL);
    // Accepted sockets can inherit O_NONBLOCK from the listener on some platforms. Clearing it
    // lets SO_RCVTIMEO bound each read instead of having the read fail at once with EAGAIN.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval timeout{kReceiveTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    SocketSource source(fd);
    // A request that cannot be parsed gets no response; the socket is just closed.
    if (auto request = read_request(source)) {
        LocalResponse response = dispatch_request(*request, state);
        send_all(fd, response_bytes_head(response.status, response.content_type, response.body.size()));
        send_all(fd, response.body);
        // The flag is set only after the whole response is written, so the quit reply reaches the
        // page before the accept loop stops.
        if (response.quit_after_send) state->quit_requested.store(true, std::memory_order_relaxed);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void* connection_thread(void* raw) {
    // Takes ownership of the heap arguments so they, including the state reference, are freed when
    // the thread ends.
    std::unique_ptr<ConnectionArgs> args(static_cast<ConnectionArgs*>(raw));
    handle_connection(args->fd, args->state);
    return nullptr;
}

// False when the system refuses another thread; the caller then drops the connection.
bool start_connection_thread(int fd, const std::shared_ptr<EngineState>& state) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // The return value is not checked; if the size is refused, the default stack is used.
    pthread_attr_setstacksize(&attributes, kConnectionStackBytes);
    auto* args = new ConnectionArgs{fd, state};
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, connection_thread, args);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        // When creation fails the thread never took the arguments, so they are freed here and the
        // caller closes fd.
        delete args;
        return false;
    }
    return true;
}

bool idle_exit_due(const EngineState& state) {
    uint64_t now = state.elapsed_ms();
    // A running job always prevents idle exit, however long ago the last heartbeat was.
    if (job_is_running(state.job().phase)) return false;
    if (!state.heartbeat_seen.load(std::memory_order_relaxed)) return now > kIdleWithoutHeartbeatMs;
    uint64_t last = state.last_heartbeat_ms.load(std::memory_order_relaxed);
    // Treats a heartbeat time later than now, read from the separate atomic, as zero elapsed.
    uint64_t since = now > last ? now - last : 0;
    return since > kIdleAfterHeartbeatMs;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A percent sign needs two following characters, so "%zz" or a trailing "%4" is kept as
        // written.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                decoded.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        decoded.push_back(text[i]);
    }
    // If decoding produced invalid UTF-8, the undecoded text is returned; "%E2%82" decodes to an
    // incomplete sequence, so it comes back unchanged.
    if (!is_valid_utf8(decoded)) return std::string(text);
    return decoded;
}

std::optional<LocalRequest> read_request(ByteSource& source) {
    LineReader reader(source);
    std::string line;
    // A request line that is missing, too long or not valid UTF-8 rejects the request.
    if (reader.read_line(line) != LineStatus::Line || !is_valid_utf8(line)) return std::nullopt;

    auto tokens = split_white_space(line);
    // Only the method and the target are used; any version token is ignored.
    if (tokens.size() < 2) return std::nullopt;
    LocalRequest request;
    // Upper-cased so that "get" matches the GET routes.
    request.method = map_case(tokens[0], true);
    std::string_view target = tokens[1];

    size_t question = target.find('?');
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) {
        std::string_view query = target.substr(question + 1);
        size_t start = 0;
        // Using <= walks one final empty piece after a trailing &, which the empty check skips.
        // Example: "a=1&b" stores a as "1" and drops b, which has no =; a repeated key keeps its
        // last value.
        while (start <= query.size()) {
            size_t end = query.find('&', start);
            if (end == std::string_view::npos) end = query.size();
            std::string_view piece = query.substr(start, end - start);
            size_t equals = piece.find('=');
            if (!piece.empty() && equals != std::string_view::npos) {
                request.query[percent_decode(piece.substr(0, equals))] = percent_decode(piece.substr(equals + 1));
            }
            start = end + 1;
        }
    }

    size_t body_length = 0;
    for (size_t header_lines = 0;; ++header_lines) {
        // Caps the header count so an endless stream of short headers is rejected.
        if (header_lines > kMaxHeaderLines) return std::nullopt;
        LineStatus status = reader.read_line(line);
        if (status == LineStatus::Failed || (status == LineStatus::Line && !is_valid_utf8(line))) {
            return std::nullopt;
        }
        // A blank line or end of stream ends the headers, so a request without the blank line is
        // still accepted.
        if (status == LineStatus::EndOfStream || line == "\r\n" || line == "\n") break;
        size_t colon = line.find(':');
        // Lines without a colon are skipped.
        if (colon == std::string::npos) continue;
        // Names are lowercased and trimmed, so header_value finds "x-local-token" whatever casing
        // the sender used.
        std::string name = map_case(trim_white_space(std::string_view(line).substr(0, colon)), false);
        std::string value(trim_white_space(std::string_view(line).substr(colon + 1)));
        if (name == "content-length") {
            auto parsed = parse_content_length(value);
            // A length above kMaxBodyBytes is clamped to it, and an invalid length means no body.
            body_length = parsed ? static_cast<size_t>(std::min<uint64_t>(*parsed, kMaxBodyBytes)) : 0;
        }
        // A later header with the same name overwrites the earlier one.
        request.headers[std::move(name)] = std::move(value);
    }

    // Reads exactly body_length bytes; a short body fails the whole request.
    if (!reader.read_exact(request.body, body_length)) return std::nullopt;
    return request;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        // Every status not listed, 500 included, gets this phrase.
        default: return "Internal Server Error";
    }
}

std::string response_bytes_head(int status, std::string_view content_type, size_t body_length) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\nContent-Type: ";
    head.append(content_type);
    head += "\r\nContent-Length: " + std::to_string(body_length) +
            "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    return head;
}

Result<Listener> bind_local_listener() {
    constexpr std::string_view kBindFailed = "로컬 공유 서버 포트 바인딩 실패: ";
    // SOCK_CLOEXEC keeps the listener from being inherited across exec.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return prefixed(kBindFailed, system_error_text(errno));
    auto fail = [fd](std::string_view prefix) {
        // errno is saved first because close can change it.
        int saved = errno;
        ::close(fd);
        return prefixed(prefix, system_error_text(saved));
    };
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(kBindFailed);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system choose a free port; getsockname then reads the one it chose.
    address.sin_port = 0;
    // Binds to loopback only, so other hosts cannot reach the API.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(kBindFailed);
    if (::listen(fd, kListenBacklog) != 0) return fail(kBindFailed);
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail("로컬 포트 조회 실패: ");
    }
    int flags = fcntl(fd, F_GETFL);
    // Non-blocking, so accept returns at once and the loop can check quit and idle.
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return Listener{fd, ntohs(address.sin_port)};
}

void serve_connections(Listener listener, std::shared_ptr<EngineState> state, bool idle_exit) {
    for (;;) {
        // Quit and idle are checked before each accept, so the loop reacts within about one poll
        // interval.
        if (state->quit_requested.load(std::memory_order_relaxed)) break;
        if (idle_exit && idle_exit_due(*state)) break;

        int fd = ::accept(listener.fd, nullptr, nullptr);
        if (fd >= 0) {
            // Sets close-on-exec separately because plain accept does not.
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            // If no thread can start, the connection is dropped without a reply.
            if (!start_connection_thread(fd, state)) ::close(fd);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Waiting on the listener keeps the same reaction time to quit and idle
            // while taking a new connection at once.
            pollfd waiting{listener.fd, POLLIN, 0};
            ::poll(&waiting, 1, kPollIntervalMs);
        } else {
            // Other accept errors, such as running out of descriptors, pause briefly instead of
            // spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptErrorPauseMs));
        }
    }
    // Drops this loop's reference; connection threads that are still running keep their own copies
    // of the state.
    state.reset();
    ::close(listener.fd);
}

}  // namespace zema
