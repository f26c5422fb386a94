// Redirects are followed by the client itself: at most five, never from https down
// to http, with the API key only for the configured origin and the body resent whole.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "uploader/http_exchange.h"
#include "uploader/link_client.h"
#include "uploader/loopback_server.h"

namespace zema {
namespace {

using testing::CannedAnswer;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::TempDir;

TEST(OriginOf, ComparesSchemeHostAndEffectivePort) {
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"https://share.example.com/api/me", "https://share.example.com:443/other?x=1", true},
        {"https://Share.Example.COM/a", "HTTPS://share.example.com/b", true},
        {"http://share.example.com/a", "http://share.example.com:80/b", true},
        {"https://share.example.com/a", "http://share.example.com/a", false},
        {"https://share.example.com/a", "https://share.example.com:8443/a", false},
        {"https://share.example.com/a", "https://evil.example.com/a", false},
        {"https://share.example.com/a", "https://share.example.com.evil.net/a", false},
        {"http://127.0.0.1:8080/a", "http://127.0.0.1:8081/a", false},
    };
    for (const auto& c : cases) {
        auto a = origin_of(c.a);
        auto b = origin_of(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(*a == *b, c.same) << c.a << " vs " << c.b;
    }
    EXPECT_FALSE(origin_of("not a url"));
}

TEST(PlanRedirect, FollowsOnlyRedirectsAndNeverDowngradesASecureBase) {
    const std::string secure = "https://share.example.com";
    const std::string plain = "http://share.example.com";
    struct Case {
        std::string base;
        HttpMethod method;
        long status;
        std::string target;
        enum { None, Refused, Followed } outcome;
        HttpMethod next_method = HttpMethod::Get;
        bool next_with_body = false;
    };
    const std::vector<Case> cases = {
        {secure, HttpMethod::Get, 200, "https://share.example.com/x", Case::None},
        {secure, HttpMethod::Get, 304, "https://share.example.com/x", Case::None},
        {secure, HttpMethod::Get, 300, "https://share.example.com/x", Case::None},
        {secure, HttpMethod::Get, 302, "", Case::None},
        {secure, HttpMethod::Get, 301, "http://share.example.com/x", Case::Refused},
        {secure, HttpMethod::Post, 307, "http://cdn.example.com/x", Case::Refused},
        {secure, HttpMethod::Get, 302, "ftp://share.example.com/x", Case::Refused},
        {plain, HttpMethod::Get, 302, "file:///etc/passwd", Case::Refused},
        {secure, HttpMethod::Get, 302, "https://cdn.example.com/x", Case::Followed, HttpMethod::Get, false},
        {plain, HttpMethod::Get, 301, "https://share.example.com/x", Case::Followed, HttpMethod::Get, false},
        {plain, HttpMethod::Get, 302, "http://other.example.com/x", Case::Followed, HttpMethod::Get, false},
        {secure, HttpMethod::Post, 301, "https://share.example.com/x", Case::Followed, HttpMethod::Get,
         false},
        {secure, HttpMethod::Post, 302, "https://share.example.com/x", Case::Followed, HttpMethod::Get,
         false},
        {secure, HttpMethod::Post, 303, "https://share.example.com/x", Case::Followed, HttpMethod::Get,
         false},
        {secure, HttpMethod::Post, 307, "https://share.example.com/x", Case::Followed, HttpMethod::Post,
         true},
        {secure, HttpMethod::Post, 308, "https://share.example.com/x", Case::Followed, HttpMethod::Post,
         true},
    };
    for (const auto& c : cases) {
        bool with_body = c.method == HttpMethod::Post;
        auto plan = plan_redirect(c.base, c.method, with_body, c.status, c.target);
        SCOPED_TRACE(c.base + " " + std::to_string(c.status) + " " + c.target);
        switch (c.outcome) {
            case Case::None:
                EXPECT_FALSE(plan);
                break;
            case Case::Refused:
                ASSERT_TRUE(plan);
                EXPECT_FALSE(*plan);
                break;
            case Case::Followed:
                ASSERT_TRUE(plan);
                ASSERT_TRUE(*plan) << plan->error();
                EXPECT_EQ(plan->value().url, c.target);
                EXPECT_EQ(plan->value().method, c.next_method);
                EXPECT_EQ(plan->value().with_body, c.next_with_body);
                break;
        }
    }
}

TEST(Redirects, TheKeyStaysWithTheConfiguredOriginAcrossAChain) {
    // A sends the client to B, and B sends it back to A.
    std::atomic<int> a_port{0};
    LoopbackServer b([&a_port](const ReceivedRequest&) {
        return CannedAnswer::redirect(301, "http://127.0.0.1:" + std::to_string(a_port.load()) + "/home");
    });
    LoopbackServer a([&b](const ReceivedRequest& request) {
        if (request.target == "/api/me") return CannedAnswer::redirect(302, b.origin() + "/away");
        return CannedAnswer::json(200, R"({"back":true})");
    });
    a_port = a.port();
    LoopbackServer start([&b](const ReceivedRequest& request) {
        if (request.target == "/api/me") return CannedAnswer::redirect(307, "/moved");
        return CannedAnswer::redirect(302, b.origin() + "/away");
    });

    Result<nlohmann::json> home = fetch_account(a.origin(), "SECRET");
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(home.value()["back"], true);
    auto a_requests = a.requests();
    ASSERT_EQ(a_requests.size(), 2u);
    EXPECT_EQ(a_requests[0].header("X-API-Key"), "SECRET");
    EXPECT_EQ(a_requests[1].target, "/home");
    EXPECT_EQ(a_requests[1].header("X-API-Key"), "SECRET") << "back at the configured origin";
    ASSERT_EQ(b.requests().size(), 1u);
    EXPECT_FALSE(b.requests()[0].header("X-API-Key")) << "the key went to another origin";

    // Configured for "start" this time: neither B nor A may see the key.
    Result<nlohmann::json> chained = fetch_account(start.origin(), "SECRET");
    ASSERT_TRUE(chained) << chained.error();
    auto start_requests = start.requests();
    ASSERT_EQ(start_requests.size(), 2u);
    EXPECT_EQ(start_requests[1].target, "/moved");
    EXPECT_EQ(start_requests[1].header("X-API-Key"), "SECRET") << "same origin keeps the key";
    ASSERT_EQ(b.requests().size(), 2u);
    EXPECT_FALSE(b.requests()[1].header("X-API-Key"));
    a_requests = a.requests();
    ASSERT_EQ(a_requests.size(), 3u);
    EXPECT_EQ(a_requests[2].target, "/home");
    EXPECT_FALSE(a_requests[2].header("X-API-Key"));
}

TEST(Redirects, AnUploadRedirectedWith307SendsTheWholeBodyAgain) {
    TempDir dir;
    const std::string content(200'000, 'z');
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> total{0};
    UploadForm form;
    form.file_path = dir.write_file("clip.mp4", content);
    form.file_name = "clip.mp4";
    form.expiry_option = "3";
    form.sent_bytes = &sent;
    form.send_total_bytes = &total;

    LoopbackServer elsewhere(
        [](const ReceivedRequest&) { return CannedAnswer::json(200, R"({"short_code":"b"})"); });
    LoopbackServer service([&elsewhere](const ReceivedRequest& request) {
        if (request.target == "/api/upload-document") return CannedAnswer::redirect(307, "/api/v2/upload");
        return CannedAnswer::redirect(308, elsewhere.origin() + "/store");
    });
    Result<UploadResult> result = upload_file(service.origin(), "SECRET", form);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result.value().short_code, "b");

    auto first = service.requests();
    auto last = elsewhere.requests();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(first[1].target, "/api/v2/upload");
    EXPECT_EQ(first[1].header("X-API-Key"), "SECRET");
    EXPECT_FALSE(last[0].header("X-API-Key"));
    for (const ReceivedRequest& request : {first[0], first[1], last[0]}) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_TRUE(request.body_complete);
        EXPECT_EQ(request.body.size(), total.load());
        EXPECT_NE(request.body.find(content), std::string::npos);
    }
    EXPECT_EQ(first[0].body, last[0].body);
    EXPECT_EQ(sent.load(), total.load()) << "progress counts the last attempt only";
}

