// Keeps quick successive stand-alone starts from opening several servers: a
// short-lived claim file serialises starts, and the serving engine publishes
// where it can be reached so later starts hand their paths over instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zema {

inline constexpr uint64_t kFreshSessionMs = 3500;
inline constexpr int kContestedAttempts = 15;
inline constexpr int kContestedIntervalMs = 55;

struct ActiveSession {
    uint16_t port = 0;
    std::string token;
    uint64_t created_epoch_ms = 0;
};

std::optional<ActiveSession> read_active_session();
// Strict read form, exposed for tests.
std::optional<ActiveSession> parse_active_session(std::string_view text);
std::string serialize_active_session(const ActiveSession& session);

bool hand_off_paths(const ActiveSession& session, const std::vector<std::string>& paths);
bool claim_startup();
void release_claim();
void publish_session(uint16_t port, const std::string& token);
void retire_session(const std::string& token);

uint64_t epoch_ms_now();

}  // namespace zema
