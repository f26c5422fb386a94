// Folder analysis time of analyze_selection against `find <dir> -printf '%s\n'` (output to
// /dev/null) over the same warm tree of small files in the same run.
//
//   scan_bench [--files N] [--rounds N] [--keep]
//
// analyze_selection runs in this process, as it does in the engine; find is a process
// of its own, so its start-up is measured too (find over an empty folder) and shown
// beside the comparison. CPU time is steadier than wall time when other work shares the
// machine.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/path_util.h"
#include "config/share_target.h"

namespace {

namespace fs = std::filesystem;
using zema::join_path;
using zema::bench::die;
using zema::bench::Timing;

constexpr char kTreeName[] = "스캔 자료";

struct Tree {
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t folders = 0;
};

// Projects, their source folders and modules, four levels deep; the files land anywhere
// in it, most of them in the deeper folders, as in a real working copy.
Tree build_tree(const std::string& root, uint64_t file_count) {
    std::mt19937_64 random(20240611);
    std::vector<std::string> folders{root};
    for (int project = 0; project < 10; ++project) {
        const std::string project_dir = join_path(root, "프로젝트 " + std::to_string(project));
        folders.push_back(project_dir);
        for (int part = 0; part < 5; ++part) {
            const std::string part_dir = join_path(
                project_dir, part % 2 == 0 ? "src_" + std::to_string(part) : "문서 " + std::to_string(part));
            folders.push_back(part_dir);
            for (int module = 0; module < 4; ++module) {
                folders.push_back(join_path(part_dir, "module-" + std::to_string(module)));
            }
        }
    }
    for (const std::string& folder : folders) fs::create_directories(folder);

    Tree tree;
    tree.folders = folders.size();
    const std::string content(4096, 'x');
    for (uint64_t i = 0; i < file_count; ++i) {
        // Squaring a uniform draw favours the later, deeper folders.
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
        const auto index = static_cast<size_t>((1.0 - u * u) * static_cast<double>(folders.size()));
        const std::string& folder = folders[std::min(index, folders.size() - 1)];
        const char* const extensions[] = {".cpp", ".h", ".txt", ".json", ".md", ".hwp"};
        const std::string name = (i % 7 == 0 ? "메모 " : "file_") + std::to_string(i) +
                                 extensions[random() % std::size(extensions)];
        const size_t size = 1 + random() % content.size();
        zema::bench::write_whole_file(join_path(folder, name), std::string_view(content.data(), size));
        ++tree.files;
        tree.bytes += size;
    }
    return tree;
}

double process_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// find with its output thrown away, as a caller that only wants the sizes would.
Timing run_find(const std::string& folder) {
    return zema::bench::run_child({"/usr/bin/find", folder, "-printf", "%s\n"}, {},
                                  zema::bench::ChildOutput::Discard);
}

Timing run_analysis(const std::string& folder, const Tree& tree) {
    const double cpu_started = process_cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    const zema::ShareTarget target = zema::analyze_selection({folder});
    const auto ended = std::chrono::steady_clock::now();
    const double cpu_ended = process_cpu_seconds();
    if (target.kind != zema::TargetKind::AutoZip || target.file_count != tree.files ||
        target.raw_bytes != tree.bytes) {
        die("analyze_selection counted " + std::to_string(target.file_count) + " files, " +
            std::to_string(target.raw_bytes) + " bytes");
    }
    return {std::chrono::duration<double>(ended - started).count(), cpu_ended - cpu_started};
}

struct Summary {
    Timing best;
    Timing median;
};

Summary summarize(const std::vector<Timing>& timings) {
    std::vector<double> wall;
    std::vector<double> cpu;
    for (const Timing& timing : timings) {
        wall.push_back(timing.wall_seconds);
        cpu.push_back(timing.cpu_seconds);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {{wall.front(), cpu.front()}, {wall[wall.size() / 2], cpu[cpu.size() / 2]}};
}

}  // namespace

int main(int argc, char** argv) {
    zema::bench::set_program_name("scan_bench");
    uint64_t file_count = 5000;
    zema::bench::CommonOptions options;
    options.rounds = 20;
    if (!zema::bench::parse_options(argc, argv, {{.name = "--files", .count = &file_count, .minimum = 1}},
                                    options, "[--files N] [--rounds N] [--keep]")) {
        return 2;
    }
    const int rounds = options.rounds;
    if (::access("/usr/bin/find", X_OK) != 0) die("/usr/bin/find is needed as the anchor");

    const std::string work = zema::bench::make_work_dir("zema-scan-bench");
    const std::string root = join_path(work, kTreeName);
    const std::string empty = join_path(work, "empty");
    fs::create_directories(empty);
    const Tree tree = build_tree(root, file_count);
    std::printf("tree: %llu files, %llu folders, %.1f KiB in %s\n",
                static_cast<unsigned long long>(tree.files), static_cast<unsigned long long>(tree.folders),
                static_cast<double>(tree.bytes) / 1024.0, work.c_str());

    // Warm the directory and inode caches with both walkers before timing either.
    run_find(root);
    run_analysis(root, tree);

    std::vector<Timing> analysis;
    std::vector<Timing> find;
    std::vector<Timing> find_start;
    for (int round = 0; round < rounds; ++round) {
        // Alternate the order so neither side always runs on a warmer machine.
        if (round % 2 == 0) {
            analysis.push_back(run_analysis(root, tree));
            find.push_back(run_find(root));
        } else {
            find.push_back(run_find(root));
            analysis.push_back(run_analysis(root, tree));
        }
        find_start.push_back(run_find(empty));
    }

    const Summary a = summarize(analysis);
    const Summary f = summarize(find);
    const Summary s = summarize(find_start);
    std::printf("%d rounds each          median wall / cpu       best wall / cpu\n", rounds);
    const auto report = [](const char* name, const Summary& summary) {
        std::printf("%-22s %7.2f / %6.2f ms     %7.2f / %6.2f ms\n", name, summary.median.wall_seconds * 1e3,
                    summary.median.cpu_seconds * 1e3, summary.best.wall_seconds * 1e3,
                    summary.best.cpu_seconds * 1e3);
    };
    report("analyze_selection", a);
    report("find -printf '%s\\n'", f);
    report("find, empty folder", s);
    std::printf(
        "time analyze/find:     %.3fx median wall, %.3fx best wall, %.3fx median cpu   (goal <= 1.2x)\n",
        a.median.wall_seconds / f.median.wall_seconds, a.best.wall_seconds / f.best.wall_seconds,
        a.median.cpu_seconds / f.median.cpu_seconds);
    const double walk_only = f.median.wall_seconds - s.median.wall_seconds;
    if (walk_only > 0) {
        std::printf("without find's start:  %.3fx median wall\n", a.median.wall_seconds / walk_only);
    }

    zema::bench::finish_work_dir(work, options.keep);
    return 0;
}