TEST(Redirects, A303AfterTheLoginPostContinuesAsAPlainGet) {
    LoopbackServer service([](const ReceivedRequest& request) {
        if (request.target == "/api/desktop/auth") return CannedAnswer::redirect(303, "/done");
        return CannedAnswer::json(200, R"({"api_key":"k"})");
    });
    Result<DesktopAuthResult> result = desktop_auth(service.origin(), "u", "p");
    ASSERT_TRUE(result) << result.error();
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_FALSE(requests[1].header("Content-Type"));
    EXPECT_FALSE(requests[1].header("Content-Length"));
}

TEST(Redirects, FiveAreFollowedAndASixthIsATransportFailure) {
    // /hop/N sends the client on to /hop/N+1 until N reaches the chain's length.
    auto chain = [](int length) {
        return [length](const ReceivedRequest& request) {
            int hop = request.target == "/api/check-code?code=c" ? 0 : std::stoi(request.target.substr(5));
            if (hop < length) return CannedAnswer::redirect(302, "/hop/" + std::to_string(hop + 1));
            return CannedAnswer::json(200, R"({"available":true})");
        };
    };
    LoopbackServer five(chain(5));
    Result<nlohmann::json> ok = check_code(five.origin(), "c");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(five.requests().size(), 6u);

    LoopbackServer six(chain(6));
    Result<nlohmann::json> failed = check_code(six.origin(), "c");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "서버 연결 오류: Maximum (5) redirects followed");
    EXPECT_EQ(six.requests().size(), 6u);
}

}  // namespace
}  // namespace zema
