#include <fcntl.h>
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/path_util.h"
#include "desktop/native_helpers.h"
#include "desktop/platform.h"

namespace zema {

const char* platform_name() { return "macOS"; }

// macOS has no pipe2; the short window before FD_CLOEXEC is set is unavoidable here.
int open_cloexec_pipe(int fds[2]) {
    if (::pipe(fds) != 0) return -1;
    for (int i = 0; i < 2; ++i) {
        if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
            int saved = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            errno = saved;
            return -1;
        }
    }
    return 0;
}

Result<std::string> running_executable_path() {
    uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);  // reports the size it needs
    std::string buffer(size, '\0');
    if (size == 0 || ::_NSGetExecutablePath(buffer.data(), &size) != 0) {
        return Error{system_error_text(ENAMETOOLONG)};
    }
    buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
    return buffer;
}

}  // namespace zema
