// The file-manager context-menu entry: the Finder Quick Action on macOS,
// a desktop entry plus a Nautilus script on Linux.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace zema {

bool is_quick_action_installed();
// Both return the success message, or the failure message as the error.
Result<std::string> install_quick_action();
Result<std::string> uninstall_quick_action();

// Text builders (platform-neutral, unit-tested on Linux).
std::string quick_action_info_plist();
std::string quick_action_launcher_script(const std::string& app_path, const std::string& engine_path);
std::string xml_escape_script(const std::string& script);
std::string quick_action_workflow_document(const std::string& escaped_script);

// The Linux stand-in's texts. The launcher prefers the window shell (the copy in the
// data directory, then an installed one) and otherwise starts the engine copy on its own.
std::string linux_launcher_script(const std::string& shell_copy_path, const std::string& engine_path);
std::string desktop_entry_text(const std::string& launcher_path);
std::string nautilus_script_text(const std::string& launcher_path);

// For a double-quoted place in a POSIX shell script: \ " $ ` get a backslash.
std::string shell_double_quoted_escape(std::string_view text);

}  // namespace zema
