// Packing throughput of pack_selection against Info-ZIP's `zip -6 -r -X` on the same
// generated corpus in the same run: speed, archive size and peak memory of each.
//
//   zip_bench [--size-mb N] [--rounds N] [--keep]
//
// Each packer run is a fresh process (this program re-executed with --pack-only) that
// reports its own peak resident size. Wall time is what a user waits; CPU time (user +
// system of the child) is steadier when other work shares the machine.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/path_util.h"
#include "zipper/zip_packer.h"

namespace {

namespace fs = std::filesystem;
using zema::join_path;
using zema::bench::die;
using zema::bench::kMiB;

// Passed to zip as a path relative to the work folder, so its entries start with this folder name.
constexpr char kCorpusName[] = "벤치 자료";

// ---- corpus ---------------------------------------------------------------------------

class CorpusWriter {
public:
    // random_ is seeded before the body runs, and the vocabulary draws from it first, so equal
    // sizes give the same corpus every time.
    explicit CorpusWriter(std::string root) : root_(std::move(root)), random_(20240611) {
        build_vocabulary();
    }

    // Running totals over every file written so far.
    uint64_t bytes() const { return bytes_; }
    uint64_t files() const { return files_; }

    // Prose and logs: a skewed choice of words, as real text repeats its common words.
    void text_file(const std::string& relative, size_t size) {
        std::string data;
        data.reserve(size + 64);
        while (data.size() < size) {
            // Each line has 4 to 15 words, and one line in four gets a date and "INFO" prefix.
            const size_t words = 4 + random_() % 12;
            if (random_() % 4 == 0) data += "2024-06-" + two_digits(random_() % 30 + 1) + " INFO ";
            for (size_t i = 0; i < words; ++i) {
                data += pick_word();
                // The last word ends the line, with a period one time in three.
                data += i + 1 == words ? (random_() % 3 == 0 ? ".\n" : "\n") : " ";
            }
        }
        // The loop overshoots by up to one line, which is cut back to the exact size.
        data.resize(size);
        write(relative, data);
    }

    // Source code: indentation, keywords, identifiers and numbers.
    void code_file(const std::string& relative, size_t size) {
        static const char* const keywords[] = {"if (",         "for (",   "return ",  "const auto ",
                                               "std::string ", "while (", "} else {", "int ",
                                               "namespace ",   "// "};
        std::string data;
        while (data.size() < size) {
            // Indentation of 0, 4, 8 or 12 spaces.
            data.append(4 * (random_() % 4), ' ');
            data += keywords[random_() % std::size(keywords)];
            data += pick_word() + "_" + pick_word() + " = " + std::to_string(random_() % 1000) + ";\n";
        }
        data.resize(size);
        write(relative, data);
    }

    // Photos, video, archives: data that no longer compresses.
    void random_file(const std::string& relative, size_t size) {
        // fill_random leaves a tail of fewer than eight bytes as zeros, e.g. the last 3 bytes of
        // 1000003.
        std::string data(size, '\0');
        zema::bench::fill_random(data, random_);
        write(relative, data);
    }

    // Database-like pages: fixed records with counters, small numbers and repeated tags.
    void record_file(const std::string& relative, size_t size) {
        std::string data;
        data.reserve(size + 64);
        uint32_t id = 1000;
        while (data.size() < size) {
            // Each record is 32 bytes. Bytes 0 to 3 hold an id rising by 1 to 3, and bytes 4 to 7
            // an amount below 50000. Bytes 8 to 10 are random and byte 11 is zero. Bytes 12 to 31
            // hold the tag, padded with zeros.
            unsigned char record[32] = {};
            id += 1 + random_() % 3;
            std::memcpy(record, &id, 4);
            const uint32_t amount = static_cast<uint32_t>(random_() % 50000);
            std::memcpy(record + 4, &amount, 4);
            const uint64_t noise = random_();
            std::memcpy(record + 8, &noise, 3);
            const char* tags[] = {"ACTIVE", "CLOSED", "PENDING", "대기", "완료"};
            const char* tag = tags[random_() % std::size(tags)];
            // strlen counts bytes, so a two-syllable Hangul tag takes 6; the limit of 20 keeps the
            // copy inside the record.
            std::memcpy(record + 12, tag, std::min<size_t>(std::strlen(tag), 20));
            data.append(reinterpret_cast<const char*>(record), sizeof record);
        }
        data.resize(size);
        write(relative, data);
    }

