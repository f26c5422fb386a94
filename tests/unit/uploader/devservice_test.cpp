// The client against our dev link service, an independent and strict implementation
// of the server side: logins, accounts, code checks and uploads must be accepted
// as they are sent, and its injected faults must come back as the right messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/native_helpers.h"
#include "support/temp_dir.h"
#include "uploader/helper_process.h"
#include "uploader/http_exchange.h"
#include "uploader/link_client.h"

namespace zema {
namespace {

using testing::HelperProcess;
using testing::TempDir;

// A fixed interpreter path; SetUp skips every test in the fixture when it is not executable.
constexpr const char* kPython = "/usr/bin/python3";

std::string devservice_script() {
    namespace fs = std::filesystem;
    // Found relative to this source file's location, so the source tree has to exist where the
    // tests run; lexically_normal folds the two ".." steps.
    return (fs::path(__FILE__).parent_path() / ".." / ".." / "devservice" / "devservice.py")
        .lexically_normal();
}

// One dev service process for the test, stopped with SIGTERM at the end.
class DevService {
public:
    // The demo password keeps leading and trailing spaces and non-ASCII text, so a login only
    // succeeds if the client sends the password byte for byte while it trims the username.
    DevService()
        : process_({kPython, devservice_script(), "--port", "0", "--demo-user", "demo", "--demo-password",
                    " pw 비밀 "}) {
        const std::string prefix = "DEVSERVICE_READY ";
        // The ready line must start with the prefix, and the rest is taken as the base URL; with
        // any other or no first line, url_ stays empty, which SetUp then rejects.
        if (process_.first_line().rfind(prefix, 0) == 0) url_ = process_.first_line().substr(prefix.size());
    }

    const std::string& url() const { return url_; }

    // Returns JSON null on a transport failure or a non-200 status; with exceptions off, invalid
    // JSON parses to a discarded value, so callers' is_object() checks catch all three cases.
    nlohmann::json get(const std::string& path) const {
        HttpRequest request;
        request.url = url_ + path;
        Result<HttpResponse> response = http_exchange(request);
        if (!response || response.value().status != 200) return nullptr;
        return nlohmann::json::parse(response.value().body, nullptr, false);
    }

    bool post(const std::string& path, const nlohmann::json& body_json) const {
        // request.body points at this local TextBody, which has to outlive the http_exchange call
        // below.
        TextBody body(body_json.dump());
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = url_ + path;
        request.content_type = "application/json";
        request.body = &body;
        Result<HttpResponse> response = http_exchange(request);
        return response && response.value().status == 200;
    }

private:
    HelperProcess process_;
    std::string url_;
};

class DevServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kPython, X_OK) != 0 || ::access(devservice_script().c_str(), R_OK) != 0) {
            GTEST_SKIP() << "the dev link service needs " << kPython;
        }
        // Created only after the skip check, so no process is spawned when the test is skipped;
        // the fixture's destruction stops it.
        service_ = std::make_unique<DevService>();
        // An empty URL means the process printed no ready line in time.
        ASSERT_FALSE(service_->url().empty()) << "the dev link service did not start";
    }

    std::unique_ptr<DevService> service_;
};

