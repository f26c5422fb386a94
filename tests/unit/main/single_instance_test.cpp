/*
 * Checks the pieces that keep one engine running per user: the strict JSON form of the
 * active-session record, the claim and session files in the data directory found through HOME, and
 * the HTTP hand-off of paths to a running engine. A table of texts lists each accepted input with
 * its expected session and each rejected one with none. File tests point HOME at a fresh sandbox,
 * so the data directory starts absent. Hand-off tests start a LoopbackPeer on a kernel-chosen
 * loopback port, then split the request it captured into request line, headers with lower-cased
 * names, and body.
 */
#include "main/single_instance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/path_util.h"
#include "config/config.h"
#include "support/temp_dir.h"

namespace zema {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The value an oversized time saturates to: times above it, up to the largest 128-bit value, parse
// as this.
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// ---------------------------------------------------------------- read form

struct ParseCase {
    const char* name;
    std::string text;
    std::optional<ActiveSession> expected;
};

// Fields are given in the order port, token, time, which is also the element order the array form
// must use.
ActiveSession session(uint16_t port, std::string token, uint64_t created) {
    return ActiveSession{port, std::move(token), created};
}

std::vector<ParseCase> parse_cases() {
    const std::optional<ActiveSession> none;
    const ActiveSession usual = session(50123, "0123456789abcdef0123456789abcdef", 1700000000123);
    // Accepted texts may have keys in any order, white space, unknown keys of any type and
    // repeated unknown keys, but each of the three known keys must appear exactly once. A port
    // must be a plain integer from 0 to 65535; "1.0", "2e3", signs and quoted numbers are all
    // rejected. A time beyond 18446744073709551615 saturates to kMax64 until it exceeds the
    // largest 128-bit value, where it is rejected.
    return {
        {"written form",
         R"({"port":50123,"token":"0123456789abcdef0123456789abcdef","created_epoch_ms":1700000000123})",
         usual},
        {"keys in another order",
         R"({"created_epoch_ms":1700000000123,"token":"0123456789abcdef0123456789abcdef","port":50123})",
         usual},
        {"white space around and inside",
         " \n{ \"port\" : 50123 ,\t\"token\":\"0123456789abcdef0123456789abcdef\", "
         "\"created_epoch_ms\":1700000000123 }\r\n ",
         usual},
        {"extra keys of every type are ignored",
         R"({"pid":7,"port":50123,"nested":{"port":"x","token":1},"token":"0123456789abcdef0123456789abcdef","list":[1,[2],{"a":null}],"flag":true,"f":1.5,"n":null,"created_epoch_ms":1700000000123})",
         usual},
        {"an ignored key may repeat",
         R"({"x":1,"x":2,"port":50123,"token":"0123456789abcdef0123456789abcdef","created_epoch_ms":1700000000123})",
         usual},
        {"array form", R"([50123,"0123456789abcdef0123456789abcdef",1700000000123])", usual},
        {"port bounds", R"({"port":0,"token":"","created_epoch_ms":0})", session(0, "", 0)},
        {"highest port", R"({"port":65535,"token":"t","created_epoch_ms":1})", session(65535, "t", 1)},
        {"escapes in the token", R"({"port":1,"token":"a\"b\\c\u00e9\n","created_epoch_ms":2})",
         session(1, "a\"b\\c\xC3\xA9\n", 2)},
        {"largest 64-bit time", R"({"port":1,"token":"t","created_epoch_ms":18446744073709551615})",
         session(1, "t", kMax64)},
        {"time beyond 64 bits saturates", R"({"port":1,"token":"t","created_epoch_ms":18446744073709551616})",
         session(1, "t", kMax64)},
        {"largest 128-bit time",
         R"({"port":1,"token":"t","created_epoch_ms":340282366920938463463374607431768211455})",
         session(1, "t", kMax64)},

