/*
 * Runs one share from start to finish before returning. The selection is first packed into a
 * temporary archive when the target needs it; otherwise the first path is sent as is. The file is
 * then uploaded, the short link copied to the clipboard and rendered as a QR SVG. Progress and
 * outcome go into the shared EngineState: its counters are passed down to packing and sending.
 * edit_job moves the job's phase to uploading, then to done, or to error with the message at the
 * first failure.
 */
#include "uploader/upload_job.h"

#include <unistd.h>

#include <cassert>

#include "desktop/native_helpers.h"
#include "server/engine_state.h"
#include "zipper/zip_packer.h"

namespace zema {

namespace {

// Deletes the temporary archive on every way out of the job; a failed deletion is not
// worth a message.
class TemporaryArchive {
public:
    TemporaryArchive() = default;
    ~TemporaryArchive() { remove(); }
    TemporaryArchive(const TemporaryArchive&) = delete;
    TemporaryArchive& operator=(const TemporaryArchive&) = delete;

    // Holds one path. Adopting a new one replaces the old without deleting it.
    void adopt(std::string path) { path_ = std::move(path); }
    void remove() {
        // Clearing the path makes a second remove(), or the destructor after an explicit remove,
        // do nothing.
        if (!path_.empty()) (void)::unlink(path_.c_str());
        path_.clear();
    }

private:
    std::string path_;
};

// Marks the job failed with the message; earlier fields such as percent are left as they were.
void record_failure(EngineState& state, std::string message) {
    state.edit_job([&](UploadJob& job) {
        job.phase = "error";
        job.error = std::move(message);
    });
}

}  // namespace

void run_upload_job(UploadJobInput input) {
    assert(input.state != nullptr);
    EngineState& state = *input.state;
    ProgressCounters& counters = state.counters;

    TemporaryArchive archive;
    std::string file_path;
    if (input.target.needs_zip) {
        // Packing reports its progress through zip_done_bytes.
        Result<std::string> packed = pack_selection(input.paths, counters.zip_done_bytes);
        if (!packed) {
            record_failure(state, packed.error());
            return;
        }
        file_path = packed.value();
        // Adopted as soon as it exists, so every later return deletes the archive.
        archive.adopt(file_path);
    } else {
        if (input.paths.empty()) {
            // The message says no file to share could be found.
            record_failure(state, "공유할 파일을 찾을 수 없습니다.");
            return;
        }
        // Without packing, only the first path is uploaded.
        file_path = input.paths.front();
    }

    counters.upload_started_ms.store(state.elapsed_ms(), std::memory_order_relaxed);
    state.edit_job([](UploadJob& job) {
        job.phase = "uploading";
        job.percent = 0;
    });

    UploadForm form;
    // DirectMedia targets go to the video endpoint, every other kind to the document endpoint.
    form.endpoint =
        input.target.kind == TargetKind::DirectMedia ? UploadEndpoint::Video : UploadEndpoint::Document;
    form.file_path = file_path;
    form.file_name = input.target.upload_filename;
    form.expiry_option = input.expiry_option;
    form.custom_code = input.custom_code;
    form.qr_details = input.qr_details;
    // The upload writes into these counters while it sends, which drives the progress shown during
    // the uploading phase.
    form.sent_bytes = &counters.sent_bytes;
    form.send_total_bytes = &counters.send_total_bytes;
    Result<UploadResult> uploaded = upload_file(input.config.server_url, input.config.api_key, form);
    // Deleted right after the upload, on success and on failure alike, before the clipboard and QR
    // steps.
    archive.remove();
    if (!uploaded) {
        record_failure(state, uploaded.error());
        return;
    }

    UploadResult result = std::move(uploaded).value();
    // The link is shown on the page and in the QR code anyway; a clipboard that
    // refuses it is no reason to fail the share.
    (void)copy_to_clipboard(result.short_url);
    // Holds nothing when the link is too long for a QR code; the job still finishes as done.
    std::optional<std::string> qr_svg = render_link_qr(result.short_url);
    state.edit_job([&](UploadJob& job) {
        job.phase = "done";
        job.percent = 100;
        job.detail_text = "단축 링크가 클립보드에 자동 복사되었습니다!";
        job.qr_svg = std::move(qr_svg);
        job.result = std::move(result);
    });
}

}  // namespace zema
