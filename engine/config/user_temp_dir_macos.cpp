/*
 * Asks confstr for the per-user temporary directory, sizing the buffer first.
 */
#include <unistd.h>

#include <vector>

#include "config/user_temp_dir.h"

namespace zema {

std::optional<std::string> platform_user_temp_dir() {
    size_t needed = ::confstr(_CS_DARWIN_USER_TEMP_DIR, nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::vector<char> buffer(needed);
    size_t written = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer.data(), buffer.size());
    // Rejects a failed call, a truncated answer or an empty path.
    if (written == 0 || written > buffer.size() || buffer[0] == '\0') return std::nullopt;
    return std::string(buffer.data());
}

}  // namespace zema
