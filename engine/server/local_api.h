// The local JSON API: the access rule, the routing table and every endpoint.
#pragma once

#include <memory>

#include "server/engine_state.h"
#include "server/local_http.h"

namespace zema {

LocalResponse dispatch_request(const LocalRequest& request, const std::shared_ptr<EngineState>& state);

// The embedded page with the token placeholder replaced.
std::string page_html(const std::string& local_token);

}  // namespace zema