    // The range is inclusive: uniform(1000, 30000) returns 1000 through 30000.
    size_t uniform(size_t low, size_t high) { return low + random_() % (high - low + 1); }

private:
    static std::string two_digits(uint64_t n) {
        char text[24];
        // 7 becomes "07".
        std::snprintf(text, sizeof text, "%02llu", static_cast<unsigned long long>(n));
        return text;
    }

    void build_vocabulary() {
        static const char* const english[] = {
            "the",  "share",  "folder", "file",   "link",   "upload",  "archive", "report", "meeting",
            "plan", "budget", "draft",  "review", "status", "project", "update",  "error",  "request",
            "user", "data",   "server", "client", "time",   "value",   "result",  "check",  "limit"};
        for (const char* word : english) vocabulary_.emplace_back(word);
        // Korean words of two to four syllables from the Hangul block.
        for (int i = 0; i < 1500; ++i) {
            std::string word;
            const int syllables = 2 + static_cast<int>(random_() % 3);
            for (int k = 0; k < syllables; ++k) {
                // These code points lie in the three-byte UTF-8 range. They are encoded below as a
                // 1110xxxx lead byte and two 10xxxxxx continuation bytes.
                const uint32_t code = 0xAC00 + static_cast<uint32_t>(random_() % 2000);
                word += static_cast<char>(0xE0 | (code >> 12));
                word += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                word += static_cast<char>(0x80 | (code & 0x3F));
            }
            // With the 27 English words first, the vocabulary holds 1527 entries.
            vocabulary_.push_back(word);
        }
    }

    const std::string& pick_word() {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
        // Cubing a uniform draw crowds picks toward the front. An index below 27 needs u below the
        // cube root of 27/1527, about 0.26, so roughly a quarter of the picks are English words.
        const auto index = static_cast<size_t>(u * u * u * static_cast<double>(vocabulary_.size()));
        return vocabulary_[std::min(index, vocabulary_.size() - 1)];
    }

    void write(const std::string& relative, const std::string& data) {
        const fs::path path = fs::path(root_) / relative;
        // Creates any missing folders along relative, so callers only name file paths.
        fs::create_directories(path.parent_path());
        zema::bench::write_whole_file(path.string(), data);
        bytes_ += data.size();
        ++files_;
    }

    std::string root_;
    std::mt19937_64 random_;
    std::vector<std::string> vocabulary_;
    uint64_t bytes_ = 0;
    uint64_t files_ = 0;
};

// "한글" as macOS stores it: conjoining jamo, which the packer composes.
const char kDecomposedHangul[] = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xB3\xE1\x86\xAF";

void build_corpus(CorpusWriter& corpus, uint64_t target_bytes) {
    // 300 MiB splits into 120 MiB of text, 105 MiB of random data and 75 MiB of records, with the
    // records taking any rounding remainder.
    const uint64_t text_share = target_bytes * 40 / 100;
    const uint64_t random_share = target_bytes * 35 / 100;
    const uint64_t record_share = target_bytes - text_share - random_share;

    // Many small source files, then documents and logs.
    uint64_t start = corpus.bytes();
    // Each group runs until it has added its share, overshooting by at most one file. Text splits
    // one fifth code, two fifths documents and two fifths logs.
    for (int i = 0; corpus.bytes() - start < text_share / 5; ++i) {
        corpus.code_file(
            "source/src/module_" + std::to_string(i % 24) + "/part_" + std::to_string(i) + ".cpp",
            corpus.uniform(1000, 30000));
    }
    start = corpus.bytes();
    for (int i = 0; corpus.bytes() - start < text_share * 2 / 5; ++i) {
        // Every fifth document name starts with decomposed Hangul; the year folders run from 2020
        // to 2024.
        const std::string name = i % 5 == 0 ? std::string(kDecomposedHangul) + " 메모 " : "회의록 ";
        corpus.text_file("문서/20" + std::to_string(20 + i % 5) + "/" + name + std::to_string(i) + ".txt",
                         corpus.uniform(10000, 1500000));
    }
    start = corpus.bytes();
    for (int i = 0; corpus.bytes() - start < text_share * 2 / 5; ++i) {
        corpus.text_file("로그/server-" + std::to_string(i) + ".log", corpus.uniform(2000000, 8000000));
    }
    start = corpus.bytes();
    // The random share is split evenly between photos and videos.
    for (int i = 0; corpus.bytes() - start < random_share / 2; ++i) {
        corpus.random_file("사진/2023/여름 휴가/IMG_" + std::to_string(4000 + i) + ".jpg",
                           corpus.uniform(300000, 4000000));
    }
    start = corpus.bytes();
    for (int i = 0; corpus.bytes() - start < random_share / 2; ++i) {
        corpus.random_file("동영상/clip " + std::to_string(i) + ".mp4", corpus.uniform(5000000, 20000000));
    }
    start = corpus.bytes();
    for (int i = 0; corpus.bytes() - start < record_share; ++i) {
        corpus.record_file("데이터/table_" + std::to_string(i) + ".db", corpus.uniform(500000, 12000000));
    }
}

void read_everything(const std::string& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // read_through's result is ignored; a failure only leaves that file uncached.
        if (entry.is_regular_file()) zema::bench::read_through(entry.path().string());
    }
}

