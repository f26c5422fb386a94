// The few system calls of the desktop module that differ between macOS and Linux;
// each platform file supplies its own version.
#pragma once

#include <string>

#include "common/result.h"

namespace zema {

// A pipe whose two ends are closed on exec. 0, or -1 with errno set.
int open_cloexec_pipe(int fds[2]);

// The running executable's path as the system reports it, not resolved further.
// The error is the system's description.
Result<std::string> running_executable_path();

}  // namespace zema
