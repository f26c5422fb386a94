// The engine's process entry: argument scan, run modes and their start-up orders.
#pragma once

#include <string>
#include <vector>

namespace zema {

enum class RunMode { Install, Uninstall, Hosted, StandAlone };

struct LaunchRequest {
    RunMode mode = RunMode::StandAlone;
    std::vector<std::string> paths;
};

LaunchRequest scan_arguments(const std::vector<std::string>& args);
std::string make_local_token();
int engine_main(int argc, char** argv);

}  // namespace zema
