#include "zipper/zip_packer.h"

#include <dirent.h>
#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "common/path_util.h"
#include "config/config.h"
#include "config/names.h"
#include "zipper/deflate_queue.h"
#include "zipper/limited_archive_file.h"

namespace zema {

namespace {

// A fresh nanosecond reading practically never collides; the bound only stops a
// directory full of planted names from keeping us busy.
constexpr int kMaxNameAttempts = 100;

// Every entry looks the same apart from its name and data: a regular file, 0644,
// dated 1980-01-01 00:00 so archives of the same files do not differ by timestamps.
constexpr uLong kVersionMadeByUnix = 0x0314;
constexpr uLong kUtf8NameFlag = 0x0800;
constexpr uLong kRegularFileMode = 0100644;
// Fixed part of a local file header; no extra field is written without ZIP64.
constexpr size_t kLocalHeaderBytes = 30;

constexpr char kLimitMessage[] = "폴더/파일 압축 후 크기가 최대 허용 한도(500MB)를 초과하여 중단되었습니다.";

uint64_t wall_clock_nanoseconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return count < 0 ? 0 : static_cast<uint64_t>(count);
}

struct TemporaryArchive {
    std::string path;
    int fd = -1;
};

// Created exclusively and owner-only: the archive holds the user's files, and an
// existing file or link under the name must never be reused.
Result<TemporaryArchive> create_temporary_archive() {
    const std::string directory = system_temp_dir();
    uint64_t previous = 0;
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        uint64_t stamp = wall_clock_nanoseconds();
        if (attempt > 0 && stamp <= previous) stamp = previous + 1;
        previous = stamp;
        std::string path = join_path(directory, "zema_share_" + std::to_string(stamp) + ".zip");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return TemporaryArchive{std::move(path), fd};
        if (errno != EEXIST) return prefixed("임시 압축파일 생성 실패: ", system_error_text(errno));
    }
    return prefixed("임시 압축파일 생성 실패: ", system_error_text(EEXIST));
}

std::string writer_code_text(int code) {
    std::string text;
    switch (code) {
        case ZIP_ERRNO:
            text = "write failed";
            break;
        case ZIP_PARAMERROR:
            text = "invalid parameter";
            break;
        case ZIP_BADZIPFILE:
            text = "unsupported archive state";
            break;
        case ZIP_INTERNALERROR:
            text = "internal error";
            break;
        default:
            text = zError(code);
            break;
    }
    return text + " (code " + std::to_string(code) + ")";
}

// The writer answers a refused write with the same bare -1 as a disk error, and can
// even lose it and answer 0, so the file's own record of its first failure decides.
bool writer_failed(int code, const LimitedArchiveFile& file) {
    return code != ZIP_OK || file.failure() != ArchiveFailure::None;
}

// Our cap, or the system's own "file too large" (a file-size resource limit): either
// way the archive outgrew what may be written.
bool hit_size_limit(const LimitedArchiveFile& file) {
    return file.failure() == ArchiveFailure::LimitExceeded ||
           (file.failure() == ArchiveFailure::SystemError && file.failure_errno() == EFBIG);
}

// Failures while starting or finishing an entry and while finishing the archive.
std::string zip_error_text(int code, const LimitedArchiveFile& file) {
    if (hit_size_limit(file)) return kLimitMessage;
    if (file.failure() == ArchiveFailure::SystemError) {
        return "압축 중 입출력 오류: " + system_error_text(file.failure_errno());
    }
    return "ZIP 압축 오류: " + writer_code_text(code);
}

