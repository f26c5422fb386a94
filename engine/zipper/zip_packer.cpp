#include "zipper/zip_packer.h"

#include <dirent.h>
#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>

#include "common/path_util.h"
#include "config/config.h"
#include "config/names.h"
#include "zipper/limited_archive_file.h"

namespace zema {

namespace {

constexpr size_t kCopyBufferBytes = 64 * 1024;
// A fresh nanosecond reading practically never collides; the bound only stops a
// directory full of planted names from keeping us busy.
constexpr int kMaxNameAttempts = 100;

// Every entry looks the same apart from its name and data: a regular file, 0644,
// dated 1980-01-01 00:00 so archives of the same files do not differ by timestamps.
constexpr int kCompressionLevel = 6;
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

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct DirectoryCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

class Packer {
public:
    Packer(zipFile zip, LimitedArchiveFile& file, std::atomic<uint64_t>& zip_done_bytes)
        : zip_(zip), file_(file), zip_done_bytes_(zip_done_bytes), copy_buffer_(kCopyBufferBytes) {}

    Status add_file_entry(const std::string& path, const std::string& entry_name);
    Status add_folder_entries(const std::string& folder, const std::string& prefix);

private:
    Status start_entry(const std::string& entry_name);

    zipFile zip_;
    LimitedArchiveFile& file_;
    std::atomic<uint64_t>& zip_done_bytes_;
    std::vector<unsigned char> copy_buffer_;
};

Status Packer::start_entry(const std::string& entry_name) {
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
    const int code = zipOpenNewFileInZip4_64(
        zip_, entry_name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, kCompressionLevel,
        /*raw=*/0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, /*password=*/nullptr,
        /*crcForCrypting=*/0, kVersionMadeByUnix, is_ascii(entry_name) ? 0 : kUtf8NameFlag, /*zip64=*/0);
    if (writer_failed(code, file_)) return Error{zip_error_text(code, file_)};
    return ok_status();
}

Status Packer::add_file_entry(const std::string& path, const std::string& entry_name) {
    if (auto started = start_entry(entry_name); !started) return started;

    FileDescriptor source(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) {
        return Error{"파일 읽기 실패 (" + entry_name + "): " + system_error_text(errno)};
    }
    for (;;) {
        const ssize_t n = ::read(source.get(), copy_buffer_.data(), copy_buffer_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{"파일 읽기 오류 (" + entry_name + "): " + system_error_text(errno)};
        }
        if (n == 0) break;
        const int code = zipWriteInFileInZip(zip_, copy_buffer_.data(), static_cast<unsigned>(n));
        if (writer_failed(code, file_)) return Error{data_write_error_text(code, file_)};
        zip_done_bytes_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
    const int code = zipCloseFileInZip(zip_);
    if (writer_failed(code, file_)) return Error{zip_error_text(code, file_)};
    return ok_status();
}

Status Packer::add_folder_entries(const std::string& folder, const std::string& prefix) {
    DirectoryHandle dir(::opendir(folder.c_str()));
    if (!dir) return prefixed("폴더 열기 실패: ", system_error_text(errno));
    // readdir gives no way past an entry it cannot read, so such an error ends the listing.
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view raw_name = entry->d_name;
        if (raw_name == "." || raw_name == "..") continue;
        const std::string child = join_path(folder, raw_name);
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;
        const std::string name = lossy_utf8(raw_name);
        if (is_skipped_name(name)) continue;
        const std::string entry_name = prefix + "/" + normalize_name(name);
        if (S_ISDIR(st.st_mode)) {
            if (auto added = add_folder_entries(child, entry_name); !added) return added;
        } else if (S_ISREG(st.st_mode)) {
            if (auto added = add_file_entry(child, entry_name); !added) return added;
        }
    }
    return ok_status();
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

    Packer packer(zip, file, zip_done_bytes);
    for (const std::string& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        std::string name = file_name_of(path);
        name = name.empty() ? std::string("item") : normalize_name(lossy_utf8(name));
        Status added = ok_status();
        if (S_ISREG(st.st_mode)) {
            added = packer.add_file_entry(path, name);
        } else if (S_ISDIR(st.st_mode)) {
            added = packer.add_folder_entries(path, name);
        }
        if (!added) return discard(added.error());
    }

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