// ---- runs -----------------------------------------------------------------------------

// Wall and CPU time of either packer; the archive it made and, for ours, its own peak
// resident size in place of the child's ru_maxrss.
struct Run : zema::bench::ChildRun {
    uint64_t archive_bytes = 0;
};

// The --pack-only mode: packs the paths, moves the archive to out and writes its own
// peak resident size to out + ".rss". A forked child's ru_maxrss would also count the
// parent's pages from before exec, so the packer measures itself (VmHWM).
int pack_only(const std::string& out, const std::vector<std::string>& paths) {
    std::atomic<uint64_t> done{0};
    // pack_selection leaves its archive in a temporary file under the TMPDIR the parent pointed at
    // the output folder. Nothing here reads the progress counter done.
    auto packed = zema::pack_selection(paths, done);
    if (!packed) {
        std::fprintf(stderr, "pack_selection: %s\n", packed.error().c_str());
        return 1;
    }
    // rename stays on one file system because that temporary folder is the output folder, and it
    // replaces any archive already at out.
    if (std::rename(packed.value().c_str(), out.c_str()) != 0) {
        std::fprintf(stderr, "rename failed\n");
        ::unlink(packed.value().c_str());
        return 1;
    }
    FILE* rss = std::fopen((out + ".rss").c_str(), "w");
    if (rss == nullptr) return 1;
    // VmHWM is this process's own peak, read after packing finished.
    std::fprintf(rss, "%llu\n", static_cast<unsigned long long>(zema::bench::own_status_bytes("VmHWM")));
    std::fclose(rss);
    return 0;
}

uint64_t read_number(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) die("missing " + path);
    unsigned long long value = 0;
    if (std::fscanf(file, "%llu", &value) != 1) die("unreadable " + path);
    std::fclose(file);
    return value;
}

