// The per-user temporary directory the operating system itself reports, where it
// has such a notion (macOS); internal to the configuration store.
#pragma once

#include <optional>
#include <string>

namespace zema {

std::optional<std::string> platform_user_temp_dir();

}  // namespace zema
