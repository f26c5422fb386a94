// The archive file as the ZIP writer sees it: a seekable file that refuses any write
// reaching past a fixed size, so an oversized selection stops at the cap instead of
// filling the disk. It also remembers why writing first failed, because the writer
// reports every refused write as the same bare -1 and sometimes loses even that.
#pragma once

#include <minizip/ioapi.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zema {

enum class ArchiveFailure {
    None,
    // A write would have ended past the limit; nothing of it was written.
    LimitExceeded,
    // The operating system refused a write or a seek; see failure_errno().
    SystemError,
    // The owner gave the file up; later writes are refused without a reason of their own.
    Abandoned,
};

class LimitedArchiveFile {
public:
    // Small writes (each entry's headers arrive as a dozen pieces of a few bytes) are
    // gathered in a buffer of this size; the writer's compressed blocks are larger.
    static constexpr size_t kBufferBytes = 64 * 1024;

    // Takes ownership of fd, which must be open for writing at offset 0 of an empty file.
    LimitedArchiveFile(int fd, uint64_t limit_bytes);
    ~LimitedArchiveFile();

    LimitedArchiveFile(const LimitedArchiveFile&) = delete;
    LimitedArchiveFile& operator=(const LimitedArchiveFile&) = delete;

    // All of size bytes at the current position, or 0 with the failure recorded.
    // Once anything has failed every later write is refused.
    size_t write(const void* data, size_t size);
    // Prepares for a write of size bytes at the current position that must not fail
    // half-way: refuses it now when it would pass the limit, and otherwise makes room
    // for it in the buffer (sizes below kBufferBytes). False with the failure recorded.
    bool reserve(size_t size);
    // origin is SEEK_SET, SEEK_CUR or SEEK_END; false with the failure recorded.
    bool seek(int64_t offset, int origin);
    uint64_t tell() const { return position_; }
    // Writes out buffered bytes; false with the failure recorded.
    bool flush();
    // Drops buffered bytes and refuses all further writes: the file is about to be deleted.
    void abandon();
    // Closes the descriptor (buffered bytes must have been flushed or abandoned).
    void close();

    ArchiveFailure failure() const { return failure_; }
    int failure_errno() const { return failure_errno_; }
    uint64_t highest_end() const { return highest_end_; }
    uint64_t limit() const { return limit_; }
    int fd() const { return fd_; }

    // Callbacks for zipOpen2_64; the stream they hand out is this object.
    zlib_filefunc64_def file_functions();

private:
    bool buffer_accepts(size_t size) const;
    // Records the failure for a write of size bytes at the current position that may not happen.
    bool refuse_past_limit(size_t size);
    void fail(ArchiveFailure failure, int error_number);

    int fd_;
    uint64_t limit_;
    uint64_t position_ = 0;
    uint64_t highest_end_ = 0;
    // Bytes destined for [buffer_start_, buffer_start_ + buffer_.size()) of the file.
    uint64_t buffer_start_ = 0;
    std::vector<unsigned char> buffer_;
    ArchiveFailure failure_ = ArchiveFailure::None;
    int failure_errno_ = 0;
};

}  // namespace zema
