#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/path_util.h"
#include "desktop/native_helpers.h"
#include "desktop/platform.h"

namespace zema {

const char* platform_name() { return "Linux"; }

int open_cloexec_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

Result<std::string> running_executable_path() {
    // readlink does not say whether it truncated, so grow until the answer fits.
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return Error{system_error_text(errno)};
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace zema
