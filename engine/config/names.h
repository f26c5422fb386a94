// Name rules shared by the selection scan and the ZIP packer: one Unicode form
// for every name, one skip rule for operating-system clutter, and the counting walk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zema {

inline constexpr uint64_t kMaxScanFiles = 5000;
inline constexpr uint64_t kMaxScanRawBytes = 1536ull * 1024 * 1024;

// NFC; invalid UTF-8 is replaced by U+FFFD first.
std::string normalize_name(std::string_view name);

// Unicode lower-case mapping, one code point at a time (simple case mapping).
std::string lower_case(std::string_view text);

bool is_skipped_name(std::string_view name);

struct ScanCounters {
    uint64_t total_bytes = 0;
    uint64_t file_count = 0;
};

// Counts regular files under path; the message on failure. Never follows links.
std::optional<std::string> scan_tree(const std::string& path, ScanCounters& counters);

}  // namespace zema
