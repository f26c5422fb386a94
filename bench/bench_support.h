// What the benchmarks share: failing loudly, timing a child program, reading this
// process's own memory figures, the scratch folder and the common command-line options.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zema::bench {

constexpr double kMiB = 1024.0 * 1024.0;

// The name die() puts before its message; set once at the top of main.
void set_program_name(const char* name);

[[noreturn]] void die(const std::string& what);

struct Timing {
    double wall_seconds = 0;
    double cpu_seconds = 0;
};

// A child's ru_maxrss also counts the parent's pages it shared until exec.
struct ChildRun : Timing {
    uint64_t peak_rss_bytes = 0;
};

enum class ChildOutput { Inherit, Discard };

// Starts args[0] (an absolute path) with args, in cwd unless it is empty, waits and
// measures it; dies unless it exits with 0.
ChildRun run_child(const std::vector<std::string>& args, const std::string& cwd = {},
                   ChildOutput output = ChildOutput::Inherit);

// The run with the least wall time.
template <typename Run>
Run best_of(const std::vector<Run>& runs) {
    return *std::min_element(runs.begin(), runs.end(),
                             [](const Run& a, const Run& b) { return a.wall_seconds < b.wall_seconds; });
}

// A "<field>: N kB" line of /proc/self/status in bytes, 0 where it is missing.
uint64_t own_status_bytes(const char* field);

// This program's own executable, for re-running it in a measuring mode.
std::string self_path();

// Overwrites data with the generator's output, eight bytes at a time.
void fill_random(std::string& data, std::mt19937_64& random);

// Creates path with data or dies.
void write_whole_file(const std::string& path, std::string_view data);

// Reads path to its end, so that the timed runs find it in the page cache.
bool read_through(const std::string& path);

enum class KeepWorkDir { No, Yes };

// A fresh folder "<prefix>-XXXXXX" in the system's temporary folder, or dies.
std::string make_work_dir(const std::string& prefix);

// Removes the folder, or says where it was kept.
void finish_work_dir(const std::string& dir, KeepWorkDir keep);

struct CommonOptions {
    int rounds = 1;
    KeepWorkDir keep = KeepWorkDir::No;
};

// A benchmark's own option: "--name N" stores a count of at least minimum in count;
// "--name" alone sets flag.
struct Option {
    const char* name = nullptr;
    uint64_t* count = nullptr;
    uint64_t minimum = 0;
    bool* flag = nullptr;
};

// Reads --rounds N and --keep into common and the rest into own; on anything else
// prints "usage: <argv[0]> <usage>" and returns false.
bool parse_options(int argc, char** argv, const std::vector<Option>& own, CommonOptions& common,
                   const char* usage);

}  // namespace zema::bench
