/*
 * Reaches the Linux desktop through tools at fixed paths: wl-copy or xclip for the clipboard,
 * zenity or kdialog for the choosers, and a Chromium-family browser in app mode or xdg-open for
 * the window.
 */
#include <cstdlib>
#include <thread>

#include "desktop/native_helpers.h"
#include "desktop/process.h"

namespace zema {

namespace {

constexpr const char* kWindowSizeArgument = "--window-size=490,730";
constexpr const char* kFolderTitle = "공유할 폴더를 선택하세요";
constexpr const char* kFilesTitle = "공유할 파일을 선택하세요 (여러 개 선택 가능)";
constexpr const char* kChooserFailure = "파일 선택창 실행 실패: ";

// Only the system's own folders: a tool is never looked up through PATH.
std::string find_tool(const std::string& name) {
    return find_executable({"/usr/bin/" + name, "/usr/local/bin/" + name, "/bin/" + name});
}

std::string find_browser() {
    // The first installed name in this order wins; the snap location is tried last.
    for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
        std::string found = find_tool(name);
        if (!found.empty()) return found;
    }
    return find_executable({"/snap/bin/chromium"});
}

bool under_wayland() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return display != nullptr && *display != '\0';
}

std::vector<std::string> zenity_arguments(PickKind kind) {
    if (kind == PickKind::Folder) {
        return {"--file-selection", "--directory", std::string("--title=") + kFolderTitle};
    }
    // A line-feed separator lets parse_chooser_output split the answer the same way as kdialog's
    // --separate-output.
    return {"--file-selection", "--multiple", "--separator=\n", std::string("--title=") + kFilesTitle};
}

std::vector<std::string> kdialog_arguments(PickKind kind) {
    if (kind == PickKind::Folder) return {"--title", kFolderTitle, "--getexistingdirectory"};
    return {"--title", kFilesTitle, "--multiple", "--separate-output", "--getopenfilename"};
}

}  // namespace

Status copy_to_clipboard(std::string_view text) {
    // Both tools stay behind as the owner of the clipboard, so they must not keep the
    // engine's standard streams open.
    if (under_wayland()) {
        // wl-copy is tried only under Wayland; when it is missing, or outside Wayland, xclip is
        // tried. A failing wl-copy returns its own error without falling back to xclip.
        std::string wl_copy = find_tool("wl-copy");
        if (!wl_copy.empty()) {
            return run_with_input(wl_copy, {}, text,
                                  "wl-copy 실행 실패: ", "클립보드 복사 실패: ", ChildOutput::Discard);
        }
    }
    std::string xclip = find_tool("xclip");
    if (!xclip.empty()) {
        return run_with_input(xclip, {"-selection", "clipboard"}, text,
                              "xclip 실행 실패: ", "클립보드 복사 실패: ", ChildOutput::Discard);
    }
    return Error{"클립보드 복사 실패: 클립보드 도구(wl-copy 또는 xclip)가 설치되어 있지 않습니다."};
}

Result<std::vector<std::string>> pick_paths(PickKind kind) {
    // zenity is preferred; kdialog is looked up only when zenity is missing, and each gets
    // arguments in its own form.
    std::string program = find_tool("zenity");
    std::vector<std::string> args;
    if (!program.empty()) {
        args = zenity_arguments(kind);
    } else {
        program = find_tool("kdialog");
        if (program.empty()) {
            return prefixed(kChooserFailure, "파일 선택 도구(zenity 또는 kdialog)가 설치되어 있지 않습니다.");
        }
        args = kdialog_arguments(kind);
    }
    auto run = run_and_capture(program, args);
    if (!run) return prefixed(kChooserFailure, run.error());
    // Cancel also ends with a non-zero status; it is not a failure.
    if (run.value().exit_status != 0) return std::vector<std::string>{};
    return parse_chooser_output(run.value().standard_output);
}

void open_ui_window(const std::string& url, bool has_paths) {
    // Sleeps on the caller's thread, so the caller is held for the whole delay.
    std::this_thread::sleep_for(ui_window_delay(has_paths));
    // The browser opens the page as an app window of fixed size; when no browser is found or it
    // cannot be started, xdg-open gets the URL, and its failure is ignored.
    std::string browser = find_browser();
    if (!browser.empty() &&
        spawn_detached(browser, {"--app=" + url, kWindowSizeArgument}, ChildOutput::Discard)) {
        return;
    }
    std::string xdg_open = find_tool("xdg-open");
    if (!xdg_open.empty()) (void)spawn_detached(xdg_open, {url}, ChildOutput::Discard);
}

}  // namespace zema
