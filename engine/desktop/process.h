// Starting external programs directly (posix_spawn), with pipes closed on every path.
// Programs are given by absolute path and never run through a shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zema {

struct ProcessOutput {
    int exit_status = -1;  // -1 when the child did not exit normally
    std::string standard_output;
    std::string standard_error;
};

// What the child's standard output and standard error are connected to. Tools that stay
// behind after we are done with them (a clipboard owner, a browser) get Discard, so they
// never hold or write into the engine's own streams.
enum class ChildOutput { Inherit, Discard };

// Runs program with argv (argv[0] is added), empty stdin, captures both outputs, waits.
// The error is the system's description when the program cannot be started or waited for.
Result<ProcessOutput> run_and_capture(const std::string& program, const std::vector<std::string>& args);

// Starts program and returns without waiting (the child is reaped in the background).
Status spawn_detached(const std::string& program, const std::vector<std::string>& args,
                      ChildOutput output = ChildOutput::Inherit);

// Starts program with stdin connected to a pipe, writes input, closes, waits; the exit
// status is ignored. When the write fails the child is not waited for (it is reaped in
// the background). Errors: start_prefix / write_prefix + system text.
// The process must ignore SIGPIPE (the engine does from its start), otherwise a child
// that stops reading early kills it.
Status run_with_input(const std::string& program, const std::vector<std::string>& args,
                      std::string_view input, std::string_view start_prefix, std::string_view write_prefix,
                      ChildOutput output = ChildOutput::Inherit);

// First candidate that is an executable regular file, or "" when none.
std::string find_executable(const std::vector<std::string>& candidates);

}  // namespace zema
