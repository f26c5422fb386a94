// The loopback HTTP/1.1 transport: one request per connection, one thread per
// connection, fixed framing rules and hard caps on what a peer may send.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace zema {

class EngineState;

inline constexpr size_t kMaxBodyBytes = 2 * 1024 * 1024;
inline constexpr size_t kMaxLineBytes = 64 * 1024;
inline constexpr size_t kMaxHeaderLines = 256;

struct LocalRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;
    std::string body;
};

struct LocalResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    // Set by the quit endpoint: the flag is raised only once the answer is on the wire,
    // or the process could end before the page hears it.
    bool quit_after_send = false;
};

// Where read_request takes its bytes from; a socket in the engine, a buffer in tests.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Bytes read, 0 at end of stream, -1 on error (time-out included).
    virtual long read_some(char* buffer, size_t capacity) = 0;
};

std::optional<LocalRequest> read_request(ByteSource& source);
std::string percent_decode(std::string_view text);
std::string response_bytes_head(int status, std::string_view content_type, size_t body_length);
const char* reason_phrase(int status);

struct Listener {
    int fd = -1;
    uint16_t port = 0;
};

Result<Listener> bind_local_listener();
void serve_connections(Listener listener, std::shared_ptr<EngineState> state, bool idle_exit);

}  // namespace zema