        {"empty text", "", none},
        {"only white space", "  \n", none},
        {"missing token", R"({"port":1,"created_epoch_ms":2})", none},
        {"missing port", R"({"token":"t","created_epoch_ms":2})", none},
        {"missing time", R"({"port":1,"token":"t"})", none},
        {"duplicated port", R"({"port":1,"token":"t","created_epoch_ms":2,"port":1})", none},
        {"duplicated token", R"({"token":"t","port":1,"token":"u","created_epoch_ms":2})", none},
        {"duplicated time", R"({"created_epoch_ms":2,"port":1,"token":"t","created_epoch_ms":3})", none},
        {"port 70000", R"({"port":70000,"token":"t","created_epoch_ms":2})", none},
        {"port 65536", R"({"port":65536,"token":"t","created_epoch_ms":2})", none},
        {"port beyond 64 bits", R"({"port":18446744073709551616,"token":"t","created_epoch_ms":2})", none},
        {"negative port", R"({"port":-1,"token":"t","created_epoch_ms":2})", none},
        {"negative time", R"({"port":1,"token":"t","created_epoch_ms":-1})", none},
        {"hugely negative time", R"({"port":1,"token":"t","created_epoch_ms":-18446744073709551617})", none},
        {"time beyond 128 bits",
         R"({"port":1,"token":"t","created_epoch_ms":340282366920938463463374607431768211456})", none},
        {"fractional time", R"({"port":1,"token":"t","created_epoch_ms":2.5})", none},
        {"integral fraction", R"({"port":1.0,"token":"t","created_epoch_ms":2})", none},
        {"exponent", R"({"port":1,"token":"t","created_epoch_ms":2e3})", none},
        {"port as text", R"({"port":"50123","token":"t","created_epoch_ms":2})", none},
        {"token as number", R"({"port":1,"token":5,"created_epoch_ms":2})", none},
        {"time as text", R"({"port":1,"token":"t","created_epoch_ms":"2"})", none},
        {"null token", R"({"port":1,"token":null,"created_epoch_ms":2})", none},
        {"boolean port", R"({"port":true,"token":"t","created_epoch_ms":2})", none},
        {"object as token", R"({"port":1,"token":{"v":"t"},"created_epoch_ms":2})", none},
        {"array as port", R"({"port":[1],"token":"t","created_epoch_ms":2})", none},
        {"trailing text", R"({"port":1,"token":"t","created_epoch_ms":2}x)", none},
        {"second value", R"({"port":1,"token":"t","created_epoch_ms":2}{})", none},
        {"trailing comma", R"({"port":1,"token":"t","created_epoch_ms":2,})", none},
        {"comment", R"({"port":1,/* c */"token":"t","created_epoch_ms":2})", none},
        {"cut short", R"({"port":1,"token":"t","created_epoch_ms":2)", none},
        {"array too short", R"([1,"t"])", none},
        {"array too long", R"([1,"t",2,3])", none},
        {"array in another order", R"(["t",1,2])", none},
        {"array with nested element", R"([1,"t",[2]])", none},
        {"top-level string", R"("port")", none},
        {"top-level number", "50123", none},
        {"invalid UTF-8 in the token", "{\"port\":1,\"token\":\"\xFF\",\"created_epoch_ms\":2}", none},
        {"invalid UTF-8 in an ignored key", "{\"\xC3\":1,\"port\":1,\"token\":\"t\",\"created_epoch_ms\":2}",
         none},
        {"lone surrogate escape", R"({"port":1,"token":"\ud800","created_epoch_ms":2})", none},
        {"byte-order mark", "\xEF\xBB\xBF{\"port\":1,\"token\":\"t\",\"created_epoch_ms\":2}", none},
    };
}

// A mismatch in acceptance stops the whole test at that case, with SCOPED_TRACE naming it. Fields
// are compared only when both sides have a value.
TEST(ActiveSessionText, ParsesOnlyTheStrictReadForm) {
    for (const ParseCase& c : parse_cases()) {
        SCOPED_TRACE(c.name);
        const std::optional<ActiveSession> got = parse_active_session(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->port, c.expected->port);
        EXPECT_EQ(got->token, c.expected->token);
        EXPECT_EQ(got->created_epoch_ms, c.expected->created_epoch_ms);
    }
}

TEST(ActiveSessionText, SerializesTheCompactWrittenForm) {
    EXPECT_EQ(
        serialize_active_session(session(50123, "0123456789abcdef0123456789abcdef", 1700000000123)),
        R"({"port":50123,"token":"0123456789abcdef0123456789abcdef","created_epoch_ms":1700000000123})");
    EXPECT_EQ(serialize_active_session(session(0, "q\"b\\s\x01", kMax64)),
              R"({"port":0,"token":"q\"b\\s\u0001","created_epoch_ms":18446744073709551615})");
}

