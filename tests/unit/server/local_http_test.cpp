/*
 * Tests the parser that reads a local HTTP request from a ByteSource, along with its percent
 * decoding and its response-head builder. BufferSource hands out a fixed string a few bytes per
 * read, so every parse sees a request that arrives in pieces. FailingSource reports a read error
 * instead.
 */
#include "server/local_http.h"

#include <gtest/gtest.h>

#include <string>

namespace zema {
namespace {

// Feeds the parser in small pieces, as a slow socket would.
class BufferSource : public ByteSource {
public:
    // The default piece of 3 bytes splits the request line, headers and body across many reads.
    explicit BufferSource(std::string data, size_t piece = 3) : data_(std::move(data)), piece_(piece) {}
    long read_some(char* buffer, size_t capacity) override {
        // Once offset_ reaches the end, n is 0, so the parser sees a zero-byte read as end of
        // stream.
        size_t n = std::min({capacity, piece_, data_.size() - offset_});
        std::copy_n(data_.data() + offset_, n, buffer);
        offset_ += n;
        return static_cast<long>(n);
    }

private:
    std::string data_;
    size_t piece_;
    size_t offset_ = 0;
};

class FailingSource : public ByteSource {
public:
    // A negative count stands for a read error, which read_request must turn into no request.
    long read_some(char*, size_t) override { return -1; }
};

std::optional<LocalRequest> parse(const std::string& text) {
    BufferSource source(text);
    return read_request(source);
}

TEST(PercentDecode, Table) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"a%2Bb", "a+b"}, {"a+b", "a+b"},     {"%zz", "%zz"},   {"%4", "%4"},   {"%", "%"},
        {"%41%62", "Ab"}, {"%e2%82%ac", "€"}, {"%EA%B0%80", "가"}, {"%ff", "%ff"}, {"x%ffy%41", "x%ffy%41"},
    };
    // Invalid or short escapes stay as written, and '+' is not turned into a space. If the decoded
    // bytes would not be UTF-8, the whole input comes back unchanged, so in "x%ffy%41" the valid
    // %41 is not decoded either.
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.input), c.expected) << c.input;
}

TEST(ReadRequest, RequestLineAndQuery) {
    // The method is upper-cased. An empty pair from "&&" is skipped, and "flag" without '=' adds
    // no key. "=x" gives the empty key, and of the repeated "a" the last value, 2, wins.
    auto request = parse("get /api/x?token=a%2Bb&&flag&=x&a=1&a=2 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->path, "/api/x");
    std::map<std::string, std::string> expected{{"token", "a+b"}, {"", "x"}, {"a", "2"}};
    EXPECT_EQ(request->query, expected);
    EXPECT_TRUE(request->body.empty());
}

TEST(ReadRequest, PathIsNotDecodedAndWhitespaceRunsSplit) {
    // A tab inside a run of spaces still separates tokens. Words after the version are tolerated,
    // bare LF line ends are accepted, and a '?' with nothing after it leaves the query empty.
    auto request = parse("POST \t /a%20b?   HTTP/1.0 extra\n\n");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, "/a%20b");
    EXPECT_TRUE(request->query.empty());
}

TEST(ReadRequest, RejectsMalformedInput) {
    const char* cases[] = {
        "",                                          // end of stream before any byte
        "GET\r\n\r\n",                               // no target
        "   \r\n",                                   // no method
        "GET /\xff HTTP/1.1\r\n\r\n",                // request line not UTF-8
        "GET / HTTP/1.1\r\nA: \xc3\r\n\r\n",         // header line not UTF-8
        "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabcd",  // body shorter than announced
    };
    for (const char* text : cases) EXPECT_FALSE(parse(text)) << text;
    FailingSource failing;
    EXPECT_FALSE(read_request(failing));
}

TEST(ReadRequest, HeadersAndContentLength) {
    auto request = parse(
        "POST / HTTP/1.1\r\n  X-Local-Token :  abc  \r\nno colon here\r\nCONTENT-LENGTH: +4\r\n"
        "Content-Length: 3\r\nX-Local-Token: def\r\n\r\nxyzREST");
    ASSERT_TRUE(request);
    // Header names are trimmed and lower-cased, and values are trimmed. The later of two equal
    // names wins, which is why the body is 3 bytes long and "REST" is never read.
    EXPECT_EQ(request->headers.at("x-local-token"), "def");
    EXPECT_EQ(request->body, "xyz");
    EXPECT_EQ(request->headers.count("no colon here"), 0u);

    struct Case {
        const char* value;
        size_t expected_body;
    } lengths[] = {{"ten", 0}, {"-1", 0}, {"", 0}, {"99999999999999999999999", 0}, {"+2", 2}};
    for (const auto& c : lengths) {
        auto parsed = parse(std::string("POST / HTTP/1.1\r\nContent-Length: ") + c.value + "\r\n\r\nabcdef");
        ASSERT_TRUE(parsed) << c.value;
        EXPECT_EQ(parsed->body.size(), c.expected_body) << c.value;
    }
}

TEST(ReadRequest, HeaderBlockEndsAtEndOfStream) {
    // A header block that ends at end of stream, with no blank line, still yields the headers read
    // so far.
    auto request = parse("GET / HTTP/1.1\r\nA: 1\r\nB: 2");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->headers.at("b"), "2");
}

TEST(ReadRequest, BodyIsCappedAtTwoMebibytes) {
    std::string body(kMaxBodyBytes + 100, 'b');
    // The piece of 65536 only keeps this test fast. The announced 5000000 bytes are cut to
    // kMaxBodyBytes.
    BufferSource source("POST / HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n" + body, 65536);
    auto request = read_request(source);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->body.size(), kMaxBodyBytes);
}

TEST(ReadRequest, CapsLineLengthAndHeaderCount) {
    // "X: " plus kMaxLineBytes letters is over the limit. With kMaxLineBytes - 6 letters the line
    // is kMaxLineBytes - 3 bytes before its CR LF, and it passes.
    std::string long_line = "GET / HTTP/1.1\r\nX: " + std::string(kMaxLineBytes, 'a') + "\r\n\r\n";
    EXPECT_FALSE(parse(long_line));
    std::string just_fits = "GET / HTTP/1.1\r\nX: " + std::string(kMaxLineBytes - 6, 'a') + "\r\n\r\n";
    EXPECT_TRUE(parse(just_fits));
    std::string many = "GET / HTTP/1.1\r\n";
    for (size_t i = 0; i < kMaxHeaderLines + 1; ++i) many += "H" + std::to_string(i) + ": v\r\n";
    EXPECT_FALSE(parse(many + "\r\n"));
}

TEST(ResponseHead, ExactBytes) {
    EXPECT_EQ(response_bytes_head(200, "application/json; charset=utf-8", 15),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 15\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    EXPECT_STREQ(reason_phrase(401), "Unauthorized");
    EXPECT_STREQ(reason_phrase(500), "Internal Server Error");
    // A status with no known phrase falls back to the 500 phrase.
    EXPECT_STREQ(reason_phrase(418), "Internal Server Error");
}

}  // namespace
}  // namespace zema
