/*
 * Starts the engine process: it scans the command line into a launch request, then either installs
 * or removes the quick action and exits, or opens a loopback listener guarded by a random per-run
 * token. Hosted mode prints the page address on standard output for its parent. Stand-alone mode
 * first tries to pass its paths to a running session; otherwise it claims start-up, publishes its
 * own session, opens a window and serves until idle. engine_main ends the process with _exit after
 * flushing stdio.
 */
#include "main/engine_main.h"

#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "common/path_util.h"
#include "desktop/native_helpers.h"
#include "desktop/quick_action.h"
#include "main/random_source.h"
#include "main/single_instance.h"
#include "server/engine_state.h"
#include "server/local_http.h"

namespace zema {

namespace {

void write_line(int fd, const std::string& text) {
    // One write for the whole line, so a reader never sees part of it.
    (void)write_all(fd, text + "\n");
}

std::string page_url(uint16_t port, const std::string& token) {
    return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
}

void install_quick_action_if_missing() {
    if (!is_quick_action_installed()) (void)install_quick_action();
}

int run_one_shot(RunMode mode) {
    // Success prints the returned message on stdout and yields status 0; failure prints the error
    // on stderr and yields 1.
    auto outcome = mode == RunMode::Install ? install_quick_action() : uninstall_quick_action();
    if (outcome) {
        write_line(STDOUT_FILENO, outcome.value());
        return 0;
    }
    write_line(STDERR_FILENO, outcome.error());
    return 1;
}

int run_hosted(const LaunchRequest& launch) {
    install_quick_action_if_missing();
    auto listener = bind_local_listener();
    if (!listener) {
        write_line(STDERR_FILENO, "ZEMA_ERROR " + listener.error());
        return 1;
    }
    std::string token = make_local_token();
    std::string url = page_url(listener.value().port, token);
    auto state = EngineState::create(token, launch.paths);
    // Written only after the listener is bound and the state exists, just before serving begins.
    write_line(STDOUT_FILENO, "ZEMA_READY " + url);
    serve_connections(listener.value(), std::move(state), /*idle_exit=*/false);
    return 0;
}

bool hand_off_to_fresh_session(const std::vector<std::string>& paths) {
    auto session = read_active_session();
    if (!session) return false;
    uint64_t now = epoch_ms_now();
    // A creation time in the future counts as age 0 rather than wrapping, so it stays fresh.
    uint64_t age = now > session->created_epoch_ms ? now - session->created_epoch_ms : 0;
    // A session older than kFreshSessionMs fails at once without sending any request.
    return age <= kFreshSessionMs && hand_off_paths(*session, paths);
}

bool hand_off_while_contested(const std::vector<std::string>& paths) {
    // Another process holds the claim; waiting before each read gives it time to publish its
    // session.
    for (int attempt = 0; attempt < kContestedAttempts; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kContestedIntervalMs));
        auto session = read_active_session();
        if (session && hand_off_paths(*session, paths)) return true;
    }
    return false;
}

int run_stand_alone(const LaunchRequest& launch) {
    const auto& paths = launch.paths;
    if (!paths.empty() && hand_off_to_fresh_session(paths)) return 0;
    // A failed claim does not stop start-up: with no paths, or when every retry fails, this
    // process starts its own engine.
    if (!claim_startup() && !paths.empty() && hand_off_while_contested(paths)) return 0;

    install_quick_action_if_missing();
    auto listener = bind_local_listener();
    if (!listener) {
        release_claim();
        return 1;
    }
    std::string token = make_local_token();
    publish_session(listener.value().port, token);
    // Publishing before releasing lets a contender that lost the claim find this session on its
    // next read.
    release_claim();

    auto state = EngineState::create(token, paths);
    std::string url = page_url(listener.value().port, token);
    bool has_paths = !paths.empty();
    try {
        // The window runs on a detached thread so this thread can serve the page it loads; url and
        // has_paths are captured by copy.
        std::thread([url, has_paths] { open_ui_window(url, has_paths); }).detach();
    } catch (const std::system_error&) {
        // Without a window the page never calls in and the engine idles out.
    }
    serve_connections(listener.value(), std::move(state), /*idle_exit=*/true);
    // Removes the session file only while it still holds this run's token, so a newer session's
    // file stays.
    retire_session(token);
    return 0;
}

bool path_already_kept(const std::vector<std::string>& kept, const std::string& candidate) {
    for (const auto& path : kept) {
        if (same_path(path, candidate)) return true;
    }
    return false;
}

}  // namespace

LaunchRequest scan_arguments(const std::vector<std::string>& args) {
    LaunchRequest request;
    bool hosted = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--install" || arg == "--uninstall") {
            // Install or uninstall anywhere wins at once and drops every path already collected.
            return LaunchRequest{arg == "--install" ? RunMode::Install : RunMode::Uninstall, {}};
        }
        if (arg == "--stdio-port") {
            hosted = true;
        } else if (arg == "-NSDocumentRevisionsDebugMode" || arg == "-ApplePersistenceIgnoreState") {
            // These flags carry a value, so the following argument is skipped too.
            ++i;
        } else if (arg.rfind("-psn_", 0) == 0) {
            continue;
        } else if (is_valid_utf8(arg) && path_exists(arg) && !path_already_kept(request.paths, arg)) {
            request.paths.push_back(arg);
        }
    }
    request.mode = hosted ? RunMode::Hosted : RunMode::StandAlone;
    return request;
}

std::string make_local_token() {
    unsigned char bytes[16];
    fill_random_bytes(bytes, sizeof bytes);
    static const char* digits = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        // High nibble first, so byte 0x3C gives "3c"; 16 bytes give 32 lowercase hex digits.
        token.push_back(digits[byte >> 4]);
        token.push_back(digits[byte & 0x0F]);
    }
    return token;
}

int engine_main(int argc, char** argv) {
    // A vanished reader of standard output must become a write error, not a kill.
    signal(SIGPIPE, SIG_IGN);
    // Skips argv[0], the program name.
    std::vector<std::string> args(argv + 1, argv + argc);
    LaunchRequest launch = scan_arguments(args);

    int status = 0;
    if (launch.mode == RunMode::Install || launch.mode == RunMode::Uninstall) {
        status = run_one_shot(launch.mode);
    } else {
        // Only the serving modes initialise curl.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        status = launch.mode == RunMode::Hosted ? run_hosted(launch) : run_stand_alone(launch);
    }
    // Connection threads and an upload worker may still run; they end with the process
    // rather than racing static destructors.
    std::fflush(nullptr);
    // _exit flushes no stdio buffers, hence the fflush just before.
    _exit(status);
}

}  // namespace zema