// Each session must come back field for field after being written and read, including the highest
// port with the largest time, the lowest values, and a token holding non-ASCII text and a newline.
TEST(ActiveSessionText, WrittenFormReadsBack) {
    for (const ActiveSession& original :
         {session(65535, "t\xC3\xA9\n", kMax64), session(0, "", 0), session(8080, "abc", 1)}) {
        const std::optional<ActiveSession> back = parse_active_session(serialize_active_session(original));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->port, original.port);
        EXPECT_EQ(back->token, original.token);
        EXPECT_EQ(back->created_epoch_ms, original.created_epoch_ms);
    }
}

// ---------------------------------------------------------------- files

// Points HOME at a fresh sandbox, so the data directory lives inside it.
class DataDirTest : public ::testing::Test {
protected:
    // USERPROFILE is unset so that only HOME decides where data_dir() points for the test body.
    DataDirTest() {
        env_.set("HOME", home_.path());
        env_.unset("USERPROFILE");
    }

    // These paths are built from data_dir() itself; the stale-claim test checks that they agree
    // with .zema-pass-dock under the sandbox HOME.
    std::string in_data_dir(std::string_view name) const { return join_path(data_dir(), name); }
    std::string claim_file() const { return in_data_dir("session_claim.lock"); }
    std::string session_file() const { return in_data_dir("active_session.json"); }

    // Both access and modification times become now plus from_now, split into whole seconds and
    // nanoseconds, so a negative offset dates the file in the past. AT_SYMLINK_NOFOLLOW stamps a
    // link itself rather than its target.
    static void set_mtime(const std::string& path, std::chrono::nanoseconds from_now, int flags = 0) {
        const auto when = std::chrono::system_clock::now().time_since_epoch() + from_now;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when).count();
        const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                                   {ns / 1'000'000'000, ns % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, flags), 0);
    }

    // lstat is used so that a dangling link still counts as present.
    static bool exists(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }

    TempDir home_;
    ScopedEnv env_;
};

std::string own_pid_line() { return std::to_string(::getpid()) + "\n"; }

// First claim creates the folder at mode 0700 and writes the pid. A second claim fails while the
// file is fresh. release_claim deletes the file, a second release does nothing visible, and the
// next claim succeeds again.
TEST_F(DataDirTest, ClaimCreatesTheDataDirectoryAndWritesThePid) {
    ASSERT_FALSE(exists(data_dir()));
    EXPECT_TRUE(claim_startup());
    EXPECT_EQ(TempDir::read_file(claim_file()), own_pid_line());
    EXPECT_EQ(TempDir::mode_of(data_dir()), 0700u);

    EXPECT_FALSE(claim_startup()) << "a fresh claim must not be taken twice";

    release_claim();
    EXPECT_FALSE(exists(claim_file()));
    release_claim();  // nothing left to delete: must stay quiet
    EXPECT_TRUE(claim_startup());
}

TEST_F(DataDirTest, ClaimClearsOnlyStaleClaimFiles) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::chrono::nanoseconds age;
        bool claimed;
    };
    // Staleness comes from the modification time, with the limit between four and six seconds: a
    // six-second-old file is taken over and rewritten with this pid, while a four-second-old one
    // keeps its "1\n". A time sixty seconds in the future also counts as fresh.
    const Case cases[] = {
        {"six seconds old is stale", 6s, true},
        {"four seconds old is fresh", 4s, false},
        {"a modification time in the future keeps the file", -60s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ensure_data_dir makes the folder so write_file can place the claim; the unlink at the
        // end of each case gives the next one a clean start.
        ASSERT_TRUE(ensure_data_dir().ok());
        const std::string path = home_.write_file(".zema-pass-dock/session_claim.lock", "1\n");
        ASSERT_EQ(path, claim_file());
        set_mtime(path, -c.age);

        EXPECT_EQ(claim_startup(), c.claimed);
        EXPECT_EQ(TempDir::read_file(path), c.claimed ? own_pid_line() : "1\n");
        ::unlink(path.c_str());
    }
}

TEST_F(DataDirTest, AStaleClaimIsJudgedByItsOwnTimeEvenWhenItIsALink) {
    // Following the link would find nothing, yet exclusive creation still fails on it.
    ASSERT_TRUE(ensure_data_dir().ok());
    // Only the link's own time is made stale, and its target does not exist, so the claim succeeds
    // only if the link's own time is what gets judged.
    ASSERT_EQ(::symlink("nowhere", claim_file().c_str()), 0);
    set_mtime(claim_file(), -std::chrono::seconds(6), AT_SYMLINK_NOFOLLOW);
    EXPECT_TRUE(claim_startup());
    EXPECT_EQ(TempDir::read_file(claim_file()), own_pid_line());
}

