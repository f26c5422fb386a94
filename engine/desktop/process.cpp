#include "desktop/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "common/path_util.h"
#include "desktop/platform.h"

extern char** environ;

namespace zema {

namespace {

constexpr const char* kNullDevice = "/dev/null";
constexpr size_t kReadChunkBytes = 64 * 1024;

// Owns one descriptor so that every early return closes it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

// 0 or an errno value.
int open_pipe(Pipe& pipe) {
    int fds[2];
    if (open_cloexec_pipe(fds) != 0) return errno;
    pipe.read_end = UniqueFd(fds[0]);
    pipe.write_end = UniqueFd(fds[1]);
    return 0;
}

class FileActions {
public:
    FileActions() { init_error_ = ::posix_spawn_file_actions_init(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() {
        if (init_error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
    }

    // The first error of init or of any added action; 0 when all went well.
    int error() const { return init_error_ != 0 ? init_error_ : add_error_; }
    void open_null(int fd, int flags) {
        record(::posix_spawn_file_actions_addopen(&actions_, fd, kNullDevice, flags, 0));
    }
    void dup_to(int from, int to) { record(::posix_spawn_file_actions_adddup2(&actions_, from, to)); }
    void discard_output(ChildOutput output) {
        if (output == ChildOutput::Inherit) return;
        open_null(STDOUT_FILENO, O_WRONLY);
        open_null(STDERR_FILENO, O_WRONLY);
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    void record(int error) {
        if (init_error_ == 0 && add_error_ == 0) add_error_ = error;
    }

    posix_spawn_file_actions_t actions_{};
    int init_error_ = 0;
    int add_error_ = 0;
};

// 0 or an errno value. Pipe ends not mentioned in the actions are close-on-exec, so the
// child keeps only what the actions give it.
int spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& args,
          const FileActions& actions) {
    if (actions.error() != 0) return actions.error();
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
}

// 0 with the raw status, or an errno value.
int wait_for(pid_t pid, int& status) {
    for (;;) {
        if (::waitpid(pid, &status, 0) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// Collects the child's exit so it does not linger as a zombie, without making the caller wait.
void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            (void)wait_for(pid, status);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: collect it now if it is already done; otherwise it stays
        // a zombie until the engine exits, which is still better than blocking here.
        int status = 0;
        ::waitpid(pid, &status, WNOHANG);
    }
}

// Reads both pipes until each reports end of file, whichever fills first, so a child
// that writes a lot to one stream never blocks on the other. 0 or an errno value.
int drain(Pipe& out, Pipe& err, std::string& out_text, std::string& err_text) {
    pollfd fds[2] = {{out.read_end.get(), POLLIN, 0}, {err.read_end.get(), POLLIN, 0}};
    std::string* sinks[2] = {&out_text, &err_text};
    int open_count = 2;
    char buffer[kReadChunkBytes];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;  // poll skips negative descriptors
                --open_count;
            }
        }
    }
    return 0;
}

}  // namespace

Result<ProcessOutput> run_and_capture(const std::string& program, const std::vector<std::string>& args) {
    Pipe out, err;
    if (int error = open_pipe(out); error != 0) return Error{system_error_text(error)};
    if (int error = open_pipe(err); error != 0) return Error{system_error_text(error)};

    FileActions actions;
    actions.open_null(STDIN_FILENO, O_RDONLY);
    actions.dup_to(out.write_end.get(), STDOUT_FILENO);
    actions.dup_to(err.write_end.get(), STDERR_FILENO);
    pid_t pid = -1;
    if (int error = spawn(pid, program, args, actions); error != 0) return Error{system_error_text(error)};
    // Only the child may hold the write ends now, or the reads below never see end of file.
    out.write_end.reset();
    err.write_end.reset();

    ProcessOutput result;
    int drain_error = drain(out, err, result.standard_output, result.standard_error);
    out.read_end.reset();
    err.read_end.reset();
    int status = 0;
    int wait_error = wait_for(pid, status);
    if (drain_error != 0) return Error{system_error_text(drain_error)};
    if (wait_error != 0) return Error{system_error_text(wait_error)};
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args, ChildOutput output) {
    FileActions actions;
    actions.discard_output(output);
    pid_t pid = -1;
    if (int error = spawn(pid, program, args, actions); error != 0) return Error{system_error_text(error)};
    reap_in_background(pid);
    return ok_status();
}

Status run_with_input(const std::string& program, const std::vector<std::string>& args,
                      std::string_view input, std::string_view start_prefix, std::string_view write_prefix,
                      ChildOutput output) {
    Pipe in;
    if (int error = open_pipe(in); error != 0) return prefixed(start_prefix, system_error_text(error));

    FileActions actions;
    actions.dup_to(in.read_end.get(), STDIN_FILENO);
    actions.discard_output(output);
    pid_t pid = -1;
    if (int error = spawn(pid, program, args, actions); error != 0) {
        return prefixed(start_prefix, system_error_text(error));
    }
    in.read_end.reset();

    if (!write_all(in.write_end.get(), input)) {
        int error = errno;
        in.write_end.reset();
        reap_in_background(pid);
        return prefixed(write_prefix, system_error_text(error));
    }
    // Closing is the child's end of input; its exit status and a failed wait do not matter.
    in.write_end.reset();
    int status = 0;
    (void)wait_for(pid, status);
    return ok_status();
}

std::string find_executable(const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates) {
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

}  // namespace zema
