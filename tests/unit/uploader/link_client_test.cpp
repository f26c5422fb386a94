// The four link-service calls against a loopback responder: what goes on the wire
// and how every kind of answer turns into a result or a message.
#include "uploader/link_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/path_util.h"
#include "desktop/native_helpers.h"
#include "support/temp_dir.h"
#include "uploader/loopback_server.h"

namespace zema {
namespace {

using testing::CannedAnswer;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::TempDir;

// rfind starting at position 0 can only match there, so this is a prefix test; an empty prefix
// always matches.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Gives an empty string when Content-Type is missing or is not multipart in exactly this form, so
// later prefix checks on the boundary fail cleanly instead of throwing.
std::string boundary_of(const ReceivedRequest& request) {
    std::string type = request.header("Content-Type").value_or("");
    const std::string marker = "multipart/form-data; boundary=";
    return starts_with(type, marker) ? type.substr(marker.size()) : "";
}

// Header checks every request to the service shares.
void expect_client_headers(const ReceivedRequest& request) {
    // The client sends curl's default Accept and User-Agent and must not add Accept-Encoding, an
    // Expect header or chunked Transfer-Encoding.
    EXPECT_EQ(request.header("Accept"), "*/*");
    EXPECT_TRUE(starts_with(request.header("User-Agent").value_or(""), "curl/"));
    EXPECT_FALSE(request.header("Accept-Encoding"));
    EXPECT_FALSE(request.header("Expect"));
    EXPECT_FALSE(request.header("Transfer-Encoding"));
}

// The answer has neither username nor admin_name: admin_name comes back empty, username is the
// caller's input unchanged, and org_name and role are copied from the answer.
TEST(DesktopAuth, PostsTheCompactBodyAndReadsTheAnswer) {
    LoopbackServer server([](const ReceivedRequest&) {
        return CannedAnswer::json(200, R"({"api_key":"KEY-1","org_name":"조직","role":"admin"})");
    });
    // The doubled trailing slash on the base is dropped, so the target is exactly
    // /api/desktop/auth.
    Result<DesktopAuthResult> result = desktop_auth(server.origin() + "//", " 사용자 ", "  pw \"1\"");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result.value().api_key, "KEY-1");
    EXPECT_EQ(result.value().username, " 사용자 ");
    EXPECT_EQ(result.value().org_name, "조직");
    EXPECT_EQ(result.value().admin_name, "");
    EXPECT_EQ(result.value().role, "admin");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const ReceivedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/desktop/auth");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The body is compact JSON with keys in alphabetical order; the username is trimmed, while the
    // password keeps its spaces and has its quotes escaped.
    const std::string expected_body = std::string(R"({"device_name":")") + platform_name() +
                                      R"(","password":"  pw \"1\"","username":"사용자"})";
    EXPECT_EQ(request.body, expected_body);
    // Content-Length counts the UTF-8 bytes of the body, not its characters.
    EXPECT_EQ(request.header("Content-Length"), std::to_string(expected_body.size()));
    EXPECT_FALSE(request.header("X-API-Key"));
    expect_client_headers(request);
}

// Each call's own prefix for an address nothing answers at.
TEST(LinkClient, TransportFailuresCarryEachCallsPrefix) {
    const std::string base = "http://127.0.0.1:" + std::to_string(LoopbackServer::closed_port());
    TempDir dir;
    UploadForm form;
    form.file_path = dir.write_file("a.txt", "x");
    form.file_name = "a.txt";
    form.expiry_option = "30";

    struct Case {
        std::string name;
        std::function<std::optional<std::string>()> call;  // the message, nothing on success
        std::string prefix;
    };
    // A generic lambda, so one helper maps every call's Result type: nullopt on success, the error
    // text on failure.
    auto message_of = [](const auto& result) -> std::optional<std::string> {
        if (result) return std::nullopt;
        return result.error();
    };
    const std::vector<Case> cases = {
        {"desktop_auth", [&] { return message_of(desktop_auth(base + "/", "u", "p")); },
         "서버 연결 실패 (" + base + "): "},
        {"fetch_account", [&] { return message_of(fetch_account(base, "k")); }, "네트워크 오류: "},
        {"check_code", [&] { return message_of(check_code(base, "c")); }, "서버 연결 오류: "},
        {"upload_file", [&] { return message_of(upload_file(base, "k", form)); },
         "업로드 중 네트워크 연결이 끊어졌습니다: "},
    };
    for (const auto& c : cases) {
        std::optional<std::string> message = c.call();
        ASSERT_TRUE(message) << c.name;
        EXPECT_TRUE(starts_with(*message, c.prefix)) << *message;
        // A non-empty transport description has to follow the prefix.
        EXPECT_GT(message->size(), c.prefix.size()) << "the client's description follows the prefix";
    }
}