// Failures while handing file data to the writer.
std::string data_write_error_text(int code, const LimitedArchiveFile& file) {
    if (hit_size_limit(file)) return kLimitMessage;
    if (file.failure() == ArchiveFailure::SystemError) {
        return "압축 데이터 기록 실패: " + system_error_text(file.failure_errno());
    }
    return "압축 데이터 기록 실패: " + writer_code_text(code);
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

struct DirectoryCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

std::unique_ptr<PackItem> make_item(PackItem::Kind kind, std::string text = {}) {
    auto item = std::make_unique<PackItem>();
    item->kind = kind;
    item->text = std::move(text);
    return item;
}

// Walks the selection in order and reads the files, turning them into the archive's
// items: each selected file, then everything below each selected folder, depth first
// in listing order. It stops after the first failure, which it queues in its place.
class SelectionReader {
public:
    explicit SelectionReader(const std::vector<std::string>& paths) : paths_(paths) {}
    ~SelectionReader() { close_file(); }
    SelectionReader(const SelectionReader&) = delete;
    SelectionReader& operator=(const SelectionReader&) = delete;

    bool done() const { return done_; }
    // Queues the next item or items.
    void step(DeflateQueue& queue);

private:
    struct Folder {
        DirectoryHandle handle;
        std::string path;
        std::string prefix;
    };
    struct WalkStep {
        enum class Kind { File, Failure, End } kind;
        std::string path;
        // The entry name of a file, or the failure message.
        std::string text;
    };

    WalkStep next_file();
    std::optional<std::string> enter_folder(const std::string& path, const std::string& prefix);
    void read_block(DeflateQueue& queue);
    void finish_file(DeflateQueue& queue, std::unique_ptr<PackItem> last_block);
    void close_file();

    const std::vector<std::string>& paths_;
    size_t next_path_ = 0;
    std::vector<Folder> folders_;
    bool done_ = false;

    // The file being read: a full block is held back until the next read shows whether
    // it ends the file, because the last block of an entry is compressed differently.
    int fd_ = -1;
    std::string entry_name_;
    std::unique_ptr<PackItem> held_;
};

std::optional<std::string> SelectionReader::enter_folder(const std::string& path, const std::string& prefix) {
    DirectoryHandle handle(::opendir(path.c_str()));
    if (!handle) return "폴더 열기 실패: " + system_error_text(errno);
    folders_.push_back(Folder{std::move(handle), path, prefix});
    return std::nullopt;
}

SelectionReader::WalkStep SelectionReader::next_file() {
    for (;;) {
        if (!folders_.empty()) {
            // readdir gives no way past an entry it cannot read, so such an error ends the listing.
            const dirent* entry = ::readdir(folders_.back().handle.get());
            if (entry == nullptr) {
                folders_.pop_back();
                continue;
            }
            const std::string_view raw_name = entry->d_name;
            if (raw_name == "." || raw_name == "..") continue;
            const std::string child = join_path(folders_.back().path, raw_name);
            struct stat st {};
            if (::lstat(child.c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode)) continue;
            const std::string name = lossy_utf8(raw_name);
            if (is_skipped_name(name)) continue;
            std::string entry_name = folders_.back().prefix + "/" + normalize_name(name);
            if (S_ISDIR(st.st_mode)) {
                if (auto failed = enter_folder(child, entry_name)) {
                    return {WalkStep::Kind::Failure, {}, *failed};
                }
            } else if (S_ISREG(st.st_mode)) {
                return {WalkStep::Kind::File, child, std::move(entry_name)};
            }
            continue;
        }
        if (next_path_ == paths_.size()) return {WalkStep::Kind::End, {}, {}};
        const std::string& path = paths_[next_path_++];
        // Following links: a selected link is packed as what it points to, and a dangling one is missing.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        std::string name = file_name_of(path);
        name = name.empty() ? std::string("item") : normalize_name(lossy_utf8(name));
        if (S_ISREG(st.st_mode)) return {WalkStep::Kind::File, path, std::move(name)};
        if (S_ISDIR(st.st_mode)) {
            if (auto failed = enter_folder(path, name)) return {WalkStep::Kind::Failure, {}, *failed};
        }
    }
}

void SelectionReader::step(DeflateQueue& queue) {
    if (done_) return;
    if (fd_ >= 0) {
        read_block(queue);
        return;
    }
    WalkStep next = next_file();
    switch (next.kind) {
        case WalkStep::Kind::End:
            done_ = true;
            return;
        case WalkStep::Kind::Failure:
            queue.push(make_item(PackItem::Kind::Failure, std::move(next.text)));
            done_ = true;
            return;
        case WalkStep::Kind::File:
            break;
    }
    // The entry is started before the file is opened, so a full archive is reported
    // before an unreadable file.
    queue.push(make_item(PackItem::Kind::StartEntry, next.text));
    fd_ = ::open(next.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        queue.push(make_item(PackItem::Kind::Failure,
                             "파일 읽기 실패 (" + next.text + "): " + system_error_text(errno)));
        done_ = true;
        return;
    }
    entry_name_ = std::move(next.text);
}

void SelectionReader::read_block(DeflateQueue& queue) {
    auto block = make_item(PackItem::Kind::Block);
    block->input.resize(DeflateQueue::kBlockBytes);
    size_t filled = 0;
    bool end_of_file = false;
    while (filled < block->input.size()) {
        const ssize_t n = ::read(fd_, block->input.data() + filled, block->input.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error_number = errno;
            // What was read before the failure still goes in first, as it would have been written.
            block->input.resize(filled);
            if (held_) queue.push(std::move(held_));
            if (filled > 0) queue.push(std::move(block));
            queue.push(make_item(PackItem::Kind::Failure,
                                 "파일 읽기 오류 (" + entry_name_ + "): " + system_error_text(error_number)));
            close_file();
            done_ = true;
            return;
        }
        if (n == 0) {
            end_of_file = true;
            break;
        }
        filled += static_cast<size_t>(n);
    }
    block->input.resize(filled);

    if (filled == 0) {
        // Nothing more: the held block (or, for an empty file, an empty one) ends the entry.
        finish_file(queue, held_ ? std::move(held_) : std::move(block));
        return;
    }
    if (held_) {
        const std::vector<unsigned char>& before = held_->input;
        const size_t dictionary = std::min(before.size(), DeflateQueue::kDictionaryBytes);
        block->dictionary.assign(before.end() - static_cast<std::ptrdiff_t>(dictionary), before.end());
        queue.push(std::move(held_));
    }
    if (end_of_file) {
        finish_file(queue, std::move(block));
    } else {
        held_ = std::move(block);
    }
}

void SelectionReader::finish_file(DeflateQueue& queue, std::unique_ptr<PackItem> last_block) {
    last_block->last = true;
    queue.push(std::move(last_block));
    queue.push(make_item(PackItem::Kind::FinishEntry));
    close_file();
}

void SelectionReader::close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_.reset();
}

