/*
 * Shared helpers for the benchmark programs: a fatal exit that prefixes the program name, a
 * fork/exec runner that times a child and collects its rusage, readers of this process's /proc
 * status, random fill, whole-file writing, page-cache warming, a scratch folder under the system
 * temporary folder, and option parsing. A benchmark sets its name with set_program_name before
 * anything can call die. It then creates the work folder and runs its children. Last, it passes
 * the folder to finish_work_dir.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/path_util.h"
#include "config/config.h"

namespace zema::bench {

namespace {

// die uses this until set_program_name replaces it; only the pointer is stored, so the caller's
// string must outlive every die call.
const char* program_name = "bench";

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

}  // namespace

void set_program_name(const char* name) { program_name = name; }

void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_name, what.c_str());
    std::exit(1);
}

// The argv entries point into args, which stays alive through execv. The clock starts before fork,
// so wall time includes fork, exec and the child's start-up. A failed chdir or /dev/null setup
// exits 126 and a failed execv exits 127. Either nonzero status makes the parent die naming
// args[0].
ChildRun run_child(const std::vector<std::string>& args, const std::string& cwd, ChildOutput output) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
        if (output == ChildOutput::Discard) {
            // O_CLOEXEC closes this descriptor at exec, while the dup2 copy on stdout carries no
            // such flag and survives into the program.
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) _exit(126);
        }
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the rusage of this one child only, not of earlier children.
    if (::wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
    const auto ended = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("failed: " + args[0]);
    ChildRun run;
    run.wall_seconds = std::chrono::duration<double>(ended - started).count();
    run.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    // Linux reports ru_maxrss in kilobytes, so 2048 becomes 2097152 bytes.
    run.peak_rss_bytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    return run;
}

uint64_t own_status_bytes(const char* field) {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    // For "VmHWM" the pattern is "VmHWM: %llu kB". The space in it matches the tab that follows
    // the colon, and lines of other fields fail at their first differing letter. A missing field
    // leaves kib at 0, so the result is 0.
    const std::string pattern = std::string(field) + ": %llu kB";
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, pattern.c_str(), &kib) == 1) break;
    }
    std::fclose(status);
    return kib * 1024;
}

std::string self_path() { return std::filesystem::canonical("/proc/self/exe").string(); }

void fill_random(std::string& data, std::mt19937_64& random) {
    // A tail shorter than eight bytes keeps its old content; a 1 MiB buffer, a multiple of eight,
    // is filled whole.
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        const uint64_t value = random();
        std::memcpy(&data[i], &value, 8);
    }
}

void write_whole_file(const std::string& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !write_all(fd, data)) die("cannot write " + path);
    ::close(fd);
}

bool read_through(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buffer(1 << 20);
    // A read error ends the loop just like end of file, so true only says the file could be
    // opened.
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
    return true;
}

std::string make_work_dir(const std::string& prefix) {
    std::string dir = join_path(system_temp_dir(), prefix + "-XXXXXX");
    // mkdtemp rewrites the six X characters in place, which is why the string's own buffer is
    // passed.
    if (::mkdtemp(dir.data()) == nullptr) die("mkdtemp failed");
    return dir;
}

void finish_work_dir(const std::string& dir, KeepWorkDir keep) {
    if (keep == KeepWorkDir::Yes) {
        std::printf("kept: %s\n", dir.c_str());
    } else {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing; the failure is then
        // ignored.
        std::filesystem::remove_all(dir, ec);
    }
}

bool parse_options(int argc, char** argv, const std::vector<Option>& own, CommonOptions& common,
                   const char* usage) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last finds no match below and so prints the usage
        // line.
        const bool has_value = i + 1 < argc;
        if (arg == "--rounds" && has_value) {
            // atoi gives 0 for text or "0", and negatives are also below 1, so "--rounds 0" means
            // one round.
            common.rounds = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        if (arg == "--keep") {
            common.keep = KeepWorkDir::Yes;
            continue;
        }
        // A name matches a flag option at any position, but a counted option only when a value
        // follows it.
        const auto option = std::find_if(own.begin(), own.end(), [&](const Option& o) {
            return arg == o.name && (o.flag != nullptr || has_value);
        });
        if (option == own.end()) {
            std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
            return false;
        }
        // strtoull gives 0 for non-numeric text, which the minimum then raises; with minimum 1,
        // "--files abc" stores 1.
        if (option->flag != nullptr) {
            *option->flag = true;
        } else {
            *option->count = std::max<uint64_t>(option->minimum, std::strtoull(argv[++i], nullptr, 10));
        }
    }
    return true;
}

}  // namespace zema::bench
