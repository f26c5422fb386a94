// The per-user data directory and the persisted configuration (desktop_config.json):
// which link service to talk to and the account that last logged in.
#pragma once

#include <string>

#include "common/result.h"

namespace zema {

// Set at configure time (CMake cache variable ZEMA_DEFAULT_SERVER_URL); the page shows the same value.
extern const char* const kDefaultServerUrl;

struct DesktopConfig {
    std::string server_url = kDefaultServerUrl;
    std::string api_key;
    std::string username;
    std::string org_name;
    std::string admin_name;
    std::string role;

    bool operator==(const DesktopConfig&) const = default;
};

// The system temporary directory: TMPDIR, else the per-user temp dir (macOS), else "/tmp".
std::string system_temp_dir();

// HOME/.zema-pass-dock, USERPROFILE/.zema-pass-dock, or <temp>/zema-pass-dock. Never creates it.
std::string data_dir();
std::string config_path();

// Creates the data directory (and parents) owner-only, since it also holds the session token.
Status ensure_data_dir();

DesktopConfig load_config();
Status save_config(const DesktopConfig& config);
Status forget_account();

// The exact indented file text.
std::string serialize_config(const DesktopConfig& config);
// Strict parse: all six keys once each, all strings; anything else is no config.
// A blank server_url becomes kDefaultServerUrl.
bool parse_config(std::string_view text, DesktopConfig& out);

}  // namespace zema