// The timestamps taken around the call bound created_epoch_ms. The file must be exactly the
// serialised text, with mode 0600, inside a 0700 folder.
TEST_F(DataDirTest, PublishWritesAnOwnerOnlySessionFile) {
    const uint64_t before = epoch_ms_now();
    publish_session(50123, "0123456789abcdef0123456789abcdef");
    const uint64_t after = epoch_ms_now();

    const std::optional<std::string> text = TempDir::read_file(session_file());
    ASSERT_TRUE(text.has_value());
    const std::optional<ActiveSession> written = parse_active_session(*text);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*text, serialize_active_session(*written)) << "exact written form";
    EXPECT_EQ(written->port, 50123);
    EXPECT_EQ(written->token, "0123456789abcdef0123456789abcdef");
    EXPECT_GE(written->created_epoch_ms, before);
    EXPECT_LE(written->created_epoch_ms, after);

    EXPECT_EQ(TempDir::mode_of(session_file()), 0600u);
    EXPECT_EQ(TempDir::mode_of(data_dir()), 0700u);
    // The per-process temporary name, also used by the next test; its absence shows nothing was
    // left behind after publishing.
    EXPECT_FALSE(exists(in_data_dir("active_session." + std::to_string(::getpid()) + ".tmp")));

    const std::optional<ActiveSession> read = read_active_session();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->token, written->token);
}

TEST_F(DataDirTest, PublishReplacesOlderFilesAndNarrowsTheirModes) {
    // Leftovers at mode 0644: a temporary file holding longer text, which publishing must
    // truncate, and an old session file, which must be replaced and narrowed to 0600.
    const std::string temporary = ".zema-pass-dock/active_session." + std::to_string(::getpid()) + ".tmp";
    ::chmod(home_.write_file(temporary, "left over from an earlier run with a much longer text").c_str(),
            0644);
    ::chmod(home_.write_file(".zema-pass-dock/active_session.json", "old").c_str(), 0644);

    publish_session(1, "new");

    const std::optional<ActiveSession> read = read_active_session();
    ASSERT_TRUE(read.has_value()) << "the leftover must be truncated, not appended to";
    EXPECT_EQ(read->port, 1);
    EXPECT_EQ(read->token, "new");
    EXPECT_EQ(TempDir::mode_of(session_file()), 0600u);
}

// retire_session deletes the file only when its token matches. A foreign token, an older engine's
// token after a newer publish, and a file that does not parse all leave the file in place, and
// retiring again after deletion stays quiet.
TEST_F(DataDirTest, RetireDeletesOnlyItsOwnSession) {
    publish_session(2000, "ours");
    retire_session("someone else's");
    ASSERT_TRUE(exists(session_file()));

    // A newer engine took over: the older one's stop leaves the file alone.
    publish_session(3000, "newer");
    retire_session("ours");
    const std::optional<ActiveSession> left = read_active_session();
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(left->token, "newer");

    retire_session("newer");
    EXPECT_FALSE(exists(session_file()));
    EXPECT_FALSE(read_active_session().has_value());
    retire_session("newer");  // already gone: must stay quiet

    // An unreadable session file names nobody, so nobody removes it.
    const std::string broken =
        home_.write_file(".zema-pass-dock/active_session.json", R"({"token":"newer"})");
    retire_session("newer");
    EXPECT_TRUE(exists(broken));
}

// ---------------------------------------------------------------- hand-off

