#include "config/user_temp_dir.h"

namespace zema {

// Linux has no per-user temporary directory beyond TMPDIR; the caller falls back to "/tmp".
std::optional<std::string> platform_user_temp_dir() { return std::nullopt; }

}  // namespace zema