TEST(LinkClient, ABaseWithoutHttpSchemeFailsInTheClient) {
    LoopbackServer server(
        [](const ReceivedRequest&) { return CannedAnswer::json(200, R"({"api_key":"k"})"); });
    const std::string no_scheme = "127.0.0.1:" + std::to_string(server.port());
    // None of these bases uses an http scheme, so each call fails before connecting; the message
    // shows the base without the "/" appended to it.
    for (const std::string& base : {no_scheme, "ftp://" + no_scheme, std::string("file:///etc")}) {
        Result<DesktopAuthResult> result = desktop_auth(base + "/", "u", "p");
        ASSERT_FALSE(result) << base;
        EXPECT_TRUE(starts_with(result.error(), "서버 연결 실패 (" + base + "): ")) << result.error();
    }
    EXPECT_TRUE(desktop_auth("HTTP://" + no_scheme, "u", "p")) << "the scheme is not case-sensitive";
    // Exactly one request reached the server: the one with the upper-case scheme.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(DesktopAuth, ASuccessAnswerThatIsNotJsonOrHasNoKeyIsAFailure) {
    struct Case {
        CannedAnswer answer;
        std::string message_prefix;
    };
    // A 201 answer is read like a 200 one, so its HTML body fails as JSON; an empty api_key counts
    // as missing; a 401 reports its detail text unchanged.
    const std::vector<Case> cases = {
        {CannedAnswer::json(200, ""), "서버 응답 파싱 실패: Failed to read JSON: "},
        {CannedAnswer::json(201, "<html>ok</html>"), "서버 응답 파싱 실패: Failed to read JSON: "},
        {CannedAnswer::json(200, R"({"api_key":""})"), "API 인증키를 발급받지 못했습니다."},
        {CannedAnswer::json(401, R"({"detail":"아이디 또는 비밀번호가 올바르지 않습니다."})"),
         "아이디 또는 비밀번호가 올바르지 않습니다."},
    };
    for (const auto& c : cases) {
        // A new server for each case, so requests() only holds that case's request.
        LoopbackServer server([&](const ReceivedRequest&) { return c.answer; });
        Result<DesktopAuthResult> result = desktop_auth(server.origin(), "u", "p");
        ASSERT_FALSE(result) << c.answer.body;
        EXPECT_TRUE(starts_with(result.error(), c.message_prefix)) << result.error();
    }
}

TEST(FetchAccount, SendsTheKeyAndMapsTheAnswer) {
    struct Case {
        CannedAnswer answer;
        bool ok;
        std::string expected;  // the JSON text on success, the message prefix otherwise
    };
    // Both 401 and 403 become kAuthExpired whatever their body; a 404 gives its detail; a non-JSON
    // 500 gets the status prefix plus its raw body; a non-JSON 200 is a parse error.
    const std::vector<Case> cases = {
        {CannedAnswer::json(200, R"({"quota":{"used":1},"name":"계정"})"), true,
         R"({"name":"계정","quota":{"used":1}})"},
        {CannedAnswer::json(401, R"({"detail":"만료"})"), false, "AUTH_EXPIRED"},
        {CannedAnswer::json(403, "forbidden"), false, "AUTH_EXPIRED"},
        {CannedAnswer::json(404, R"({"detail":"없는 경로"})"), false, "없는 경로"},
        {CannedAnswer::json(500, "oops"), false, "서버 요청 실패 (HTTP 500): oops"},
        {CannedAnswer::json(200, "oops"), false, "계정 정보 파싱 오류: Failed to read JSON: "},
    };
    for (const auto& c : cases) {
        LoopbackServer server([&](const ReceivedRequest&) { return c.answer; });
        // The base's own path is kept and its trailing slash is not doubled: "/svc/" plus the
        // endpoint gives "/svc/api/me"; the key is sent as given, space and non-ASCII included.
        Result<nlohmann::json> result = fetch_account(server.origin() + "/svc/", "KEY 한");
        if (c.ok) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result.value().dump(), c.expected);
        } else {
            ASSERT_FALSE(result);
            if (c.expected == "AUTH_EXPIRED") {
                EXPECT_EQ(result.error(), kAuthExpired);
            } else {
                EXPECT_TRUE(starts_with(result.error(), c.expected)) << result.error();
            }
        }
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/svc/api/me");
        EXPECT_EQ(requests[0].header("X-API-Key"), "KEY 한");
        EXPECT_EQ(requests[0].body, "");
        expect_client_headers(requests[0]);
    }
}