// Writes the items into the archive in order: entries with the fixed options, their
// already compressed data passed through the writer unchanged.
class ArchiveWriter {
public:
    ArchiveWriter(zipFile zip, LimitedArchiveFile& file, std::atomic<uint64_t>& zip_done_bytes)
        : zip_(zip), file_(file), zip_done_bytes_(zip_done_bytes) {}

    Status write(const PackItem& item);

private:
    Status start_entry(const std::string& entry_name);
    Status write_block(const PackItem& block);
    Status finish_entry();

    zipFile zip_;
    LimitedArchiveFile& file_;
    std::atomic<uint64_t>& zip_done_bytes_;
    uint32_t entry_crc_ = 0;
    uint64_t entry_size_ = 0;
};

Status ArchiveWriter::write(const PackItem& item) {
    switch (item.kind) {
        case PackItem::Kind::StartEntry:
            return start_entry(item.text);
        case PackItem::Kind::Block:
            return write_block(item);
        case PackItem::Kind::FinishEntry:
            return finish_entry();
        case PackItem::Kind::Failure:
            return Error{item.text};
    }
    return Error{item.text};
}

Status ArchiveWriter::start_entry(const std::string& entry_name) {
    // The writer keeps an entry's central record only once its local header is written,
    // and leaks it when that write is refused. So the header's room is claimed first:
    // past the cap the entry is refused here, otherwise the header lands whole in the
    // file's buffer and cannot fail half-way.
    if (!file_.reserve(kLocalHeaderBytes + entry_name.size())) {
        return Error{zip_error_text(ZIP_ERRNO, file_)};
    }
    zip_fileinfo info{};
    // The writer counts months from 0 and takes the full year; a zeroed date would be day 0.
    info.tmz_date.tm_mday = 1;
    info.tmz_date.tm_mon = 0;
    info.tmz_date.tm_year = 1980;
    info.dosDate = 0;
    info.external_fa = kRegularFileMode << 16;
    // Raw: the data arrives compressed with exactly these settings.
    const int code = zipOpenNewFileInZip4_64(
        zip_, entry_name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, kDeflateLevel,
        /*raw=*/1, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, /*password=*/nullptr, /*crcForCrypting=*/0,
        kVersionMadeByUnix, is_ascii(entry_name) ? 0 : kUtf8NameFlag,
        /*zip64=*/0);
    if (writer_failed(code, file_)) return Error{zip_error_text(code, file_)};
    entry_crc_ = 0;
    entry_size_ = 0;
    return ok_status();
}

