// Starting external programs directly (posix_spawn), with pipes closed on every path.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace zema {

struct ProcessOutput {
    int exit_status = -1;  // -1 when the child did not exit normally
    std::string standard_output;
    std::string standard_error;
};

// Runs program with argv (argv[0] is added), empty stdin, captures both outputs, waits.
// The error is the system's description when the program cannot be started or waited for.
Result<ProcessOutput> run_and_capture(const std::string& program, const std::vector<std::string>& args);

// Starts program and returns without waiting (the child is reaped in the background).
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Starts program with stdin connected to a pipe, writes input, closes, waits.
// Errors: start_prefix / write_prefix + system text.
Status run_with_input(const std::string& program, const std::vector<std::string>& args,
                      std::string_view input, std::string_view start_prefix,
                      std::string_view write_prefix);

// First existing executable in the list, or "" when none.
std::string find_executable(const std::vector<std::string>& candidates);

}  // namespace zema