TEST(CheckCode, SendsTheTrimmedEncodedCodeWithoutAKey) {
    // The code is trimmed, tab included, then percent-encoded as UTF-8 with a space as %20; a
    // blank code gives an empty value; & and = are encoded so they cannot split the query.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" 내 코드\t", "/api/check-code?code=%EB%82%B4%20%EC%BD%94%EB%93%9C"},
        {"   ", "/api/check-code?code="},
        {"a&b=c", "/api/check-code?code=a%26b%3Dc"},
    };
    for (const auto& [code, target] : cases) {
        LoopbackServer server([](const ReceivedRequest&) {
            return CannedAnswer::json(200, R"({"available":false,"message":"사용 중","suggestions":["a1"]})");
        });
        Result<nlohmann::json> result = check_code(server.origin() + "/", code);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result.value()["suggestions"][0], "a1");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, target);
        EXPECT_FALSE(requests[0].header("X-API-Key"));
    }
    // A JSON text cut off in the middle has to fail with the parse prefix.
    LoopbackServer broken([](const ReceivedRequest&) { return CannedAnswer::json(200, "[1,"); });
    Result<nlohmann::json> result = check_code(broken.origin(), "x");
    ASSERT_FALSE(result);
    EXPECT_TRUE(starts_with(result.error(), "중복 확인 응답 파싱 실패: Failed to read JSON: "))
        << result.error();
}

TEST(LinkClient, AnswerBodiesAreReadAtMostTenMebibytes) {
    // 10 MiB is 10485760 bytes; at_limit is the two quotes plus 10485758 letters, exactly 10485760
    // bytes, and over_limit is one byte more.
    const std::string at_limit = "\"" + std::string(10 * 1024 * 1024 - 2, 'a') + "\"";
    const std::string over_limit = "\"" + std::string(10 * 1024 * 1024 - 1, 'a') + "\"";
    struct Case {
        CannedAnswer answer;
        std::optional<std::string> message;  // nothing: the call succeeds
    };
    // An error body over the limit gives the bare status message, and one at the limit is included
    // whole; a success body over the limit fails with the size message, and one at the limit
    // parses.
    const std::vector<Case> cases = {
        {CannedAnswer::json(502, over_limit), "서버 오류 (HTTP 502)"},
        {CannedAnswer::json(502, at_limit), "서버 요청 실패 (HTTP 502): " + at_limit},
        {CannedAnswer::json(200, over_limit),
         "계정 정보 파싱 오류: Response body larger than 10485760 bytes"},
        {CannedAnswer::json(200, at_limit), std::nullopt},
    };
    for (const auto& c : cases) {
        LoopbackServer server([&](const ReceivedRequest&) { return c.answer; });
        Result<nlohmann::json> result = fetch_account(server.origin(), "k");
        if (c.message) {
            ASSERT_FALSE(result) << c.answer.status;
            EXPECT_EQ(result.error(), *c.message);
        } else {
            ASSERT_TRUE(result) << result.error();
            // The parsed value is the string without its two quotes.
            EXPECT_EQ(result.value().get<std::string>().size(), at_limit.size() - 2);
        }
    }
}

