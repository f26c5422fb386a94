// Packs the selection into one temporary ZIP archive of at most 500 MB,
// streaming every file and counting the source bytes consumed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace zema {

inline constexpr uint64_t kArchiveLimitBytes = 500ull * 1024 * 1024;

// Path of the finished archive (the caller deletes it), or the message. On failure
// the temporary archive is already deleted.
Result<std::string> pack_selection(const std::vector<std::string>& paths,
                                   std::atomic<uint64_t>& zip_done_bytes,
                                   uint64_t limit_bytes = kArchiveLimitBytes);

}  // namespace zema
