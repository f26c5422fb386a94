// The one record every thread of a serving engine shares: four separately
// locked members, atomic progress counters and flags, and the engine's clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/path_util.h"
#include "config/config.h"
#include "config/share_target.h"
#include "uploader/upload_job.h"

namespace zema {

struct ProgressCounters {
    std::atomic<uint64_t> zip_done_bytes{0};
    std::atomic<uint64_t> zip_total_bytes{0};
    std::atomic<uint64_t> sent_bytes{0};
    std::atomic<uint64_t> send_total_bytes{0};
    std::atomic<uint64_t> upload_started_ms{0};
};

enum class JobStart { Started, Busy };

class EngineState {
public:
    EngineState(std::string local_token, std::vector<std::string> paths);

    static std::shared_ptr<EngineState> create(std::string local_token, std::vector<std::string> paths) {
        return std::make_shared<EngineState>(std::move(local_token), std::move(paths));
    }

    const std::string& local_token() const { return local_token_; }
    uint64_t elapsed_ms() const;
    void mark_heartbeat();

    DesktopConfig config() const;
    ShareTarget target() const;
    std::vector<std::string> selected_paths() const;
    UploadJob job() const;

    void set_config(DesktopConfig config);
    void set_target(ShareTarget target);
    void set_selected_paths(std::vector<std::string> paths);
    void reset_job();

    void clear_api_key();
    void clear_account();  // api_key, username, org_name, admin_name

    // Busy when a job is zipping or uploading; otherwise sets the new phase.
    JobStart try_start_job(bool needs_zip);
    // Back to idle when done or error; a running job is left alone.
    void reset_finished_job();
    // Small edit of the job record under its lock.
    template <typename Edit>
    void edit_job(Edit&& edit) {
        std::lock_guard lock(job_mutex_);
        edit(job_);
    }
    // Merge (or replace) under the paths lock; returns the stored list.
    std::vector<std::string> merge_selected_paths(const std::vector<std::string>& incoming, bool replace);

    ProgressCounters counters;
    std::atomic<uint64_t> last_heartbeat_ms{0};
    std::atomic<bool> heartbeat_seen{false};
    std::atomic<bool> quit_requested{false};

private:
    const std::string local_token_;
    const std::chrono::steady_clock::time_point start_;

    mutable std::mutex paths_mutex_;
    std::vector<std::string> selected_paths_;
    mutable std::mutex target_mutex_;
    ShareTarget target_;
    mutable std::mutex config_mutex_;
    DesktopConfig config_;
    mutable std::mutex job_mutex_;
    UploadJob job_;
};

bool job_is_running(const std::string& phase);

}  // namespace zema
