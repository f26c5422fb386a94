/*
 * Implements the shared engine record: each getter returns a copy taken under that member's own
 * mutex, and each setter replaces it under the same mutex. The job operations do their check and
 * their update inside one lock hold, so two threads cannot both start a job.
 */
#include "server/engine_state.h"

namespace zema {

// Only these two phases count as running; done, error and any other phase let a new job start and
// do not block idle exit.
bool job_is_running(const std::string& phase) { return phase == "zipping" || phase == "uploading"; }

// Members initialise in declaration order, so selected_paths_ already holds the moved-in paths
// when target_ is analysed from it.
EngineState::EngineState(std::string local_token, std::vector<std::string> paths)
    : local_token_(std::move(local_token)),
      start_(std::chrono::steady_clock::now()),
      selected_paths_(std::move(paths)),
      target_(analyze_selection(selected_paths_)),
      config_(load_config()) {}

uint64_t EngineState::elapsed_ms() const {
    auto elapsed = std::chrono::steady_clock::now() - start_;
    // Returns 0 instead of converting a negative difference to a huge unsigned value.
    if (elapsed.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void EngineState::mark_heartbeat() {
    // Both values are independent atomics that the idle check reads without any lock.
    last_heartbeat_ms.store(elapsed_ms(), std::memory_order_relaxed);
    heartbeat_seen.store(true, std::memory_order_relaxed);
}

DesktopConfig EngineState::config() const {
    std::lock_guard lock(config_mutex_);
    return config_;
}

ShareTarget EngineState::target() const {
    std::lock_guard lock(target_mutex_);
    return target_;
}

std::vector<std::string> EngineState::selected_paths() const {
    std::lock_guard lock(paths_mutex_);
    return selected_paths_;
}

UploadJob EngineState::job() const {
    std::lock_guard lock(job_mutex_);
    return job_;
}

void EngineState::set_config(DesktopConfig config) {
    std::lock_guard lock(config_mutex_);
    config_ = std::move(config);
}

void EngineState::set_target(ShareTarget target) {
    std::lock_guard lock(target_mutex_);
    target_ = std::move(target);
}

void EngineState::set_selected_paths(std::vector<std::string> paths) {
    std::lock_guard lock(paths_mutex_);
    selected_paths_ = std::move(paths);
}

void EngineState::reset_job() {
    std::lock_guard lock(job_mutex_);
    job_ = UploadJob{};
}

void EngineState::clear_api_key() {
    std::lock_guard lock(config_mutex_);
    config_.api_key.clear();
}

void EngineState::clear_account() {
    std::lock_guard lock(config_mutex_);
    config_.api_key.clear();
    config_.username.clear();
    config_.org_name.clear();
    config_.admin_name.clear();
}

// The phase test and the write share one lock hold, so of two concurrent calls only one gets
// Started. The old error, result and QR are cleared and percent restarts at 0.
JobStart EngineState::try_start_job(bool needs_zip) {
    std::lock_guard lock(job_mutex_);
    if (job_is_running(job_.phase)) return JobStart::Busy;
    job_.phase = needs_zip ? "zipping" : "uploading";
    job_.percent = 0;
    job_.error.reset();
    job_.result.reset();
    job_.qr_svg.reset();
    return JobStart::Started;
}

void EngineState::reset_finished_job() {
    std::lock_guard lock(job_mutex_);
    // A zipping or uploading job is kept, so adding paths during an upload does not wipe its
    // progress.
    if (job_.phase == "done" || job_.phase == "error") job_ = UploadJob{};
}

// Example: stored [a, b] with incoming [b, c] gives [a, b, c], and with replace it gives [b, c].
// Duplicates are judged by same_path, and the first occurrence keeps its place.
std::vector<std::string> EngineState::merge_selected_paths(const std::vector<std::string>& incoming,
                                                           bool replace) {
    std::lock_guard lock(paths_mutex_);
    std::vector<std::string> merged;
    auto append_new = [&merged](const std::string& path) {
        for (const auto& existing : merged) {
            if (same_path(existing, path)) return;
        }
        merged.push_back(path);
    };
    if (!replace) {
        for (const auto& path : selected_paths_) append_new(path);
    }
    for (const auto& path : incoming) append_new(path);
    selected_paths_ = merged;
    return merged;
}

}  // namespace zema
