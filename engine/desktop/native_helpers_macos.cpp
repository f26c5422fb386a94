/*
 * Supplies the macOS versions through system tools at fixed paths: pbcopy, osascript with the
 * shared chooser scripts, and Chrome or open for the window.
 */
#include <thread>

#include "common/path_util.h"
#include "desktop/native_helpers.h"
#include "desktop/process.h"

namespace zema {

namespace {

constexpr const char* kPbcopy = "/usr/bin/pbcopy";
constexpr const char* kOsascript = "/usr/bin/osascript";
constexpr const char* kOpen = "/usr/bin/open";
constexpr const char* kChrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
constexpr const char* kWindowSizeArgument = "--window-size=490,730";

}  // namespace

Status copy_to_clipboard(std::string_view text) {
    return run_with_input(kPbcopy, {}, text, "pbcopy 실행 실패: ", "클립보드 복사 실패: ");
}

Result<std::vector<std::string>> pick_paths(PickKind kind) {
    // The whole script goes as one -e argument, so its line breaks reach osascript intact.
    auto run = run_and_capture(kOsascript, {"-e", chooser_script(kind)});
    if (!run) return prefixed("파일 선택창 실행 실패: ", run.error());
    // Cancel also ends with a non-zero status; it is not a failure.
    if (run.value().exit_status != 0) return std::vector<std::string>{};
    return parse_chooser_output(run.value().standard_output);
}

void open_ui_window(const std::string& url, bool has_paths) {
    std::this_thread::sleep_for(ui_window_delay(has_paths));
    // Chrome is used only if its bundle exists and starts; otherwise open hands the URL to the
    // default handler, and that failure is ignored.
    if (path_exists(kChrome) && spawn_detached(kChrome, {"--app=" + url, kWindowSizeArgument})) return;
    (void)spawn_detached(kOpen, {url});
}

}  // namespace zema
