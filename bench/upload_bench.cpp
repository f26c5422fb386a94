// Upload throughput of upload_file against the curl command-line tool posting the same
// multipart form (curl -F streams the file) to the same loopback sink in the same run:
// speed, CPU time and peak memory of each client.
//
//   upload_bench [--size-mb N] [--rounds N] [--sparse] [--keep]
//
// The file is random data by default, written once and read back so both clients read it
// from the page cache; --sparse uses a file that is one hole instead (no disk writes).
// The sink is a thread of this program on 127.0.0.1 with a port the system picks: it reads
// and discards Content-Length bytes and answers like the link service. Each client run is
// a fresh process; the engine side is this program re-executed with --upload-only, which
// reports its own peak resident size.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/path_util.h"
#include "uploader/link_client.h"

namespace {

namespace fs = std::filesystem;
using zema::join_path;
using zema::bench::die;
using zema::bench::kMiB;

// Both clients post to this path, and checked_request dies when the sink saw any other.
constexpr char kUploadPath[] = "/api/upload-video";
// The filename both clients announce in the form part.
constexpr char kAnnouncedName[] = "벤치 영상.mp4";
constexpr char kMimeType[] = "video/mp4";
// Sent as the X-API-Key header by both clients.
constexpr char kApiKey[] = "bench-key";

std::string lower(std::string text) {
    // The unsigned char cast keeps tolower defined for bytes above 127, such as UTF-8 in header
    // text.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// ---- sink -----------------------------------------------------------------------------

struct SinkRequest {
    // The second word of the request line, e.g. "/api/upload-video" from "POST /api/upload-video
    // HTTP/1.1".
    std::string path;
    uint64_t content_length = 0;
    // Body bytes actually read; this stays below content_length when the client closed early.
    uint64_t received = 0;
    // The body opens with the announced boundary and ends with its closing line.
    bool framed = false;
};

// A loopback HTTP server on its own thread. It handles one connection at a time and reads a whole
// request. It keeps only the path, the lengths and whether the multipart framing is closed, and
// answers with a fixed JSON body. The main thread collects the outcome through take_last.
class Sink {
public:
    // Port 0 lets the kernel pick a free port, which getsockname reads back. The thread starts
    // last, after listener_ and port_ are set.
    explicit Sink(uint64_t answered_file_size) : answered_file_size_(answered_file_size), buffer_(1 << 20) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) die("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            die("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    // serve polls with a 100 ms timeout, so it sees stop_ within that time unless it is inside a
    // connection. The listener is closed only after join, so the thread never polls a closed
    // descriptor.
    ~Sink() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    int port() const { return port_; }

    // Moving the request out and resetting it hands each request over once; a second call with no
    // new request returns nothing.
    std::optional<SinkRequest> take_last() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::optional<SinkRequest> last = std::move(last_);
        last_.reset();
        return last;
    }

private:
    void serve() {
        // A connection that fails to parse is closed without replacing last_.
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            // The timeout lets the loop recheck stop_ while no client connects.
            if (::poll(&waiting, 1, 100) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            SinkRequest request;
            if (serve_connection(client, request)) {
                std::lock_guard<std::mutex> lock(mutex_);
                last_ = std::move(request);
            }
            ::close(client);
        }
    }

    bool send_text(int fd, const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
            // would end the benchmark. The loop resends whatever a partial send left.
            const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads into buffer_, which only the sink thread touches; 0 means the peer closed, and a
    // negative value is an error other than EINTR.
    ssize_t receive(int fd) {
        for (;;) {
            const ssize_t n = ::recv(fd, buffer_.data(), buffer_.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    // Returns false, recording nothing, when the head never completes, grows past 64 KiB or lacks
    // Content-Length. Otherwise it answers 200 and returns true even for a short body, which
    // checked_request then rejects.
    bool serve_connection(int fd, SinkRequest& request) {
        std::string head;
        size_t head_end = std::string::npos;
        while (head_end == std::string::npos) {
            const ssize_t n = receive(fd);
            // The size check runs before the append, so the head can grow up to one buffer past 64
            // KiB before it is refused.
            if (n <= 0 || head.size() > 65536) return false;
            head.append(buffer_.data(), static_cast<size_t>(n));
            // A read can carry body bytes past the blank line; they stay in head and count toward
            // the body below.
            head_end = head.find("\r\n\r\n");
        }
        std::string boundary;
        bool expects_continue = false;
        bool has_length = false;
        size_t line_start = 0;
        for (bool first = true; line_start < head_end; first = false) {
            const size_t line_end = head.find("\r\n", line_start);
            const std::string line = head.substr(line_start, line_end - line_start);
            line_start = line_end + 2;
            if (first) {
                const size_t space = line.find(' ');
                request.path = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
                continue;
            }
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string name = lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            // Only spaces are stripped, so "Content-Length:  42" gives "42".
            value.erase(0, value.find_first_not_of(' '));
            if (name == "content-length") {
                request.content_length = std::strtoull(value.c_str(), nullptr, 10);
                has_length = true;
            } else if (name == "content-type") {
                const size_t at = value.find("boundary=");
                // Takes everything after "boundary=", e.g. "abc" from "multipart/form-data;
                // boundary=abc".
                if (at != std::string::npos) boundary = value.substr(at + 9);
            } else if (name == "expect") {
                expects_continue = lower(value) == "100-continue";
            }
        }
        if (!has_length) return false;
        // A client that sent Expect: 100-continue may hold back the body until this interim answer
        // arrives.
        if (expects_continue && !send_text(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;

        // Only the first and last few bytes are kept, to check the framing.
        std::string body_start = head.substr(head_end + 4);
        // The count starts with the body bytes that arrived together with the head.
        request.received = body_start.size();
        // body_end starts as the same bytes, so a body that arrived whole with the head is checked
        // from both ends.
        std::string body_end = body_start;
        while (request.received < request.content_length) {
            const ssize_t n = receive(fd);
            if (n <= 0) break;
            const auto got = static_cast<size_t>(n);
            request.received += got;
            // At most 256 bytes are appended per read while the start is under 256, so body_start
            // may pass 256, but its opening is settled after the first reads.
            if (body_start.size() < 256) body_start.append(buffer_.data(), std::min<size_t>(got, 256));
            // body_end keeps the last 256 bytes seen. A long read replaces it. A short read is
            // appended and trimmed, e.g. 256 + 10 bytes drops the oldest 10.
            if (got >= 256) {
                body_end.assign(buffer_.data() + got - 256, 256);
            } else {
                body_end.append(buffer_.data(), got);
                if (body_end.size() > 256) body_end.erase(0, body_end.size() - 256);
            }
        }
        const std::string opening = "--" + boundary + "\r\n";
        const std::string closing = "\r\n--" + boundary + "--\r\n";
        // With boundary "abc" the body must start with "--abc\r\n" and end with "\r\n--abc--\r\n".
        request.framed = !boundary.empty() && body_start.starts_with(opening) && body_end.ends_with(closing);

        // file_size echoes the size the sink was built with, which upload_only compares with the
        // file; upload_only also expects short_code "x".
        const std::string answer =
            "{\"short_code\":\"x\",\"short_url\":\"http://127.0.0.1/x\",\"original_name\":\"f\","
            "\"file_size\":" +
            std::to_string(answered_file_size_) + ",\"expires_at\":\"\",\"message\":\"ok\"}";
        // The send result is ignored; the request is recorded either way.
        send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
        return true;
    }

    uint64_t answered_file_size_;
    // A 1 MiB scratch buffer for receive.
    std::vector<char> buffer_;
    int listener_ = -1;
    int port_ = 0;
    // The destructor writes this on the main thread and serve reads it, hence atomic.
    std::atomic<bool> stop_{false};
    // Guards last_ between serve and take_last.
    std::mutex mutex_;
    std::optional<SinkRequest> last_;
    std::thread thread_;
};

// ---- the file -------------------------------------------------------------------------

void write_file(const std::string& path, uint64_t size, bool sparse) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create " + path);
    // A sparse file is one hole of size bytes: it reads back as zeros and nothing is written to
    // disk.
    if (sparse) {
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) die("ftruncate failed");
    } else {
        std::mt19937_64 random(20240611);
        // Each 1 MiB chunk is refilled from the same seeded generator, so equal sizes give equal
        // content. The last write is cut to what remains, e.g. 1.5 MiB ends with a 0.5 MiB write.
        std::string chunk(1 << 20, '\0');
        for (uint64_t written = 0; written < size;) {
            zema::bench::fill_random(chunk, random);
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - written));
            if (!zema::write_all(fd, std::string_view(chunk.data(), n))) die("cannot write " + path);
            written += n;
        }
        // Written back now, so that neither client pays for it.
        if (::fsync(fd) != 0) die("fsync failed");
    }
    ::close(fd);
}

// ---- runs -----------------------------------------------------------------------------

// Wall and CPU time of either client, its peak resident size and the body the sink got.
struct Run : zema::bench::ChildRun {
    // Bytes of the request body the sink received, multipart framing included.
    uint64_t body_bytes = 0;
};

// The --upload-only mode: uploads the file and writes its own peak resident size (VmHWM,
// this process image only) and the progress counters to out.
int upload_only(const std::string& server_url, const std::string& path, const std::string& out) {
    // upload_file advances these counters; engine_run later requires both to equal the body length
    // the sink saw.
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> total{0};
    zema::UploadForm form;
    form.endpoint = zema::UploadEndpoint::Video;
    form.file_path = path;
    form.file_name = kAnnouncedName;
    // The same value curl sends as its expiry_option field.
    form.expiry_option = "30";
    form.sent_bytes = &sent;
    form.send_total_bytes = &total;
    auto uploaded = zema::upload_file(server_url, kApiKey, form);
    // Any return of 1 makes the parent's run_child die naming this program.
    if (!uploaded) {
        std::fprintf(stderr, "upload_file: %s\n", uploaded.error().c_str());
        return 1;
    }
    // The sink always answers short_code "x" and the file's size, so a mismatch means the answer
    // was not read as sent.
    if (uploaded.value().short_code != "x" || uploaded.value().file_size != fs::file_size(path)) {
        std::fprintf(stderr, "upload_file: unexpected answer\n");
        return 1;
    }
    FILE* file = std::fopen(out.c_str(), "w");
    if (file == nullptr) return 1;
    // One line, "peak sent total", for engine_run's fscanf.
    std::fprintf(file, "%llu %llu %llu\n",
                 static_cast<unsigned long long>(zema::bench::own_status_bytes("VmHWM")),
                 static_cast<unsigned long long>(sent.load()), static_cast<unsigned long long>(total.load()));
    std::fclose(file);
    return 0;
}

// Checks, in order, that a request arrived, went to kUploadPath, was read to its announced length
// and carries closed multipart framing. Any failure dies naming the side.
SinkRequest checked_request(Sink& sink, const char* side) {
    std::optional<SinkRequest> request = sink.take_last();
    if (!request) die(std::string(side) + ": the sink saw no request");
    if (request->path != kUploadPath) die(std::string(side) + ": posted to " + request->path);
    if (request->received != request->content_length)
        die(std::string(side) + ": body shorter than announced");
    if (!request->framed) die(std::string(side) + ": body is not one closed multipart form");
    return *request;
}

Run engine_run(Sink& sink, const std::string& self, const std::string& url, const std::string& path,
               const std::string& result_path) {
    // Run is built from the ChildRun. Its peak_rss_bytes is replaced below by the child's own
    // VmHWM, which leaves out pages shared with this parent.
    Run run{zema::bench::run_child({self, "--upload-only", url, path, result_path})};
    FILE* file = std::fopen(result_path.c_str(), "r");
    if (file == nullptr) die("missing " + result_path);
    unsigned long long rss = 0, sent = 0, total = 0;
    if (std::fscanf(file, "%llu %llu %llu", &rss, &sent, &total) != 3) die("unreadable " + result_path);
    std::fclose(file);
    const SinkRequest request = checked_request(sink, "engine");
    // total must equal Content-Length, so the counters cover the whole multipart body, not only
    // the file.
    if (sent != total || total != request.content_length)
        die("engine: progress counters disagree with the body");
    run.peak_rss_bytes = rss;
    run.body_bytes = request.received;
    return run;
}

Run curl_run(Sink& sink, const std::string& url, const std::string& path) {
    // --fail turns an HTTP error into a nonzero exit, and --noproxy "*" keeps proxy settings off
    // the loopback URL. -o /dev/null drops the answer. ";filename=" and ";type=" set the part's
    // name and type to match the engine's form.
    Run run{zema::bench::run_child(
        {"/usr/bin/curl", "-sS", "--fail", "--noproxy", "*", "-o", "/dev/null", "-H",
         std::string("X-API-Key: ") + kApiKey, "-F", "expiry_option=30", "-F",
         "file=@" + path + ";filename=" + kAnnouncedName + ";type=" + kMimeType, url + kUploadPath})};
    // curl's peak_rss_bytes stays run_child's ru_maxrss, which includes pages shared with this
    // program.
    run.body_bytes = checked_request(sink, "curl").received;
    return run;
}

// The highest peak across all rounds, not that of the best run; 0 when there are no runs.
uint64_t peak_of(const std::vector<Run>& runs) {
    uint64_t peak = 0;
    for (const Run& run : runs) peak = std::max(peak, run.peak_rss_bytes);
    return peak;
}

}  // namespace

int main(int argc, char** argv) {
    zema::bench::set_program_name("upload_bench");
    // The child mode is checked before parse_options, which would reject its positional arguments;
    // it needs exactly five arguments.
    if (argc == 5 && std::strcmp(argv[1], "--upload-only") == 0)
        return upload_only(argv[2], argv[3], argv[4]);
    uint64_t size_mb = 1024;
    bool sparse = false;
    zema::bench::CommonOptions options;
    options.rounds = 2;
    if (!zema::bench::parse_options(
            argc, argv,
            {{.name = "--size-mb", .count = &size_mb, .minimum = 1}, {.name = "--sparse", .flag = &sparse}},
            options, "[--size-mb N] [--rounds N] [--sparse] [--keep]")) {
        return 2;
    }
    const int rounds = options.rounds;
    if (::access("/usr/bin/curl", X_OK) != 0) die("/usr/bin/curl is needed as the anchor");

    const std::string work = zema::bench::make_work_dir("zema-upload-bench");
    const std::string path = join_path(work, "upload-source.mp4");
    // 1024 MiB gives 1073741824 bytes.
    const uint64_t size = size_mb * 1024 * 1024;
    std::printf("file: %llu MiB of %s in %s\n", static_cast<unsigned long long>(size_mb),
                sparse ? "holes (sparse file)" : "random data", work.c_str());
    write_file(path, size, sparse);
    if (!zema::bench::read_through(path)) die("cannot open " + path);
    const double file_mib = static_cast<double>(size) / kMiB;

    // Built with the file size so that its answer passes upload_only's file_size check.
    Sink sink(size);
    const std::string url = "http://127.0.0.1:" + std::to_string(sink.port());
    std::printf("sink: %s%s\n", url.c_str(), kUploadPath);

    const std::string self = zema::bench::self_path();
    const std::string result_path = join_path(work, "engine-result");
    // A forked child's ru_maxrss also counts the anonymous pages it shares with this
    // program until exec; this is that floor under curl's figure.
    const uint64_t own_anon_bytes = zema::bench::own_status_bytes("RssAnon");
    std::vector<Run> engine_runs;
    std::vector<Run> curl_runs;
    for (int round = 0; round < rounds; ++round) {
        // Alternate the order so neither side always runs on a warmer machine.
        for (int side = 0; side < 2; ++side) {
            // Round 0 runs the engine then curl, round 1 curl then the engine, and so on.
            if ((side == 0) == (round % 2 == 0)) {
                engine_runs.push_back(engine_run(sink, self, url, path, result_path));
            } else {
                curl_runs.push_back(curl_run(sink, url, path));
            }
        }
    }

    // best_of picks the lowest wall time, so the CPU time and body reported belong to that same
    // run.
    const Run engine = zema::bench::best_of(engine_runs);
    const Run curl = zema::bench::best_of(curl_runs);
    const auto report = [&](const char* name, const Run& run) {
        std::printf("%-8s wall %6.2f s %7.1f MB/s   cpu %6.2f s   body %llu bytes\n", name, run.wall_seconds,
                    file_mib / run.wall_seconds, run.cpu_seconds,
                    static_cast<unsigned long long>(run.body_bytes));
    };
    std::printf("best of %d rounds each, every body checked whole by the sink:\n", rounds);
    report("engine", engine);
    report("curl -F", curl);
    // curl's time over the engine's: curl 10 s and engine 8 s print 1.250x, and above 1 means the
    // engine is faster.
    std::printf("throughput engine/curl: %.3fx wall   (goal >= 0.9x)\n",
                curl.wall_seconds / engine.wall_seconds);
    std::printf("engine peak RSS:        %.1f MiB   (goal < 32 MiB)\n",
                static_cast<double>(peak_of(engine_runs)) / kMiB);
    std::printf(
        "curl peak RSS:          %.1f MiB   (reference; may count up to %.1f MiB of the bench's own pages)\n",
        static_cast<double>(peak_of(curl_runs)) / kMiB, static_cast<double>(own_anon_bytes) / kMiB);

    zema::bench::finish_work_dir(work, options.keep);
    return 0;
}
