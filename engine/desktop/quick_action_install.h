// The file work of installing and removing the context-menu entry, for both the Finder
// workflow and the Linux desktop entry. The platform front ends supply the locations and
// the running executable, so these steps run (and are tested) against any folder.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace zema {

// HOME when it is set, non-empty and valid UTF-8 text.
std::optional<std::string> home_directory();

std::string stable_engine_path(const std::string& data_dir);  // data_dir/bin/zema-share

// The engine's stable copy: data_dir/bin is created, and the executable copied over the
// copy unless it already runs from there. Best effort; failures are ignored.
void refresh_stable_engine_copy(const std::string& executable_path, const std::string& data_dir);

// The bundle three levels above an executable in "X.app/Contents/MacOS", else the
// default "/Applications/ZEMA 공유하기.app".
std::string workflow_app_path(const std::string& executable_path);

// --- Finder workflow (HOME/Library/Services/ZEMA Pass Dock로 공유하기.workflow).

std::string services_workflow_path(const std::string& home);
std::string services_workflow_document_path(const std::string& home);

// Writes Info.plist and document.wflow; the Services refresh and the success text are
// the caller's. The executable is looked up only after the folders exist.
Status write_services_workflow(const std::string& home, const std::string& data_dir,
                               const Result<std::string>& executable_path);
Status remove_services_workflow(const std::string& home);

// --- Linux desktop entry and Nautilus script.

struct DesktopEntryLocations {
    std::string applications_dir;      // DATA_HOME/applications
    std::string nautilus_scripts_dir;  // DATA_HOME/nautilus/scripts
    std::string data_dir;

    std::string desktop_entry_path() const;    // applications_dir/zema-share.desktop
    std::string nautilus_script_path() const;  // nautilus_scripts_dir/ZEMA Pass Dock로 공유하기
    std::string launcher_path() const;         // data_dir/bin/zema-share-launcher
    std::string shell_copy_path() const;       // data_dir/bin/zema-share-app
};

// DATA_HOME is XDG_DATA_HOME when it is an absolute path, else home/.local/share.
DesktopEntryLocations desktop_entry_locations(const std::string& home, const char* xdg_data_home,
                                              const std::string& data_dir);

// Writes the launcher, the desktop entry and the Nautilus script, after the stable
// engine copy and the copy of a window shell found beside the executable.
Status write_desktop_entry(const DesktopEntryLocations& locations,
                           const Result<std::string>& executable_path);
Status remove_desktop_entry(const DesktopEntryLocations& locations);

}  // namespace zema
