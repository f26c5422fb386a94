// Analysis of a selection into one ShareTarget: how it will be shared, under
// which names, within which limits, and why not when it cannot be.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zema {

inline constexpr uint64_t kDocumentLimitBytes = 500ull * 1024 * 1024;
inline constexpr uint64_t kMediaLimitBytes = 1024ull * 1024 * 1024;

enum class TargetKind { DirectMedia = 0, DirectDocument = 1, AutoZip = 2, Empty = 3 };

const char* target_kind_text(TargetKind kind);

struct ShareTarget {
    TargetKind kind = TargetKind::Empty;
    std::string display_name;
    std::string upload_filename;
    std::string suggested_code;
    uint64_t item_count = 0;
    uint64_t file_count = 0;
    uint64_t raw_bytes = 0;
    uint64_t limit_bytes = kDocumentLimitBytes;
    uint64_t limit_mb = 500;
    bool needs_zip = false;
    bool force_3day_expiry = false;
    bool valid = false;
    std::optional<std::string> error_message;
    std::vector<std::string> paths;
};

ShareTarget analyze_selection(const std::vector<std::string>& paths);
std::string suggest_code(std::string_view text);

// The fourteen-key JSON form the state endpoint and pick answer carry.
nlohmann::ordered_json share_target_json(const ShareTarget& target);

}  // namespace zema
