// A helper server started from a test: spawned directly, its first line of standard
// output read with a time limit, and stopped with SIGTERM when the test ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace zema::testing {

class HelperProcess {
public:
    static constexpr int kFirstLineTimeoutMs = 20000;

    explicit HelperProcess(std::vector<std::string> argv) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<char*> raw;
        for (auto& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        if (pid_ > 0) first_line_ = read_line(pipe_fds[0]);
        ::close(pipe_fds[0]);
    }

    ~HelperProcess() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Without its line feed; empty when the process printed none in time.
    const std::string& first_line() const { return first_line_; }

private:
    static std::string read_line(int fd) {
        std::string line;
        while (line.empty() || line.back() != '\n') {
            pollfd waiting{fd, POLLIN, 0};
            if (::poll(&waiting, 1, kFirstLineTimeoutMs) <= 0) return {};
            char c;
            if (::read(fd, &c, 1) != 1) return {};
            line.push_back(c);
        }
        line.pop_back();
        return line;
    }

    pid_t pid_ = -1;
    std::string first_line_;
};

}  // namespace zema::testing