TEST(LinkClient, AnAnswerCutShortIsNeitherASuccessNorATransportFailure) {
    auto truncated = [](int status) {
        CannedAnswer answer;
        // Content-Length promises 100 bytes but fewer follow, so the client receives a short body.
        answer.raw = "HTTP/1.1 " + std::to_string(status) +
                     " Cut\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"detail\":\"x\"";
        return answer;
    };
    {
        LoopbackServer server([&](const ReceivedRequest&) { return truncated(200); });
        Result<nlohmann::json> result = check_code(server.origin(), "c");
        ASSERT_FALSE(result);
        EXPECT_TRUE(starts_with(result.error(), "중복 확인 응답 파싱 실패: ")) << result.error();
        // For a 200 the failure reported is the short read, not a JSON parse of the partial text.
        EXPECT_FALSE(starts_with(result.error(), "중복 확인 응답 파싱 실패: Failed to read JSON"))
            << result.error();
    }
    {
        LoopbackServer server([&](const ReceivedRequest&) { return truncated(500); });
        Result<nlohmann::json> result = check_code(server.origin(), "c");
        ASSERT_FALSE(result);
        // For an error status the short body is dropped and only the bare status message remains.
        EXPECT_EQ(result.error(), "서버 오류 (HTTP 500)");
    }
}

class UploadFileTest : public ::testing::Test {
protected:
    // The counters belong to the fixture, so each test can read them after upload_file returns.
    UploadForm form_for(const std::string& path, const std::string& name) {
        UploadForm form;
        form.file_path = path;
        form.file_name = name;
        form.expiry_option = "30";
        form.sent_bytes = &sent_;
        form.send_total_bytes = &total_;
        return form;
    }

    TempDir dir_;
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> total_{0};
};

TEST_F(UploadFileTest, StreamsTheMultipartFrameWithItsExactLength) {
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // i * 7 % 256 repeats every 256 bytes and takes every byte value, for example i = 37 gives 259
    // % 256 = 3.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 256);
    // Quotes in the display name become underscores; the upper-case .MP4 extension still gives
    // video/mp4 in the frame below.
    UploadForm form = form_for(dir_.write_file("source.bin", content), "\"분기\" 보고.MP4");
    form.endpoint = UploadEndpoint::Video;
    form.custom_code = " code_1 ";
    form.qr_details = "   ";

    LoopbackServer server([](const ReceivedRequest&) {
        // The answer's file_size of -5 is ignored in favour of the local size, and short_url is
        // the base without its slash, plus "/" and the code.
        return CannedAnswer::json(200, R"({"short_code":"q1","file_size":-5,"expires_at":"2030-01-01"})");
    });
    Result<UploadResult> result = upload_file(server.origin() + "/", "KEY", form);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result.value().short_code, "q1");
    EXPECT_EQ(result.value().short_url, server.origin() + "/q1");
    EXPECT_EQ(result.value().original_name, "_분기_ 보고.MP4");
    EXPECT_EQ(result.value().file_size, content.size());
    EXPECT_EQ(result.value().expires_at, "2030-01-01");
    EXPECT_EQ(result.value().message, "공유 링크 생성 완료");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const ReceivedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/upload-video");
    expect_client_headers(request);
    std::vector<std::string> names = request.header_names();
    // A missing header gets position names.size(), so the check at 730 also proves Content-Length
    // is present.
    auto position = [&names](const std::string& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    EXPECT_LT(position("X-API-Key"), position("Content-Type"));
    EXPECT_LT(position("Content-Type"), position("Content-Length"));
    EXPECT_LT(position("Content-Length"), static_cast<long>(names.size()));
    EXPECT_EQ(std::count(names.begin(), names.end(), "Content-Length"), 1);
    EXPECT_EQ(request.header("X-API-Key"), "KEY");

    const std::string boundary = boundary_of(request);
    ASSERT_TRUE(starts_with(boundary, "----ZEMAShareBoundary")) << boundary;
    ASSERT_GT(boundary.size(), std::string("----ZEMAShareBoundary").size());
    // The fixed prefix is 21 characters long, so everything from index 21 on has to be digits.
    EXPECT_EQ(boundary.find_first_not_of("0123456789", 21), std::string::npos);
    // Field order is expiry_option, custom_code, then the file; the whitespace-only QR text adds
    // no part, and the closing delimiter ends with "--" and CRLF.
    const std::string expected =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"expiry_option\"\r\n\r\n30\r\n"
        "--" +
        boundary +
        "\r\nContent-Disposition: form-data; name=\"custom_code\"\r\n\r\ncode_1\r\n"
        "--" +
        boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"_분기_ 보고.MP4\"\r\n"
        "Content-Type: video/mp4\r\n\r\n" +
        content + "\r\n--" + boundary + "--\r\n";
    EXPECT_TRUE(request.body_complete);
    EXPECT_EQ(request.body.size(), expected.size());
    EXPECT_TRUE(request.body == expected) << "the body differs from the expected frame";
    EXPECT_EQ(request.header("Content-Length"), std::to_string(expected.size()));
    // The total is the full frame length including the multipart framing, and sent has to reach
    // it.
    EXPECT_EQ(total_.load(), expected.size());
    EXPECT_EQ(sent_.load(), expected.size());
}