TEST_F(DevServiceTest, LoginAccountCheckAndUploadAreAccepted) {
    Result<DesktopAuthResult> login = desktop_auth(service_->url() + "/", "  demo ", " pw 비밀 ");
    ASSERT_TRUE(login) << login.error();
    EXPECT_FALSE(login.value().api_key.empty());
    EXPECT_EQ(login.value().username, "demo");
    nlohmann::json logins = service_->get("/_dev/logins");
    ASSERT_TRUE(logins.is_object());
    // The login must have carried this platform's name as device_name, read back from the
    // service's own log of logins.
    EXPECT_EQ(logins["logins"].back()["device_name"], platform_name());

    Result<nlohmann::json> account = fetch_account(service_->url(), login.value().api_key);
    ASSERT_TRUE(account) << account.error();
    EXPECT_EQ(account.value()["username"], "demo");
    // A key the service does not know has to come back as kAuthExpired, not as a general failure
    // message.
    Result<nlohmann::json> expired = fetch_account(service_->url(), "not-a-key");
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), kAuthExpired);

    Result<nlohmann::json> free_code = check_code(service_->url(), " 내-코드 ");
    ASSERT_TRUE(free_code) << free_code.error();
    EXPECT_EQ(free_code.value()["available"], true);

    TempDir dir;
    std::string content(300'000, '\0');
    // Byte values run from 0 to 250 and include NUL, so any truncation at a zero byte or text-mode
    // handling would change the stored file.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> total{0};
    UploadForm form;
    form.endpoint = UploadEndpoint::Document;
    form.file_path = dir.write_file("자료.bin", content);
    // The display name differs from the name on disk; its double quotes must come back as
    // underscores, as 313 checks.
    form.file_name = "\"분기\" 자료.pdf";
    form.expiry_option = "7";
    form.custom_code = " 내-코드 ";
    // A whitespace-only QR text and the padded custom code: the record at 322 shows the QR field
    // left out and the code trimmed.
    form.qr_details = "  ";
    form.sent_bytes = &sent;
    form.send_total_bytes = &total;
    Result<UploadResult> uploaded = upload_file(service_->url(), login.value().api_key, form);
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ(uploaded.value().short_code, "내-코드");
    EXPECT_EQ(uploaded.value().original_name, "_분기_ 자료.pdf");
    EXPECT_EQ(uploaded.value().file_size, content.size());
    EXPECT_EQ(sent.load(), total.load());

    nlohmann::json uploads = service_->get("/_dev/uploads");
    ASSERT_TRUE(uploads.is_object());
    const nlohmann::json& record = uploads["uploads"].back();
    EXPECT_EQ(record["status"], 200);
    // The service's byte count of the request equals the total counter, so total measures the
    // whole multipart body and not just the file.
    EXPECT_EQ(record["content_length"], total.load());
    EXPECT_EQ(record["fields"], (nlohmann::json{{"expiry_option", "7"}, {"custom_code", "내-코드"}}));

    HttpRequest download;
    download.url = uploaded.value().short_url;
    Result<HttpResponse> stored = http_exchange(download);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored.value().status, 200);
    // The short URL has to serve back exactly the uploaded bytes.
    EXPECT_TRUE(stored.value().body == content) << "the stored file differs from the source";
}

TEST_F(DevServiceTest, InjectedFaultsBecomeTheirMessages) {
    struct Case {
        nlohmann::json rule;
        std::string message;
    };
    // Each rule makes the service fail /api/check-code in one way, paired with the start of the
    // message the client must report; the redirect count of 6 is one more than the five the client
    // follows.
    const std::vector<Case> cases = {
        {{{"fault", "huge"}, {"path", "/api/check-code"}}, "서버 오류 (HTTP 502)"},
        {{{"fault", "detail_message"}, {"path", "/api/check-code"}, {"message", "잠시 후"}}, "잠시 후"},
        {{{"fault", "invalid_utf8"}, {"path", "/api/check-code"}, {"message", "깨진"}},
         "서버 요청 실패 (HTTP 500): 깨진\xEF\xBF\xBD\xEF\xBF\xBD"},
        {{{"fault", "empty"}, {"path", "/api/check-code"}},
         "중복 확인 응답 파싱 실패: Failed to read JSON: "},
        {{{"fault", "redirect"}, {"path", "/api/check-code"}, {"count", 6}},
         "서버 연결 오류: Maximum (5) redirects followed"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(service_->post("/_dev/fail", c.rule)) << c.rule.dump();
        Result<nlohmann::json> result = check_code(service_->url(), "abc");
        ASSERT_FALSE(result) << c.rule.dump();
        // Only the prefix is compared, so any text the client adds after the expected part does
        // not matter.
        EXPECT_EQ(result.error().substr(0, c.message.size()), c.message) << result.error();
        // Nothing of one case's rule may reach the next.
        ASSERT_TRUE(service_->post("/_dev/clear-faults", nlohmann::json::object()));
    }
}

}  // namespace
}  // namespace zema
