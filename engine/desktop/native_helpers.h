// Clipboard, file choosers and the UI window through the platform's own tools,
// each started directly (never through a shell).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zema {

enum class PickKind { Files, Folder };

Status copy_to_clipboard(std::string_view text);
// Empty list: the user cancelled or chose nothing.
Result<std::vector<std::string>> pick_paths(PickKind kind);
void open_ui_window(const std::string& url, bool has_paths);

// Platform-neutral pieces, unit-tested everywhere.
std::vector<std::string> parse_chooser_output(std::string_view output);
std::string chooser_script(PickKind kind);  // the AppleScript text
// How long open_ui_window waits before opening: longer when paths came with the start,
// so the page finds the analysed selection in place.
std::chrono::milliseconds ui_window_delay(bool has_paths);

// The platform name shown to the page and sent at login ("macOS" / "Linux").
const char* platform_name();

}  // namespace zema