TEST_F(UploadFileTest, AnEmptyFileStillSendsTheCompleteFrameToTheDocumentEndpoint) {
    // With no endpoint set the upload goes to the document path, and the .pdf name gives
    // application/pdf.
    UploadForm form = form_for(dir_.write_file("empty.pdf"), "empty.pdf");
    LoopbackServer server(
        [](const ReceivedRequest&) { return CannedAnswer::json(200, R"({"short_code":"e"})"); });
    Result<UploadResult> result = upload_file(server.origin(), "KEY", form);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result.value().file_size, 0u);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/upload-document");
    const std::string boundary = boundary_of(requests[0]);
    const std::string epilogue = "\r\n--" + boundary + "--\r\n";
    const std::string file_header = "filename=\"empty.pdf\"\r\nContent-Type: application/pdf\r\n\r\n";
    ASSERT_GE(requests[0].body.size(), epilogue.size() + file_header.size());
    // The file header is followed directly by the CRLF of the epilogue, which means zero content
    // bytes.
    EXPECT_EQ(requests[0].body.substr(requests[0].body.size() - epilogue.size() - file_header.size()),
              file_header + epilogue);
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(requests[0].body.size()));
    EXPECT_EQ(sent_.load(), total_.load());
}

TEST_F(UploadFileTest, AFileThatCannotBeOpenedSendsNothing) {
    LoopbackServer server([](const ReceivedRequest&) { return CannedAnswer::json(200, "{}"); });
    // A marker value: a failed open must return before either counter is written and before any
    // connection is made.
    total_ = 99;
    Result<UploadResult> result =
        upload_file(server.origin(), "KEY", form_for(dir_.join("missing.zip"), "m.zip"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "업로드할 파일을 열 수 없습니다: " + system_error_text(ENOENT));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(total_.load(), 99u) << "the counters belong to a request that was never made";
}

TEST_F(UploadFileTest, AFileThatShrinksWhileSendingBreaksTheUpload) {
    // Bigger than any loopback socket buffer, so the client is still reading the file
    // when the server truncates it.
    const std::string path = dir_.sparse_file("big.zip", 64ull * 1024 * 1024);
    LoopbackServer server(
        [](const ReceivedRequest&) { return CannedAnswer::json(200, R"({"short_code":"x"})"); },
        [&path](const ReceivedRequest&) { (void)::truncate(path.c_str(), 1024); });
    Result<UploadResult> result = upload_file(server.origin(), "KEY", form_for(path, "big.zip"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(starts_with(result.error(), "업로드 중 네트워크 연결이 끊어졌습니다: ")) << result.error();
    EXPECT_LT(sent_.load(), total_.load());
}

TEST_F(UploadFileTest, ErrorAnswersAndBadSuccessAnswersBecomeMessages) {
    const std::string path = dir_.write_file("a.pdf", "%PDF");
    struct Case {
        CannedAnswer answer;
        std::string message_prefix;
    };
    // The detail can be a plain string or an object with a message field; an empty 200 body is an
    // upload parse failure.
    const std::vector<Case> cases = {
        {CannedAnswer::json(413, R"({"detail":"파일이 너무 큽니다."})"), "파일이 너무 큽니다."},
        {CannedAnswer::json(401, R"({"detail":{"message":"키 만료"}})"), "키 만료"},
        {CannedAnswer::json(200, ""), "업로드 응답 파싱 실패: Failed to read JSON: "},
    };
    for (const auto& c : cases) {
        LoopbackServer server([&](const ReceivedRequest&) { return c.answer; });
        Result<UploadResult> result = upload_file(server.origin(), "KEY", form_for(path, "a.pdf"));
        ASSERT_FALSE(result);
        EXPECT_TRUE(starts_with(result.error(), c.message_prefix)) << result.error();
    }
}

}  // namespace
}  // namespace zema
