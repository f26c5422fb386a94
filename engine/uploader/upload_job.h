// The one long-running piece of work: pack if needed, upload, copy the link,
// render its QR code, and leave the outcome in the job record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/share_target.h"
#include "uploader/link_client.h"

namespace zema {

class EngineState;

struct UploadJob {
    std::string phase = "idle";
    double percent = 0;
    std::string detail_text;
    std::optional<std::string> error;
    std::optional<UploadResult> result;
    std::optional<std::string> qr_svg;
};

struct UploadJobInput {
    DesktopConfig config;
    ShareTarget target;
    std::vector<std::string> paths;
    std::string expiry_option = "30";
    std::optional<std::string> custom_code;
    std::optional<std::string> qr_details;
    std::shared_ptr<EngineState> state;
};

void run_upload_job(UploadJobInput input);

// SVG of the link as a level-M QR code, or nothing when it does not fit.
std::optional<std::string> render_link_qr(std::string_view text);

}  // namespace zema
