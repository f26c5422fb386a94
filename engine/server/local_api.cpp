/*
 * Turns each parsed local request into a response: dispatch_request checks the per-launch token,
 * refreshes the heartbeat, then routes by method and path to a handler. Handlers read and change
 * the shared EngineState through its locked getters and setters, call the account, picker,
 * clipboard and quick-action helpers, and answer in JSON. Starting an upload reserves the job with
 * try_start_job, resets the progress counters and hands a detached worker its own copies of
 * config, target and paths. Later state polls derive live percent and speed from those counters.
 */
#include "server/local_api.h"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "common/path_util.h"
#include "desktop/native_helpers.h"
#include "desktop/quick_action.h"

namespace zema {

extern const std::string_view kPageHtml;

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kHtmlType = "text/html; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

LocalResponse json_response(int status, const Json& value) {
    LocalResponse response{status, kJsonType, {}};
    try {
        // Paths may hold bytes that are not UTF-8; they are shown with U+FFFD like any lossy name.
        response.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        // Any failure other than invalid UTF-8 still yields a valid JSON body with the original
        // status.
        response.body = "{}";
    }
    return response;
}

LocalResponse detail(int status, const std::string& message) { return json_response(status, Json{{"detail", message}}); }

LocalResponse success() { return json_response(200, Json{{"success", true}}); }

// An empty or invalid body counts as {}.
Json body_object(const LocalRequest& request) {
    // With exceptions disabled, bad input gives a discarded value. Arrays and scalars are also
    // replaced by an empty object, so handlers can call find without checking the type.
    Json parsed = Json::parse(request.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
    return parsed;
}

std::optional<std::string> string_field(const Json& body, const char* key) {
    auto it = body.find(key);
    // A value that is present but not a string, such as a number, is treated as missing.
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool bool_field(const Json& body, const char* key) {
    auto it = body.find(key);
    // Only a JSON true counts; the string "true" or the number 1 gives false.
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

std::string query_value(const LocalRequest& request, const char* key) {
    auto it = request.query.find(key);
    // A missing key gives an empty string, which fails any token comparison or is passed on as an
    // empty code.
    return it == request.query.end() ? std::string() : it->second;
}

std::string header_value(const LocalRequest& request, const char* key) {
    auto it = request.headers.find(key);
    return it == request.headers.end() ? std::string() : it->second;
}

// Tokens are compared without an early exit so their content cannot be probed by timing.
bool tokens_equal(std::string_view given, std::string_view expected) {
    // A length mismatch sets the difference in advance, yet the loop still walks all of expected,
    // reading 0 where given is shorter. Example: given "ab" against "abc" ends non-zero both from
    // the start value and from the third byte.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(a ^ static_cast<unsigned char>(expected[i]));
    }
    return difference == 0;
}

std::string trim_ascii_space(std::string_view text) {
    const char* space = " \t\r\n\f\v";
    size_t start = text.find_first_not_of(space);
    if (start == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(space);
    // Only ASCII white space is stripped; an input that is all spaces gives an empty string.
    return std::string(text.substr(start, end - start + 1));
}

std::string one_decimal(double value) {
    char buffer[64];
    // Formats with one fractional digit, so 3.14159 becomes "3.1".
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

// Replaces the stored percent and text of a running job by values from the counters.
void live_progress(UploadJob& job, const EngineState& state) {
    const auto& counters = state.counters;
    bool zipping = job.phase == "zipping";
    // Idle, done and error jobs keep their stored values.
    if (!zipping && job.phase != "uploading") return;
    uint64_t done_bytes = zipping ? counters.zip_done_bytes.load(std::memory_order_relaxed)
                                  : counters.sent_bytes.load(std::memory_order_relaxed);
    uint64_t total_bytes = zipping ? counters.zip_total_bytes.load(std::memory_order_relaxed)
                                   : counters.send_total_bytes.load(std::memory_order_relaxed);
    double done = static_cast<double>(done_bytes);
    // A zero total is treated as 1 so the division stays finite.
    double total = total_bytes == 0 ? 1.0 : static_cast<double>(total_bytes);
    // The cap at 99.5 keeps a running job from showing 100 before the worker reports done.
    // Example: 5242880 of 10485760 bytes gives 50.0.
    double percent = std::clamp(done / total * 100.0, 0.0, 99.5);
    // Rounds to one decimal: 33.333 becomes 333.33, rounds to 333, then becomes 33.3.
    job.percent = std::round(percent * 10.0) / 10.0;
    double done_mb = done / 1048576.0;
    double total_mb = total / 1048576.0;
    // Only the caller's copy changes; handle_state passes its snapshot, so the stored job keeps
    // what the worker wrote.
    if (zipping) {
        job.detail_text = "자동 ZIP 압축 중... (" + one_decimal(done_mb) + "MB / " + one_decimal(total_mb) + "MB)";
        return;
    }
    uint64_t now = state.elapsed_ms();
    uint64_t started = counters.upload_started_ms.load(std::memory_order_relaxed);
    // Speed uses the time since upload_started_ms, with a floor of 0.1 seconds so the division is
    // safe just after the start. Example: 20 MB sent 4000 ms after the start gives 5.0 MB/s.
    double seconds = std::max(static_cast<double>(now > started ? now - started : 0) / 1000.0, 0.1);
    job.detail_text = "서버 전송 중... " + one_decimal(done_mb) + "MB / " + one_decimal(total_mb) + "MB (" +
                      one_decimal(done_mb / seconds) + " MB/s)";
}

Json job_json(const UploadJob& job) {
    Json out;
    out["phase"] = job.phase;
    // A non-finite percent is sent as null.
    out["percent"] = std::isfinite(job.percent) ? Json(job.percent) : Json(nullptr);
    out["detail_text"] = job.detail_text;
    out["error"] = job.error ? Json(*job.error) : Json(nullptr);
    out["result"] = job.result ? upload_result_json(*job.result) : Json(nullptr);
    out["qr_svg"] = job.qr_svg ? Json(*job.qr_svg) : Json(nullptr);
    return out;
}

LocalResponse handle_state(const EngineState& state) {
    // Each snapshot is taken under its own lock, so config, target and job may come from slightly
    // different moments.
    DesktopConfig config = state.config();
    ShareTarget target = state.target();
    UploadJob job = state.job();
    live_progress(job, state);
    Json answer;
    answer["success"] = true;
    answer["platform"] = platform_name();
    answer["context_menu_installed"] = is_quick_action_installed();
    // Authentication is reported from the presence of a stored key alone; an expired key shows up
    // only through the quota endpoint.
    answer["authenticated"] = !config.api_key.empty();
    answer["account"] = Json{{"username", config.username},
                             {"org_name", config.org_name},
                             {"admin_name", config.admin_name},
                             {"role", config.role},
                             {"server_url", config.server_url}};
    answer["target"] = share_target_json(target);
    answer["job"] = job_json(job);
    return json_response(200, answer);
}

LocalResponse handle_login(const LocalRequest& request, EngineState& state) {
    Json body = body_object(request);
    // Missing or non-string fields become empty strings and are still sent to desktop_auth, which
    // decides the failure.
    std::string username = string_field(body, "username").value_or("");
    std::string password = string_field(body, "password").value_or("");
    std::string server_url = state.config().server_url;
    auto auth = desktop_auth(server_url, username, password);
    if (!auth) return detail(401, auth.error());
    // The fresh config keeps only the current server_url, so any field not set here returns to its
    // default.
    DesktopConfig config;
    config.server_url = server_url;
    config.api_key = auth.value().api_key;
    config.username = auth.value().username;
    config.org_name = auth.value().org_name;
    config.admin_name = auth.value().admin_name;
    config.role = auth.value().role;
    // Saving comes before set_config, so a failed save leaves the in-memory account as it was.
    if (auto saved = save_config(config); !saved) return detail(500, saved.error());
    state.set_config(config);
    return json_response(200, Json{{"success", true},
                                   {"username", config.username},
                                   {"org_name", config.org_name},
                                   {"admin_name", config.admin_name}});
}

// The result of forgetting the stored account is ignored, and the in-memory account is cleared
// either way. Role and server_url remain.
LocalResponse handle_logout(EngineState& state) {
    (void)forget_account();
    state.clear_account();
    return success();
}

LocalResponse handle_quota(EngineState& state) {
    DesktopConfig config = state.config();
    // Without a key no network call is made.
    if (config.api_key.empty()) return json_response(401, Json{{"authenticated", false}});
    auto account = fetch_account(config.server_url, config.api_key);
    if (account) return json_response(200, Json(account.value()));
    // An expired key clears only the key, leaving the account names in place, unlike logout. Every
    // other failure is answered with 400.
    if (account.error() == kAuthExpired) {
        (void)forget_account();
        state.clear_api_key();
        return detail(401, "인증 키가 만료되었습니다. 다시 로그인해 주세요.");
    }
    return detail(400, account.error());
}

LocalResponse handle_check_code(const LocalRequest& request, EngineState& state) {
    // A missing code is sent as an empty string.
    std::string code = query_value(request, "code");
    auto answer = check_code(state.config().server_url, code);
    if (!answer) return detail(400, answer.error());
    return json_response(200, Json(answer.value()));
}

LocalResponse handle_pick(const LocalRequest& request, EngineState& state) {
    bool folder = bool_field(body_object(request), "folder");
    auto picked = pick_paths(folder ? PickKind::Folder : PickKind::Files);
    if (!picked) return detail(400, picked.error());
    // An empty pick is taken as a cancel and leaves the selection, target and job unchanged.
    if (picked.value().empty()) return json_response(200, Json{{"success", false}, {"cancelled", true}});
    ShareTarget target = analyze_selection(picked.value());
    // The JSON is built before target is moved into the state.
    Json target_json = share_target_json(target);
    state.set_selected_paths(picked.value());
    state.set_target(std::move(target));
    // Clears the job record whatever its phase.
    state.reset_job();
    return json_response(200, Json{{"success", true}, {"target", target_json}});
}

LocalResponse handle_add_paths(const LocalRequest& request, EngineState& state) {
    Json body = body_object(request);
    std::vector<std::string> incoming;
    if (auto it = body.find("paths"); it != body.end() && it->is_array()) {
        for (const auto& element : *it) {
            // Entries that are not strings, and paths that do not exist, are dropped silently.
            if (element.is_string() && path_exists(element.get<std::string>())) {
                incoming.push_back(element.get<std::string>());
            }
        }
    }
    // When nothing usable arrives, the call still succeeds and nothing changes.
    if (incoming.empty()) return success();
    // The target is analysed again from the whole merged list, not only from the new paths.
    auto merged = state.merge_selected_paths(incoming, bool_field(body, "replace"));
    state.set_target(analyze_selection(merged));
    state.reset_finished_job();
    return success();
}

void start_worker(UploadJobInput input) {
    // The shared pointer is copied first because input is moved into the thread below.
    auto state = input.state;
    try {
        // Detached: the worker owns its input and keeps the state alive through its own shared
        // pointer.
        std::thread(run_upload_job, std::move(input)).detach();
    } catch (const std::system_error& error) {
        // std::thread throws system_error when no thread can start. Marking the job as error keeps
        // it from staying in the running phase that try_start_job set.
        state->edit_job([&](UploadJob& job) {
            job.phase = "error";
            job.error = std::string("업로드 작업을 시작하지 못했습니다: ") + error.what();
        });
    }
}

LocalResponse handle_start_upload(const LocalRequest& request, const std::shared_ptr<EngineState>& state) {
    DesktopConfig config = state->config();
    // These checks run before the job is reserved, so a refused request leaves the job untouched.
    if (config.api_key.empty()) return detail(401, "먼저 계정으로 로그인해 주세요.");
    ShareTarget target = state->target();
    if (!target.valid || target.kind == TargetKind::Empty) {
        return detail(400, target.error_message.value_or("공유할 파일이나 폴더를 선택해 주세요."));
    }
    std::vector<std::string> paths = state->selected_paths();

    Json body = body_object(request);
    UploadJobInput input;
    if (auto code = string_field(body, "custom_code")) {
        std::string trimmed = trim_ascii_space(*code);
        // Example: "  my code " becomes "my_code". Only ASCII white space is trimmed, and only
        // plain spaces become underscores.
        std::replace(trimmed.begin(), trimmed.end(), ' ', '_');
        if (!trimmed.empty()) input.custom_code = trimmed;
    }
    // Defaults to "30" when the field is absent or not a string; a target flagged
    // force_3day_expiry overrides any choice with "3".
    input.expiry_option = trim_ascii_space(string_field(body, "expiry_option").value_or("30"));
    if (target.force_3day_expiry) input.expiry_option = "3";
    if (auto details = string_field(body, "qr_details")) {
        std::string trimmed = trim_ascii_space(*details);
        if (!trimmed.empty()) input.qr_details = trimmed;
    }

    // The busy check and the reservation happen together inside try_start_job, so a second
    // concurrent start gets this 400.
    if (state->try_start_job(target.needs_zip) == JobStart::Busy) {
        return detail(400, "이미 업로드가 진행 중입니다.");
    }
    // A zero-byte target uses 1 as its total so the progress math never divides by zero.
    uint64_t total = target.raw_bytes == 0 ? 1 : target.raw_bytes;
    // The counters are reset after the reservation and before the worker starts, so the worker
    // begins from zero.
    state->counters.zip_done_bytes.store(0, std::memory_order_relaxed);
    state->counters.sent_bytes.store(0, std::memory_order_relaxed);
    state->counters.zip_total_bytes.store(total, std::memory_order_relaxed);
    state->counters.send_total_bytes.store(total, std::memory_order_relaxed);

    // Config, target and paths were copied out of the state earlier, so later edits to the state
    // do not reach the running job.
    input.config = std::move(config);
    input.target = std::move(target);
    input.paths = std::move(paths);
    input.state = state;
    start_worker(std::move(input));
    return success();
}

LocalResponse handle_copy(const LocalRequest& request) {
    // A missing text copies an empty string.
    std::string text = string_field(body_object(request), "text").value_or("");
    if (auto copied = copy_to_clipboard(text); !copied) return detail(400, copied.error());
    return success();
}

LocalResponse menu_answer(const Result<std::string>& outcome) {
    if (!outcome) return detail(400, outcome.error());
    return json_response(200, Json{{"success", true}, {"message", outcome.value()}});
}

}  // namespace

std::string page_html(const std::string& local_token) {
    std::string page(kPageHtml);
    auto replace_all = [&page](std::string_view placeholder, std::string_view value) {
        // The search resumes after the inserted value, so a value that contains the placeholder
        // cannot cause an endless loop.
        for (size_t at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at + value.size())) {
            page.replace(at, placeholder.size(), value);
        }
    };
    replace_all("__ZEMA_LOCAL_TOKEN__", local_token);
    replace_all("__ZEMA_PUBLIC_BASE_URL__", kDefaultServerUrl);
    return page;
}

LocalResponse dispatch_request(const LocalRequest& request, const std::shared_ptr<EngineState>& state) {
    const std::string& method = request.method;
    const std::string& path = request.path;

    // The page is fetched by a plain browser navigation, so its token comes from the query string;
    // the API calls below use the header instead.
    if (method == "GET" && path == "/") {
        if (!tokens_equal(query_value(request, "token"), state->local_token())) {
            return LocalResponse{403, kTextType, "유효하지 않은 로컬 세션입니다."};
        }
        // Loading the page counts as a heartbeat, which switches idle exit to the shorter limit.
        state->mark_heartbeat();
        return LocalResponse{200, kHtmlType, page_html(state->local_token())};
    }

    // The page and a second launch are the only clients: every API call must carry the
    // token, so another local program or a web page in a browser cannot drive the engine.
    if (!tokens_equal(header_value(request, "x-local-token"), state->local_token())) {
        return json_response(403, Json{{"success", false}, {"detail", "권한이 없습니다."}});
    }
    // Every authorised call refreshes the heartbeat, not only the heartbeat endpoint.
    state->mark_heartbeat();

    if (method == "POST") {
        if (path == "/api/local/heartbeat") return json_response(200, Json{{"ok", true}});
        if (path == "/api/local/login") return handle_login(request, *state);
        if (path == "/api/local/logout") return handle_logout(*state);
        if (path == "/api/local/install-menu") return menu_answer(install_quick_action());
        if (path == "/api/local/uninstall-menu") return menu_answer(uninstall_quick_action());
        if (path == "/api/local/pick") return handle_pick(request, *state);
        if (path == "/api/local/add-paths") return handle_add_paths(request, *state);
        if (path == "/api/local/start-upload") return handle_start_upload(request, state);
        if (path == "/api/local/copy") return handle_copy(request);
        if (path == "/api/local/quit") {
            LocalResponse answer = success();
            // The flag is only carried back here; the connection handler sets quit_requested after
            // the response is sent, so the page still gets its answer.
            answer.quit_after_send = true;
            return answer;
        }
    } else if (method == "GET") {
        if (path == "/api/local/state") return handle_state(*state);
        if (path == "/api/local/quota") return handle_quota(*state);
        if (path == "/api/local/check-code") return handle_check_code(request, *state);
    }
    // Unknown paths and known paths called with the wrong method both end here.
    return detail(404, "Not found");
}

}  // namespace zema
