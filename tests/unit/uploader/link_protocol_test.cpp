/*
 * Checks the pure helpers behind share uploads with fixed inputs and exact expected outputs. The
 * helpers cover base-URL normalising, turning error bodies into user text, percent-encoding a
 * code, MIME lookup, multipart framing and boundaries, and reading and writing login and upload
 * JSON. Because each comparison is exact, any change in spacing, key order or fallback text fails
 * and names the input that caused it.
 */
#include "uploader/link_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zema {
namespace {

using nlohmann::json;

// Only trailing '/' characters are stripped, all of them: "///" goes entirely and an inner "/svc"
// stays. Surrounding spaces are kept, and a trailing space stops the stripping, so the slash
// before it survives. No scheme is required, and "/" becomes the empty string.
TEST(LinkBaseUrl, RemovesEveryTrailingSlashAndNothingElse) {
    struct Case {
        std::string server_url;
        std::string base;
    };
    const std::vector<Case> cases = {
        {"https://share.example.com", "https://share.example.com"},
        {"https://share.example.com/", "https://share.example.com"},
        {"https://share.example.com///", "https://share.example.com"},
        {"https://share.example.com/svc/", "https://share.example.com/svc"},
        {" https://share.example.com/ ", " https://share.example.com/ "},
        {"share.example.com/", "share.example.com"},
        {"/", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(link_base_url(c.server_url), c.base) << c.server_url;
}

// The text is chosen in this order: "detail" when it is a string, even an empty one; then
// "detail"."message" when that is a string; then a top-level "message" string. Anything else falls
// back to the prefix, the status and the raw body. So {"detail":42,...} reaches the top-level
// message, but {"detail":{"message":5}} has no string anywhere and falls back.
TEST(ServerErrorText, PicksTheServersOwnMessageOrFallsBackToTheBody) {
    struct Case {
        long status;
        std::string body;
        std::string message;
    };
    // The body must be exactly one JSON object followed only by white space. "\r\n  " after it
    // still parses, but " trailing" turns the whole body into fallback text. Top-level arrays and
    // strings are not searched. The invalid 0xFF byte comes back as U+FFFD in UTF-8.
    const std::vector<Case> cases = {
        {400, R"({"detail":"코드가 이미 사용 중입니다."})", "코드가 이미 사용 중입니다."},
        {400, R"({"detail":""})", ""},
        {422, R"({"detail":{"message":"잘못된 요청","code":7}})", "잘못된 요청"},
        {500, R"({"message":"서버 점검 중"})", "서버 점검 중"},
        // A detail that is neither a string nor carries one gives way to the top-level message.
        {500, R"({"detail":42,"message":"상위 메시지"})", "상위 메시지"},
        {500, R"({"detail":{"text":"x"},"message":"상위 메시지"})", "상위 메시지"},
        {500, R"({"detail":["a"],"message":"상위 메시지"})", "상위 메시지"},
        {400, "{\"detail\":\"끝 공백\"}\r\n  ", "끝 공백"},
        {404, R"({"detail":{"message":5}})", R"(서버 요청 실패 (HTTP 404): {"detail":{"message":5}})"},
        {404, R"(["detail","message"])", R"(서버 요청 실패 (HTTP 404): ["detail","message"])"},
        {404, R"("just a string")", R"(서버 요청 실패 (HTTP 404): "just a string")"},
        {502, "<html><body>Bad Gateway</body></html>",
         "서버 요청 실패 (HTTP 502): <html><body>Bad Gateway</body></html>"},
        {500, R"({"detail":"a"} trailing)", R"(서버 요청 실패 (HTTP 500): {"detail":"a"} trailing)"},
        {503, "", "서버 요청 실패 (HTTP 503): "},
        {500, "bad \xFF byte", "서버 요청 실패 (HTTP 500): bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(server_error_text(c.status, c.body), c.message) << c.body;
}

// With the third argument true, the body is ignored even when it holds a usable detail, and only
// the status text is returned.
TEST(ServerErrorText, AnUnreadableBodyGivesOnlyTheStatus) {
    EXPECT_EQ(server_error_text(502, R"({"detail":"never shown"})", true), "서버 오류 (HTTP 502)");
}

// Bytes outside A-Z, a-z, 0-9 and "-._~" become %XX in upper-case hex, one escape per UTF-8 byte.
// The NUL case is built with an explicit length so that the NUL is part of the input.
TEST(EncodeCode, KeepsUnreservedBytesAndEscapesEveryOtherByteInUpperCase) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"내 코드", "%EB%82%B4%20%EC%BD%94%EB%93%9C"}, {"AZaz09-._~", "AZaz09-._~"},
        {"a/b?c=d&e#f", "a%2Fb%3Fc%3Dd%26e%23f"},      {"+%", "%2B%25"},
        {std::string("\x00\x7F", 2), "%00%7F"},        {"", ""},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(encode_code(text), encoded) << text;
}

// The extension is what follows the last '.' of the last '/'-separated component, compared without
// case. A name whose only dot is its first character has none, though ".hidden.pdf" does.
// Unlisted, empty or multi-part extensions give application/octet-stream.
TEST(MimeTypeFor, MapsTheExtensionOfTheLastComponent) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.mp4", "video/mp4"},
        {"a.m4v", "video/mp4"},
        {"a.webm", "video/webm"},
        {"a.mov", "video/quicktime"},
        {"a.avi", "video/x-msvideo"},
        {"a.mkv", "video/x-matroska"},
        {"a.mp3", "audio/mpeg"},
        {"a.m4a", "audio/mp4"},
        {"a.wav", "audio/wav"},
        {"a.ogg", "audio/ogg"},
        {"a.opus", "audio/ogg"},
        {"a.flac", "audio/flac"},
        {"a.aac", "audio/aac"},
        {"a.wma", "audio/x-ms-wma"},
        {"a.pdf", "application/pdf"},
        {"a.zip", "application/zip"},
        {"a.rar", "application/vnd.rar"},
        {"a.txt", "text/plain"},
        {"a.csv", "text/csv"},
        {"a.doc", "application/msword"},
        {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"a.xls", "application/vnd.ms-excel"},
        {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"a.ppt", "application/vnd.ms-powerpoint"},
        {"a.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"MOVIE.MP4", "video/mp4"},
        {"Report.Final.PdF", "application/pdf"},
        {"_quoted_ clip.mov", "video/quicktime"},
        {"한글 문서.hwp", "application/octet-stream"},
        {"a.hwpx", "application/octet-stream"},
        {"archive.tar.gz", "application/octet-stream"},
        {".pdf", "application/octet-stream"},
        {".hidden.pdf", "application/pdf"},
        {"folder.pdf/readme", "application/octet-stream"},
        {"dir/clip.mp4", "video/mp4"},
        {"trailing.", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(mime_type_for(name), type) << name;
}

// The caller writes the preamble, then the file bytes, then the epilogue. Each delimiter is "--"
// plus the boundary, so this boundary gives six dashes. The epilogue supplies the CRLF that ends
// the file data.
TEST(Multipart, FrameOfAFormWithOnlyTheExpiryOption) {
    const std::string b = "----ZEMAShareBoundary1700000000000000000";
    std::string frame =
        multipart_preamble(b, "30", std::nullopt, std::nullopt, "a.pdf") + "FILE" + multipart_epilogue(b);
    EXPECT_EQ(frame,
              "------ZEMAShareBoundary1700000000000000000\r\n"
              "Content-Disposition: form-data; name=\"expiry_option\"\r\n"
              "\r\n"
              "30\r\n"
              "------ZEMAShareBoundary1700000000000000000\r\n"
              "Content-Disposition: form-data; name=\"file\"; filename=\"a.pdf\"\r\n"
              "Content-Type: application/pdf\r\n"
              "\r\n"
              "FILE\r\n"
              "------ZEMAShareBoundary1700000000000000000--\r\n");
}

// Parts come in the order expiry_option, custom_code, qr_details, file. An optional text is
// trimmed of spaces, tabs, CR and LF at both ends. Its part is left out when the text is absent or
// blank, and inner white space is kept.
TEST(Multipart, OptionalTextsAreTrimmedAndLeftOutWhenBlank) {
    const std::string b = "B";
    struct Case {
        std::optional<std::string> custom_code;
        std::optional<std::string> qr_details;
        std::string text_parts;
    };
    auto part = [](std::string name, std::string value) {
        return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::string("   "), part("expiry_option", "7")},
        {std::string(" \t "), std::nullopt, part("expiry_option", "7")},
        {std::string("  my_code "), std::nullopt,
         part("expiry_option", "7") + part("custom_code", "my_code")},
        {std::string("c"), std::string("\n회의 자료 공유 \r\n"),
         part("expiry_option", "7") + part("custom_code", "c") + part("qr_details", "회의 자료 공유")},
        {std::string(""), std::string(" 내부 공백  유지 "),
         part("expiry_option", "7") + part("qr_details", "내부 공백  유지")},
    };
    const std::string file_header =
        "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.mp4\"\r\nContent-Type: "
        "video/mp4\r\n\r\n";
    for (const auto& c : cases) {
        EXPECT_EQ(multipart_preamble(b, "7", c.custom_code, c.qr_details, "x.mp4"),
                  c.text_parts + file_header);
    }
}

// Each double quote, CR and LF is replaced one for one by '_', so the name can neither close
// filename="..." nor start a new header line.
TEST(Multipart, AnnouncedNameCannotLeaveItsQuotedHeaderValue) {
    EXPECT_EQ(announced_file_name("\"보고서\" 최종.pdf"), "_보고서_ 최종.pdf");
    EXPECT_EQ(announced_file_name("a\r\nContent-Type: text/html\r\n.mp4"),
              "a__Content-Type: text/html__.mp4");
    EXPECT_EQ(announced_file_name("plain 이름 (1).zip"), "plain 이름 (1).zip");
}

// The suffix is the decimal nanosecond count since the system_clock epoch; a time before the epoch
// gives 1, not a negative number.
TEST(Multipart, BoundaryCountsNanosecondsSince1970) {
    using namespace std::chrono;
    const auto epoch = system_clock::time_point{};
    EXPECT_EQ(multipart_boundary(epoch + nanoseconds(1700000000123456789LL)),
              "----ZEMAShareBoundary1700000000123456789");
    EXPECT_EQ(multipart_boundary(epoch - seconds(5)), "----ZEMAShareBoundary1");
}

// The output is compact with keys in alphabetical order. Only the user name is trimmed; the
// password keeps its spaces and is JSON-escaped.
TEST(DesktopAuthBody, IsCompactOrderedAndTrimsOnlyTheUserName) {
    EXPECT_EQ(desktop_auth_body("Linux", "  김철수 \t", "  pa\"ss\\word\n"),
              R"({"device_name":"Linux","password":"  pa\"ss\\word\n","username":"김철수"})");
    EXPECT_EQ(desktop_auth_body("macOS", "bob", ""),
              R"({"device_name":"macOS","password":"","username":"bob"})");
}

// Only a single JSON value followed by white space succeeds. Every failure, including an invalid
// UTF-8 byte inside a string, returns the fixed prefix followed by a non-empty parser message.
TEST(ReadJsonAnswer, AcceptsOneValueWithTrailingWhiteSpaceOnly) {
    EXPECT_TRUE(read_json_answer("{\"a\":1} \r\n\t"));
    EXPECT_TRUE(read_json_answer("[1,2]"));
    for (std::string body : {"", "   ", "{\"a\":1} x", "{\"a\":1}{}", "<html>", "{\"a\":\"\xFF\"}"}) {
        Result<json> parsed = read_json_answer(body);
        ASSERT_FALSE(parsed) << body;
        EXPECT_EQ(parsed.error().rfind("Failed to read JSON: ", 0), 0u) << parsed.error();
        EXPECT_GT(parsed.error().size(), std::string("Failed to read JSON: ").size());
    }
}

// Success needs an object whose "api_key", spelled exactly so, is a non-empty string. Wrapping the
// object in an array or changing the key's case gives the fixed missing-key error.
TEST(AuthResultFrom, RequiresAKeyAndFillsTheRestWithFallbacks) {
    Result<DesktopAuthResult> full = auth_result_from(
        json::parse(
            R"({"api_key":"k1","username":"srv","org_name":"조직","admin_name":"관리자","role":"admin"})"),
        " typed ");
    ASSERT_TRUE(full);
    EXPECT_EQ(full.value().api_key, "k1");
    EXPECT_EQ(full.value().username, "srv");
    EXPECT_EQ(full.value().org_name, "조직");
    EXPECT_EQ(full.value().admin_name, "관리자");
    EXPECT_EQ(full.value().role, "admin");

    // Wrongly typed fields count as absent; the user name falls back to what was typed.
    Result<DesktopAuthResult> sparse = auth_result_from(
        json::parse(R"({"api_key":"k2","username":7,"org_name":null,"role":["x"]})"), " typed ");
    // Every other field falls back on its own: username to the typed text untrimmed, the names to
    // empty, role to "user".
    ASSERT_TRUE(sparse);
    EXPECT_EQ(sparse.value().username, " typed ");
    EXPECT_EQ(sparse.value().org_name, "");
    EXPECT_EQ(sparse.value().admin_name, "");
    EXPECT_EQ(sparse.value().role, "user");

    for (const char* answer : {R"({})", R"({"api_key":""})", R"({"api_key":123})", R"([{"api_key":"k"}])",
                               R"("k")", R"({"API_KEY":"k"})"}) {
        Result<DesktopAuthResult> missing = auth_result_from(json::parse(answer), "u");
        ASSERT_FALSE(missing) << answer;
        EXPECT_EQ(missing.error(), "API 인증키를 발급받지 못했습니다.");
    }
}

// file_size keeps the largest unsigned 64-bit value intact, and expires_at is copied as text.
TEST(UploadResultFrom, TakesTheAnswersFieldsWhenPresentAndTyped) {
    UploadResult result = upload_result_from(
        json::parse(R"({"short_code":"ab12","short_url":"https://s.kr/ab12","original_name":"서버.zip",
                        "file_size":18446744073709551615,"expires_at":"2030-01-01T00:00:00+09:00","message":"완료"})"),
        "https://base", "local.zip", 5);
    EXPECT_EQ(result.short_code, "ab12");
    EXPECT_EQ(result.short_url, "https://s.kr/ab12");
    EXPECT_EQ(result.original_name, "서버.zip");
    EXPECT_EQ(result.file_size, 18446744073709551615ull);
    EXPECT_EQ(result.expires_at, "2030-01-01T00:00:00+09:00");
    EXPECT_EQ(result.message, "완료");
}

// short_url falls back to base URL, '/' and short_code. original_name and file_size fall back to
// the local values. A non-object answer uses every fallback, so "[]" gives an empty code and a URL
// ending in '/'.
TEST(UploadResultFrom, FallsBackFieldByField) {
    UploadResult only_code =
        upload_result_from(json::parse(R"({"short_code":"xyz"})"), "http://h:1/svc", "a.pdf", 77);
    EXPECT_EQ(only_code.short_url, "http://h:1/svc/xyz");
    EXPECT_EQ(only_code.original_name, "a.pdf");
    EXPECT_EQ(only_code.file_size, 77u);
    EXPECT_EQ(only_code.expires_at, "");
    EXPECT_EQ(only_code.message, "공유 링크 생성 완료");

    UploadResult nothing = upload_result_from(json::parse("[]"), "http://h", "a.pdf", 1);
    EXPECT_EQ(nothing.short_code, "");
    EXPECT_EQ(nothing.short_url, "http://h/");

    // Only a plain non-negative integer that fits 64 bits is a size.
    for (const char* size : {"1.0", "-3", "1e3", "\"12\"", "18446744073709551616", "true", "null"}) {
        UploadResult r =
            upload_result_from(json::parse(std::string(R"({"file_size":)") + size + "}"), "b", "n", 42);
        EXPECT_EQ(r.file_size, 42u) << size;
    }
    EXPECT_EQ(upload_result_from(json::parse(R"({"file_size":0})"), "b", "n", 42).file_size, 0u);
    // A double cannot hold 2^53 + 1 exactly, so getting it back unchanged shows the size is read
    // as an integer. The 0 above is accepted as a real size, not treated as missing.
    EXPECT_EQ(upload_result_from(json::parse(R"({"file_size":9007199254740993})"), "b", "n", 42).file_size,
              9007199254740993ull);
}

// Unlike desktop_auth_body, keys keep the struct's field order instead of sorting alphabetically.
TEST(UploadResultJson, KeepsTheFieldOrder) {
    UploadResult result{"c", "https://s/c", "n.zip", 12, "", "m"};
    EXPECT_EQ(
        upload_result_json(result).dump(),
        R"({"short_code":"c","short_url":"https://s/c","original_name":"n.zip","file_size":12,"expires_at":"","message":"m"})");
}

}  // namespace
}  // namespace zema
