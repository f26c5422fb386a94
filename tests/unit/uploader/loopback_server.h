// A tiny HTTP/1.1 responder on 127.0.0.1 for the client tests: it records every
// request byte for byte (header order included) and answers from a handler, one
// connection at a time, closing each after its answer. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zema::testing {

// One parsed request as the server saw it; tests inspect it through requests().
struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;
    // False when the peer closed or timed out early, or when more bytes than Content-Length
    // arrived, since the check is exact equality.
    bool body_complete = false;  // Content-Length bytes arrived

    // Value of the first header with this name (names compared without case).
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (equal_ignoring_case(key, name)) return value;
        }
        return std::nullopt;
    }
    // Names in the order sent, duplicates kept, so tests can assert header order.
    std::vector<std::string> header_names() const {
        std::vector<std::string> names;
        for (const auto& header : headers) names.push_back(header.first);
        return names;
    }

    // Folds ASCII letters only; bytes outside A-Z compare exactly.
    static bool equal_ignoring_case(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
            if (lower(a[i]) != lower(b[i])) return false;
        }
        return true;
    }
};

// What the handler returns for each request; status, headers and body are serialised by handle().
struct CannedAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Sent instead of a well-formed answer when set (for truncated answers).
    std::optional<std::string> raw;

    static CannedAnswer json(int status, std::string body) {
        return CannedAnswer{status, {{"Content-Type", "application/json"}}, std::move(body), std::nullopt};
    }
    // Carries no body, so handle() sends Content-Length: 0.
    static CannedAnswer redirect(int status, std::string location) {
        return CannedAnswer{status, {{"Location", std::move(location)}}, "", std::nullopt};
    }
};

class LoopbackServer {
public:
    using Handler = std::function<CannedAnswer(const ReceivedRequest&)>;
    // Runs after a request's headers and before its body is read.
    using HeadersHook = std::function<void(const ReceivedRequest&)>;

    // Binding port 0 lets the kernel pick a free port, which getsockname reads back. The serving
    // thread starts last, after port_ and the listener are ready.
    explicit LoopbackServer(Handler handler, HeadersHook on_headers = nullptr)
        : handler_(std::move(handler)), on_headers_(std::move(on_headers)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) throw std::runtime_error("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0) {
            ::close(listener_);
            throw std::runtime_error("bind/listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    // serve() sees stop_ within one poll interval when idle, but a connection in progress can hold
    // the join for up to the I/O timeouts.
    ~LoopbackServer() {
        stop_.store(true);
        thread_.join();
        ::close(listener_);
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Returns a copy under the lock; a request appears only after its handler has returned.
    std::vector<ReceivedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // A port on which nothing listens (bound, then released again).
    static int closed_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

private:
    static constexpr int kPollMilliseconds = 50;
    static constexpr int kIoTimeoutSeconds = 10;
    static constexpr size_t kMaxHeadBytes = 64 * 1024;

    // Connections are served strictly one after another on this thread. The poll timeout keeps the
    // loop rechecking stop_ while idle.
    void serve() {
        while (!stop_.load()) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, kPollMilliseconds) <= 0) continue;
            int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            // Bound each recv and send so a silent client cannot block the thread or the
            // destructor forever.
            timeval timeout{kIoTimeoutSeconds, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            handle(connection);
            ::close(connection);
        }
    }

    void handle(int connection) {
        std::string buffer;
        size_t head_end = std::string::npos;
        char chunk[65536];
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            // The size check runs before each recv, so the buffer can overshoot the limit by one
            // chunk. An oversized head, a close or a timeout drops the connection with no answer
            // and no record.
            if (buffer.size() > kMaxHeadBytes) return;
            ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
            if (got <= 0) return;
            buffer.append(chunk, static_cast<size_t>(got));
        }
        ReceivedRequest request;
        std::string head = buffer.substr(0, head_end);
        // Bytes read past the blank line already belong to the body and seed it below.
        buffer.erase(0, head_end + 4);
        size_t line_end = head.find("\r\n");
        std::string request_line = head.substr(0, line_end);
        size_t first_space = request_line.find(' ');
        size_t second_space = request_line.find(' ', first_space + 1);
        request.method = request_line.substr(0, first_space);
        request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
        size_t position = line_end == std::string::npos ? head.size() : line_end + 2;
        while (position < head.size()) {
            size_t end = head.find("\r\n", position);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(position, end - position);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                // Leading spaces of a value are stripped but trailing ones kept; lines without a
                // colon are ignored.
                size_t value_start = line.find_first_not_of(' ', colon + 1);
                request.headers.emplace_back(
                    line.substr(0, colon), value_start == std::string::npos ? "" : line.substr(value_start));
            }
            position = end + 2;
        }
        // Runs before the body is read, so a test can act while the client is still sending.
        if (on_headers_) on_headers_(request);

        uint64_t expected = 0;
        if (auto length = request.header("Content-Length")) expected = std::stoull(*length);
        request.body = std::move(buffer);
        // Reads until Content-Length bytes are present or the peer stops; without the header,
        // expected is 0 and only the already buffered bytes count.
        while (request.body.size() < expected) {
            ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            request.body.append(chunk, static_cast<size_t>(got));
        }
        request.body_complete = request.body.size() == expected;

        // The handler runs before the request is recorded.
        CannedAnswer answer = handler_(request);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
        }
        std::string out;
        if (answer.raw) {
            out = *answer.raw;
        } else {
            // Content-Length and Connection: close follow the handler's headers, so a handler
            // should not set them itself.
            out = "HTTP/1.1 " + std::to_string(answer.status) + " Canned\r\n";
            for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
            out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
            out += answer.body;
        }
        send_all(connection, out);
    }

    static void send_all(int connection, std::string_view data) {
        while (!data.empty()) {
            ssize_t sent = ::send(connection, data.data(), data.size(), MSG_NOSIGNAL);
            // An interrupted send is retried; any other failure or a zero return ends the answer
            // silently.
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return;  // the client gave up reading; that is what some tests provoke
            data.remove_prefix(static_cast<size_t>(sent));
        }
    }

    Handler handler_;
    HeadersHook on_headers_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    std::thread thread_;
};

}  // namespace zema::testing
