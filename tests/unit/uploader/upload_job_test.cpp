// The upload worker end to end against a loopback link service: which endpoint it
// posts to, what it leaves in the job record, and that no temporary archive survives.
#include "uploader/upload_job.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/engine_state.h"
#include "support/temp_dir.h"
#include "uploader/loopback_server.h"

namespace zema {
namespace {

using testing::CannedAnswer;
using testing::LoopbackServer;
using testing::ReceivedRequest;
using testing::ScopedEnv;
using testing::TempDir;

class UploadJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", home_.path());
        env_.set("TMPDIR", temp_.path());
        // No display: the clipboard copy fails, which must not matter to the job.
        env_.unset("DISPLAY");
        env_.unset("WAYLAND_DISPLAY");
        state_ = EngineState::create(std::string(32, 'a'), {});
    }

    UploadJobInput input_for(const std::string& server_url, TargetKind kind, bool needs_zip,
                             std::vector<std::string> paths, std::string upload_filename) {
        UploadJobInput input;
        input.config.server_url = server_url;
        input.config.api_key = "JOB-KEY";
        input.target.kind = kind;
        input.target.needs_zip = needs_zip;
        input.target.upload_filename = std::move(upload_filename);
        input.target.valid = true;
        input.paths = std::move(paths);
        input.expiry_option = "7";
        input.state = state_;
        return input;
    }

    // Starts the job the way the start-upload endpoint does, then runs the worker body.
    void run(UploadJobInput input) {
        ASSERT_EQ(state_->try_start_job(input.target.needs_zip), JobStart::Started);
        run_upload_job(std::move(input));
    }

    std::vector<std::string> leftover_archives() const {
        std::vector<std::string> names;
        DIR* dir = ::opendir(temp_.path().c_str());
        if (dir == nullptr) return names;
        while (const dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name.rfind("zema_share_", 0) == 0) names.push_back(name);
        }
        ::closedir(dir);
        return names;
    }

    ScopedEnv env_;
    TempDir home_;
    TempDir temp_;
    TempDir files_;
    std::shared_ptr<EngineState> state_;
};

TEST_F(UploadJobTest, ASingleMediaFileGoesToTheVideoEndpointAndEndsDone) {
    LoopbackServer server([](const ReceivedRequest&) {
        return CannedAnswer::json(
            200, R"({"short_code":"v1","short_url":"https://s.kr/v1","message":"업로드 완료"})");
    });
    const std::string clip = files_.write_file("clip.mp4", std::string(5000, 'v'));
    UploadJobInput input = input_for(server.origin(), TargetKind::DirectMedia, false, {clip}, "clip.mp4");
    input.custom_code = "my_code";
    input.qr_details = "회의";
    run(std::move(input));

    UploadJob job = state_->job();
    EXPECT_EQ(job.phase, "done");
    EXPECT_EQ(job.percent, 100);
    EXPECT_EQ(job.detail_text, "단축 링크가 클립보드에 자동 복사되었습니다!");
    EXPECT_FALSE(job.error);
    ASSERT_TRUE(job.result);
    EXPECT_EQ(job.result->short_url, "https://s.kr/v1");
    EXPECT_EQ(job.result->file_size, 5000u);
    EXPECT_EQ(job.result->message, "업로드 완료");
    ASSERT_TRUE(job.qr_svg);
    EXPECT_EQ(job.qr_svg, render_link_qr("https://s.kr/v1"));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/upload-video");
    EXPECT_EQ(requests[0].header("X-API-Key"), "JOB-KEY");
    for (const char* part : {"name=\"expiry_option\"\r\n\r\n7\r\n", "name=\"custom_code\"\r\n\r\nmy_code\r\n",
                             "name=\"qr_details\"\r\n\r\n회의\r\n", "filename=\"clip.mp4\""}) {
        EXPECT_NE(requests[0].body.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(state_->counters.sent_bytes.load(), requests[0].body.size());
    EXPECT_EQ(state_->counters.send_total_bytes.load(), requests[0].body.size());
}

TEST_F(UploadJobTest, AFolderIsPackedSentAsADocumentAndItsArchiveRemoved) {
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        LoopbackServer server([status](const ReceivedRequest&) {
            return status == 200 ? CannedAnswer::json(200, R"({"short_code":"f1"})")
                                 : CannedAnswer::json(500, R"({"detail":"저장 공간 부족"})");
        });
        const std::string folder = files_.make_dir("folder" + std::to_string(status));
        files_.write_file("folder" + std::to_string(status) + "/a.txt", "hello");
        run(input_for(server.origin() + "/", TargetKind::AutoZip, true, {folder}, "folder.zip"));

        UploadJob job = state_->job();
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/api/upload-document");
        EXPECT_NE(requests[0].body.find("filename=\"folder.zip\"\r\nContent-Type: application/zip\r\n\r\nPK"),
                  std::string::npos);
        EXPECT_GT(state_->counters.zip_done_bytes.load(), 0u);
        if (status == 200) {
            EXPECT_EQ(job.phase, "done");
            ASSERT_TRUE(job.result);
            EXPECT_EQ(job.result->short_url, server.origin() + "/f1");
            EXPECT_EQ(job.result->original_name, "folder.zip");
        } else {
            EXPECT_EQ(job.phase, "error");
            EXPECT_EQ(job.error, "저장 공간 부족");
            EXPECT_FALSE(job.result);
            EXPECT_FALSE(job.qr_svg);
            EXPECT_EQ(job.percent, 0);
        }
        EXPECT_TRUE(leftover_archives().empty());
    }
}

TEST_F(UploadJobTest, FailuresBeforeTheUploadSendNothing) {
    LoopbackServer server(
        [](const ReceivedRequest&) { return CannedAnswer::json(200, R"({"short_code":"x"})"); });

    run(input_for(server.origin(), TargetKind::DirectDocument, false, {}, "a.pdf"));
    EXPECT_EQ(state_->job().phase, "error");
    EXPECT_EQ(state_->job().error, "공유할 파일을 찾을 수 없습니다.");

    // The packer cannot create its archive in a temporary folder that does not exist.
    env_.set("TMPDIR", temp_.join("missing"));
    const std::string folder = files_.make_dir("docs");
    files_.write_file("docs/b.txt", "b");
    run(input_for(server.origin(), TargetKind::AutoZip, true, {folder}, "docs.zip"));
    UploadJob job = state_->job();
    EXPECT_EQ(job.phase, "error");
    ASSERT_TRUE(job.error);
    EXPECT_EQ(job.error->rfind("임시 압축파일 생성 실패: ", 0), 0u) << *job.error;

    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadJobTest, AnUploadFailureKeepsTheRecordFreeOfResults) {
    const std::string base = "http://127.0.0.1:" + std::to_string(LoopbackServer::closed_port());
    run(input_for(base, TargetKind::DirectDocument, false, {files_.write_file("a.pdf", "%PDF")}, "a.pdf"));
    UploadJob job = state_->job();
    EXPECT_EQ(job.phase, "error");
    ASSERT_TRUE(job.error);
    EXPECT_EQ(job.error->rfind("업로드 중 네트워크 연결이 끊어졌습니다: ", 0), 0u) << *job.error;
    EXPECT_FALSE(job.result);
    EXPECT_FALSE(job.qr_svg);
}

}  // namespace
}  // namespace zema