Status ArchiveWriter::write_block(const PackItem& block) {
    if (block.deflate_status != Z_OK) {
        return Error{"압축 데이터 기록 실패: " + writer_code_text(block.deflate_status)};
    }
    if (!block.output.empty()) {
        const int code =
            zipWriteInFileInZip(zip_, block.output.data(), static_cast<unsigned>(block.output.size()));
        if (writer_failed(code, file_)) return Error{data_write_error_text(code, file_)};
    }
    entry_crc_ =
        static_cast<uint32_t>(crc32_combine(entry_crc_, block.crc, static_cast<z_off_t>(block.input.size())));
    entry_size_ += block.input.size();
    zip_done_bytes_.fetch_add(block.input.size(), std::memory_order_relaxed);
    return ok_status();
}

Status ArchiveWriter::finish_entry() {
    const int code = zipCloseFileInZipRaw64(zip_, entry_size_, entry_crc_);
    if (writer_failed(code, file_)) return Error{zip_error_text(code, file_)};
    return ok_status();
}

// One compressor per core; the calling thread compresses too while it waits.
unsigned compression_workers() {
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores == 0) return 1;
    return std::min(cores - 1, 3u);
}

// Runs the reader and the writer on the calling thread: the reader queues items while
// the queue has room, the writer takes them in order as they are compressed.
Status pack_items(const std::vector<std::string>& paths, ArchiveWriter& writer) {
    DeflateQueue queue(compression_workers());
    SelectionReader reader(paths);
    for (;;) {
        while (!reader.done() && queue.has_room()) reader.step(queue);
        if (queue.empty()) {
            if (reader.done()) return ok_status();
            continue;
        }
        const std::unique_ptr<PackItem> item = queue.pop();
        if (auto written = writer.write(*item); !written) return written;
    }
}

}  // namespace

Result<std::string> pack_selection(const std::vector<std::string>& paths,
                                   std::atomic<uint64_t>& zip_done_bytes, uint64_t limit_bytes) {
    auto created = create_temporary_archive();
    if (!created) return Error{created.error()};
    const std::string archive_path = std::move(created.value().path);

    LimitedArchiveFile file(created.value().fd, limit_bytes);
    zlib_filefunc64_def functions = file.file_functions();
    zipFile zip = zipOpen2_64(archive_path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);

    // Nothing of a failed archive is kept: the writer is told once to finish (its
    // failure is expected, it only releases its state), then the file goes.
    auto discard = [&](std::string message) -> Result<std::string> {
        file.abandon();
        if (zip != nullptr) zipClose(zip, nullptr);
        zip = nullptr;
        file.close();
        ::unlink(archive_path.c_str());
        return Error{std::move(message)};
    };

    if (zip == nullptr) return discard(zip_error_text(ZIP_INTERNALERROR, file));

    ArchiveWriter writer(zip, file, zip_done_bytes);
    if (auto packed = pack_items(paths, writer); !packed) return discard(packed.error());

    const int code = zipClose(zip, nullptr);
    zip = nullptr;
    if (writer_failed(code, file)) return discard(zip_error_text(code, file));

    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) {
        return discard("압축 파일 크기 확인 실패: " + system_error_text(errno));
    }
    if (static_cast<uint64_t>(st.st_size) > limit_bytes) {
        return discard("압축 후 용량이 최대 한도(500MB)를 초과했습니다.");
    }
    file.close();
    return archive_path;
}

}  // namespace zema