// A one-connection HTTP peer on 127.0.0.1 that records the request it got and
// answers as told. Every wait is bounded, so a broken client cannot hang the test.
class LoopbackPeer {
public:
    // Status sends a complete reply with the chosen status; Silent keeps reading until the client
    // closes or five seconds pass with no data; Trickle sends a valid 200 reply in five pieces,
    // 250 ms apart.
    enum class Answer { Status, Silent, Trickle };

    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back.
    // On any failure the test is marked failed and no thread starts, so port() stays 0.
    LoopbackPeer(Answer answer, int status = 200) : answer_(answer), status_(status) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "loopback listener: " << system_error_text(errno);
            return;
        }
        port_ = ntohs(address.sin_port);
        // The serving thread starts only after port_ is set, so the test can read port() as soon
        // as construction returns.
        thread_ = std::thread([this] { serve(); });
    }

    // Joining before closing means serve never polls a listener that has already been closed.
    ~LoopbackPeer() {
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }

    uint16_t port() const { return port_; }

    // Waits for the peer to finish; the request as received.
    const std::string& request() {
        // After the join, serve has returned, so request_ no longer changes while the test reads
        // it.
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    static constexpr int kWaitMs = 5000;

    // Returns true when poll reports the descriptor ready within five seconds; a timeout or an
    // error gives false.
    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, kWaitMs) == 1;
    }

    // Exactly one connection is served: it waits up to five seconds for a client, reads the
    // request until complete, answers as configured, then closes.
    void serve() {
        if (!readable(listener_)) return;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        read_request(connection);
        switch (answer_) {
            case Answer::Status: {
                const std::string body = R"({"success": true})";
                send_text(connection, "HTTP/1.1 " + std::to_string(status_) +
                                          " X\r\nContent-Length: " + std::to_string(body.size()) +
                                          "\r\nConnection: close\r\n\r\n" + body);
                break;
            }
            case Answer::Silent:
                // Hold the connection until the client gives up.
                while (readable(connection)) {
                    char byte;
                    if (::recv(connection, &byte, 1, 0) <= 0) break;
                }
                break;
            case Answer::Trickle:
                // Each pause is within the read limit; together they exceed it.
                for (const char* piece : {"HTTP/1.1 200 OK\r\n", "Content-Length: 16\r\n",
                                          "Connection: close\r\n\r\n", "{\"success\":", "true}"}) {
                    send_text(connection, piece);
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                }
                break;
        }
        ::close(connection);
    }

    // Reads in chunks of up to 64 KiB until complete() is satisfied, the client closes, or five
    // seconds pass without data. Large bodies therefore take several passes.
    void read_request(int connection) {
        char buffer[65536];
        while (!complete() && readable(connection)) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            request_.append(buffer, static_cast<size_t>(got));
        }
    }

    // Header names are matched case-insensitively on a lowered copy of the head. Without a
    // content-length header, the request is complete at the blank line. Offset 17 skips
    // "\r\ncontent-length:", and stoul skips the space, so "\r\ncontent-length: 42" means
    // completion once end + 4 + 42 bytes have arrived.
    bool complete() const {
        const size_t end = request_.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        std::string head = request_.substr(0, end);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        const size_t field = head.find("\r\ncontent-length:");
        if (field == std::string::npos) return true;
        const size_t length = std::stoul(head.substr(field + 17));
        return request_.size() >= end + 4 + length;
    }

    // MSG_NOSIGNAL prevents a SIGPIPE if the client has already closed; the send result is
    // ignored.
    static void send_text(int connection, const std::string& text) {
        (void)::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
    }

    Answer answer_;
    int status_;
    // listener_ starts at -1 so the destructor closes only a socket that was actually opened.
    int listener_ = -1;
    uint16_t port_ = 0;
    std::string request_;
    std::thread thread_;
};

struct SplitRequest {
    std::string request_line;
    std::vector<std::string> header_lines;
    std::string body;
};

// The request line is kept exactly as sent. Each header line has only its name lower-cased, up to
// the first colon or the whole line if there is none, so "Content-Type: application/json" becomes
// "content-type: application/json". Without a blank line, every part stays empty.
SplitRequest split(const std::string& request) {
    SplitRequest parts;
    const size_t end = request.find("\r\n\r\n");
    if (end == std::string::npos) return parts;
    parts.body = request.substr(end + 4);
    size_t start = 0;
    bool first = true;
    while (start < end) {
        size_t stop = request.find("\r\n", start);
        if (stop == std::string::npos || stop > end) stop = end;
        std::string line = request.substr(start, stop - start);
        if (first) {
            parts.request_line = line;
            first = false;
        } else {
            std::transform(line.begin(),
                           line.begin() + static_cast<long>(std::min(line.find(':'), line.size())),
                           line.begin(), [](unsigned char c) { return std::tolower(c); });
            parts.header_lines.push_back(line);
        }
        start = stop + 2;
    }
    return parts;
}

bool has_header(const SplitRequest& parts, const std::string& line) {
    return std::find(parts.header_lines.begin(), parts.header_lines.end(), line) != parts.header_lines.end();
}

// rfind with start 0 matches "name:" only at the beginning of a line.
bool has_header_named(const SplitRequest& parts, const std::string& name) {
    return std::any_of(parts.header_lines.begin(), parts.header_lines.end(),
                       [&](const std::string& line) { return line.rfind(name + ":", 0) == 0; });
}

