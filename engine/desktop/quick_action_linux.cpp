#include <cstdlib>
#include <optional>

#include "common/path_util.h"
#include "config/config.h"
#include "desktop/platform.h"
#include "desktop/process.h"
#include "desktop/quick_action.h"
#include "desktop/quick_action_install.h"

namespace zema {

namespace {

std::optional<DesktopEntryLocations> locations() {
    auto home = home_directory();
    if (!home) return std::nullopt;
    return desktop_entry_locations(*home, std::getenv("XDG_DATA_HOME"), data_dir());
}

// Rebuilds the MIME cache so the Open With menus list the entry at once; whether the
// tool exists or succeeds does not matter.
void refresh_desktop_database(const DesktopEntryLocations& where) {
    std::string tool =
        find_executable({"/usr/bin/update-desktop-database", "/usr/local/bin/update-desktop-database",
                         "/bin/update-desktop-database"});
    if (!tool.empty()) (void)run_and_capture(tool, {where.applications_dir});
}

}  // namespace

bool is_quick_action_installed() {
    auto where = locations();
    return where && path_exists(where->desktop_entry_path());
}

Result<std::string> install_quick_action() {
    auto where = locations();
    if (!where) return Error{"HOME 경로를 찾을 수 없습니다."};
    (void)ensure_data_dir();  // owner-only before the stable copy goes into it
    Status written = write_desktop_entry(*where, running_executable_path());
    if (!written) return Error{written.error()};
    refresh_desktop_database(*where);
    return std::string(
        "파일 관리자 우클릭 → [다음으로 열기] → 'ZEMA Pass Dock로 공유하기'가 등록되었습니다.");
}

Result<std::string> uninstall_quick_action() {
    auto where = locations();
    if (where) {
        Status removed = remove_desktop_entry(*where);
        if (!removed) return Error{removed.error()};
        refresh_desktop_database(*where);
    }
    return std::string("파일 관리자 우클릭 메뉴에서 제거되었습니다.");
}

}  // namespace zema