uint64_t file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) die("missing " + path);
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before option parsing, which would reject the output path and inputs; argv[3] onward
    // are the paths, possibly none.
    if (argc >= 3 && std::strcmp(argv[1], "--pack-only") == 0) {
        return pack_only(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    }
    zema::bench::set_program_name("zip_bench");
    uint64_t size_mb = 300;
    zema::bench::CommonOptions options;
    options.rounds = 2;
    if (!zema::bench::parse_options(argc, argv, {{.name = "--size-mb", .count = &size_mb}}, options,
                                    "[--size-mb N] [--rounds N] [--keep]")) {
        return 2;
    }
    const int rounds = options.rounds;
    if (::access("/usr/bin/zip", X_OK) != 0) die("/usr/bin/zip (Info-ZIP) is needed as the anchor");

    const std::string work = zema::bench::make_work_dir("zema-zip-bench");
    const std::string corpus_root = join_path(work, kCorpusName);
    const std::string output_dir = join_path(work, "out");
    fs::create_directories(output_dir);
    // The packer's own temporary archive goes next to the others, on the same disk.
    ::setenv("TMPDIR", output_dir.c_str(), 1);

    std::printf("corpus: generating about %llu MB in %s\n", static_cast<unsigned long long>(size_mb),
                work.c_str());
    CorpusWriter corpus(corpus_root);
    // The target counts MiB; each group may overshoot by one file, so the printed total can be
    // somewhat larger.
    build_corpus(corpus, size_mb * 1024 * 1024);
    const double corpus_mib = static_cast<double>(corpus.bytes()) / kMiB;
    std::printf("corpus: %llu files, %.1f MB\n", static_cast<unsigned long long>(corpus.files()), corpus_mib);
    // Reads every file once so both packers find the corpus in the page cache.
    read_everything(corpus_root);

    const std::string self = zema::bench::self_path();
    const std::string packer_archive = join_path(output_dir, "packer.zip");
    const std::string zip_archive = join_path(output_dir, "infozip.zip");
    std::vector<Run> packer_runs;
    std::vector<Run> zip_runs;
    for (int round = 0; round < rounds; ++round) {
        // Alternate the order so neither side always runs on a warmer machine.
        for (int side = 0; side < 2; ++side) {
            // Round 0 runs the packer first and round 1 zip first. Each archive is deleted
            // beforehand, because Info-ZIP would otherwise update the previous round's archive
            // instead of writing a new one.
            if ((side == 0) == (round % 2 == 0)) {
                ::unlink(packer_archive.c_str());
                // The packer runs in the work folder with the absolute corpus path; its peak comes
                // from the .rss file, not from the child's ru_maxrss.
                Run run{zema::bench::run_child({self, "--pack-only", packer_archive, corpus_root}, work)};
                run.archive_bytes = file_size(packer_archive);
                run.peak_rss_bytes = read_number(packer_archive + ".rss");
                packer_runs.push_back(run);
            } else {
                ::unlink(zip_archive.c_str());
                // -6 sets the compression level, -r recurses, -X leaves out extra file attributes
                // and -q keeps it quiet; the relative kCorpusName resolves from work.
                Run run{zema::bench::run_child(
                    {"/usr/bin/zip", "-6", "-r", "-X", "-q", zip_archive, kCorpusName}, work)};
                run.archive_bytes = file_size(zip_archive);
                zip_runs.push_back(run);
            }
        }
    }
    if (::access("/usr/bin/unzip", X_OK) == 0) {
        // unzip -tqq tests every entry quietly and exits nonzero on a bad archive, which makes
        // run_child die. Only the last round's packer archive is tested, and the step is skipped
        // when unzip is absent.
        zema::bench::run_child({"/usr/bin/unzip", "-tqq", packer_archive}, work);
        std::printf("check:  unzip -t accepts the packer's archive\n");
    }

    // best_of picks the lowest wall time, so the archive size and RSS reported below come from
    // that same run.
    const Run packer = zema::bench::best_of(packer_runs);
    const Run zip = zema::bench::best_of(zip_runs);
    const auto report = [&](const char* name, const Run& run) {
        // MB/s here is the corpus size in MiB divided by seconds.
        std::printf("%-8s wall %7.2f s %7.1f MB/s   cpu %7.2f s %7.1f MB/s   archive %11llu bytes\n", name,
                    run.wall_seconds, corpus_mib / run.wall_seconds, run.cpu_seconds,
                    corpus_mib / run.cpu_seconds, static_cast<unsigned long long>(run.archive_bytes));
    };
    std::printf("best of %d rounds each:\n", rounds);
    report("packer", packer);
    report("zip -6", zip);
    // zip's time over the packer's, above 1 when the packer is faster.
    std::printf("throughput packer/zip: %.3fx wall, %.3fx cpu   (goal >= 1.0x)\n",
                zip.wall_seconds / packer.wall_seconds, zip.cpu_seconds / packer.cpu_seconds);
    // Below 1 when the packer's archive is the smaller one.
    std::printf("size packer/zip:       %.4f   (goal <= 1.01)\n",
                static_cast<double>(packer.archive_bytes) / static_cast<double>(zip.archive_bytes));
    std::printf("packer peak RSS:       %.1f MiB   (goal < 32 MiB)\n",
                static_cast<double>(packer.peak_rss_bytes) / kMiB);

    zema::bench::finish_work_dir(work, options.keep);
    return 0;
}
