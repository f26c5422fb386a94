/*
 * Finder front end of the context-menu entry: it resolves HOME, hands the bundle work to
 * quick_action_install, and runs pbs to refresh Services after an install or a removal.
 */
#include "common/path_util.h"
#include "config/config.h"
#include "desktop/platform.h"
#include "desktop/process.h"
#include "desktop/quick_action.h"
#include "desktop/quick_action_install.h"

namespace zema {

namespace {

constexpr const char* kPbs = "/System/Library/CoreServices/pbs";

// Makes the Finder notice the change now; whether it ran does not matter.
void refresh_services() { (void)run_and_capture(kPbs, {"-update"}); }

}  // namespace

// Installed means document.wflow exists, so a bundle holding only Info.plist reads as not
// installed.
bool is_quick_action_installed() {
    auto home = home_directory();
    return home && path_exists(services_workflow_document_path(*home));
}

Result<std::string> install_quick_action() {
    auto home = home_directory();
    if (!home) return Error{"HOME 경로를 찾을 수 없습니다."};
    (void)ensure_data_dir();  // owner-only before the stable copy goes into it
    Status written = write_services_workflow(*home, data_dir(), running_executable_path());
    if (!written) return Error{written.error()};
    refresh_services();
    return std::string("macOS Finder 우클릭 → [빠른 동작] → 'ZEMA Pass Dock로 공유하기'가 등록되었습니다.");
}

// Without HOME there is nothing to remove, yet Services are still refreshed and success is
// reported.
Result<std::string> uninstall_quick_action() {
    if (auto home = home_directory()) {
        Status removed = remove_services_workflow(*home);
        if (!removed) return Error{removed.error()};
    }
    refresh_services();
    return std::string("macOS Finder 우클릭 '빠른 동작'에서 제거되었습니다.");
}

}  // namespace zema