TEST(HandOff, SendsThePathsWithTheSessionToken) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::string body;
    };
    // 3000 copies of a 65-character path make a body of about 204,000 bytes, far more than one 64
    // KiB read, so the client must keep writing while the peer drains the data.
    std::vector<std::string> many(3000, "/Users/someone/Documents/a rather long folder name/and a file.pdf");
    std::string many_body = R"({"paths":[)";
    // Only the first element has no leading comma.
    for (size_t i = 0; i < many.size(); ++i) many_body += (i ? ",\"" : "\"") + many[i] + "\"";
    many_body += R"(],"replace":false})";
    // Quotes and backslashes get JSON escapes, valid multibyte text passes unchanged, and the
    // invalid byte is replaced by the three bytes shown. Each body ends with "replace":false.
    const Case cases[] = {
        {"plain, quoted and invalid UTF-8 paths",
         {"/Users/me/a b", "rel/\"q\"\\x", "/\xED\x95\x9C\xEA\xB8\x80", "bad\xFFname"},
         "{\"paths\":[\"/Users/me/a "
         "b\",\"rel/\\\"q\\\"\\\\x\",\"/\xED\x95\x9C\xEA\xB8\x80\",\"bad\xEF\xBF\xBDname\"],"
         "\"replace\":false}"},
        {"a body larger than a socket buffer", many, many_body},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer peer(LoopbackPeer::Answer::Status, 200);
        EXPECT_TRUE(hand_off_paths(session(peer.port(), "0123456789abcdef0123456789abcdef", 1), c.paths));

        const SplitRequest parts = split(peer.request());
        EXPECT_EQ(parts.request_line, "POST /api/local/add-paths HTTP/1.1");
        EXPECT_TRUE(has_header(parts, "host: 127.0.0.1:" + std::to_string(peer.port())));
        EXPECT_TRUE(has_header(parts, "x-local-token: 0123456789abcdef0123456789abcdef"));
        EXPECT_TRUE(has_header(parts, "content-type: application/json"));
        EXPECT_TRUE(has_header(parts, "content-length: " + std::to_string(c.body.size())));
        EXPECT_FALSE(has_header_named(parts, "expect")) << "the local server sends no interim answers";
        EXPECT_EQ(parts.body, c.body);
    }
}

// Only 200 counts as success; even 204 is treated as a failure.
TEST(HandOff, SucceedsOnlyOnStatus200) {
    const std::pair<int, bool> cases[] = {
        {200, true}, {204, false}, {403, false}, {404, false}, {500, false}};
    for (const auto& [status, expected] : cases) {
        SCOPED_TRACE(status);
        LoopbackPeer peer(LoopbackPeer::Answer::Status, status);
        EXPECT_EQ(hand_off_paths(session(peer.port(), "t", 1), {"/a"}), expected);
    }
}

// The peer never answers, so hand_off_paths must give up on its own read limit, yet the request
// must already have been sent by then.
TEST(HandOff, GivesUpOnAPeerThatNeverAnswers) {
    LoopbackPeer peer(LoopbackPeer::Answer::Silent);
    EXPECT_FALSE(hand_off_paths(session(peer.port(), "t", 1), {"/a"}));
    EXPECT_NE(peer.request().find("/api/local/add-paths"), std::string::npos);
}

TEST(HandOff, WaitsForASlowButSteadyAnswer) {
    // No overall limit: only a pause longer than the read limit ends the wait.
    LoopbackPeer peer(LoopbackPeer::Answer::Trickle);
    EXPECT_TRUE(hand_off_paths(session(peer.port(), "t", 1), {"/a"}));
}

TEST(HandOff, FailsWhenNothingListens) {
    // Gets a loopback port number with nothing behind it by binding to port 0, reading back the
    // port, then closing the socket without listening.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);
    ::close(probe);  // bound but never listening, and now released: connections are refused

    EXPECT_FALSE(hand_off_paths(session(port, "t", 1), {"/a"}));
}

// Every proxy variable points at port 1 on loopback and no_proxy is cleared, so a client that
// honoured them would fail; success shows the request went straight to the peer.
TEST(HandOff, IgnoresProxySettings) {
    ScopedEnv env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        env.set(name, "http://127.0.0.1:1");
    env.unset("no_proxy");
    env.unset("NO_PROXY");
    LoopbackPeer peer(LoopbackPeer::Answer::Status, 200);
    EXPECT_TRUE(hand_off_paths(session(peer.port(), "t", 1), {"/a"}));
}

}  // namespace
}  // namespace zema
