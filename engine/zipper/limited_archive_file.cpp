/*
 * Gives minizip an output stream, through file_functions(), that writes an archive to an already
 * open descriptor. Small writes are gathered in one buffer covering a single contiguous range that
 * starts at buffer_start_. Large writes, and writes outside that range after a seek, flush the
 * buffer first. Every write is checked against a byte limit before anything is stored. The first
 * failure is kept with its errno and sticks: later writes return 0 and flush returns false. The
 * library sees this through the error callback. Seeks only move position_, so rewritten headers
 * land in the buffer or on disk.
 */
#include "zipper/limited_archive_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace zema {

namespace {

// The largest offset off_t can express. Ends beyond it are refused before pwrite could get an
// offset that does not fit.
constexpr uint64_t kMaxFileOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// Writes all bytes at offset, retrying interrupted and short writes; false with errno set.
bool write_all_at(int fd, const unsigned char* data, size_t size, uint64_t offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A zero-byte write with bytes left is reported as EIO so the loop cannot spin forever.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// The library's stream handle is this object, because open_callback returns the opaque pointer
// that file_functions sets to this.
LimitedArchiveFile* self(voidpf stream) { return static_cast<LimitedArchiveFile*>(stream); }

voidpf ZCALLBACK open_callback(voidpf opaque, const void*, int) { return opaque; }

// Always reads zero bytes: the stream is only written.
uLong ZCALLBACK read_callback(voidpf, voidpf, void*, uLong) { return 0; }

uLong ZCALLBACK write_callback(voidpf, voidpf stream, const void* data, uLong size) {
    return self(stream)->write(data, size);
}

ZPOS64_T ZCALLBACK tell_callback(voidpf, voidpf stream) { return self(stream)->tell(); }

long ZCALLBACK seek_callback(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    int whence = SEEK_SET;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            whence = SEEK_SET;
            break;
        case ZLIB_FILEFUNC_SEEK_CUR:
            whence = SEEK_CUR;
            break;
        case ZLIB_FILEFUNC_SEEK_END:
            whence = SEEK_END;
            break;
        default:
            return -1;
    }
    // Returns 0 on success and -1 on failure, as the library expects; an unknown origin fails
    // without touching the object.
    return self(stream)->seek(static_cast<int64_t>(offset), whence) ? 0 : -1;
}

// The writer "closes" the stream when it finishes the archive; the descriptor stays
// open so the owner can still read the finished size, and closes it itself.
int ZCALLBACK close_callback(voidpf, voidpf stream) { return self(stream)->flush() ? 0 : -1; }

// Any recorded failure, including Abandoned, counts as an error.
int ZCALLBACK error_callback(voidpf, voidpf stream) {
    return self(stream)->failure() == ArchiveFailure::None ? 0 : -1;
}

}  // namespace

LimitedArchiveFile::LimitedArchiveFile(int fd, uint64_t limit_bytes) : fd_(fd), limit_(limit_bytes) {
    buffer_.reserve(kBufferBytes);
}

LimitedArchiveFile::~LimitedArchiveFile() { close(); }

// A write fits only if it is smaller than the buffer. The buffer must also be empty, or the
// position must lie inside or just past the buffered range with the end within kBufferBytes. With
// 500 bytes buffered from 1000, a write at 1500 fits, while one at 1600 would leave a gap and is
// refused.
bool LimitedArchiveFile::buffer_accepts(size_t size) const {
    if (size >= kBufferBytes) return false;
    if (buffer_.empty()) return true;
    if (position_ < buffer_start_ || position_ > buffer_start_ + buffer_.size()) return false;
    return position_ - buffer_start_ + size <= kBufferBytes;
}

size_t LimitedArchiveFile::write(const void* data, size_t size) {
    // After a failure every write returns 0, which minizip sees as a short write.
    if (failure_ != ArchiveFailure::None) return 0;
    if (size == 0) return 0;
    // The limit is checked before any byte is buffered or written, so a refused write leaves the
    // file untouched.
    if (refuse_past_limit(size)) return 0;
    const uint64_t end = position_ + size;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (!buffer_accepts(size)) {
        if (!flush()) return 0;
        if (size >= kBufferBytes && !write_all_at(fd_, bytes, size, position_)) {
            fail(ArchiveFailure::SystemError, errno);
            return 0;
        }
    }
    if (size < kBufferBytes) {
        // Either the buffer accepted the bytes or the flush above emptied it.
        if (buffer_.empty()) buffer_start_ = position_;
        // A seek back into the buffered range overwrites bytes in place; the buffer only grows
        // when the write runs past its end.
        const size_t offset = static_cast<size_t>(position_ - buffer_start_);
        if (offset + size > buffer_.size()) buffer_.resize(offset + size);
        std::memcpy(buffer_.data() + offset, bytes, size);
    }
    position_ = end;
    // Tracks the furthest byte ever written, so SEEK_END and the finished size still see the
    // archive's end after a seek backwards.
    highest_end_ = std::max(highest_end_, end);
    return size;
}

bool LimitedArchiveFile::refuse_past_limit(size_t size) {
    // Saturates, so a position + size that would wrap also counts as past the limit.
    const uint64_t end = position_ > std::numeric_limits<uint64_t>::max() - size
                             ? std::numeric_limits<uint64_t>::max()
                             : position_ + size;
    if (end > limit_) {
        // Going over the caller's limit gets its own failure kind, unlike an end past what off_t
        // can hold.
        fail(ArchiveFailure::LimitExceeded, EFBIG);
        return true;
    }
    if (end > kMaxFileOffset) {
        fail(ArchiveFailure::SystemError, EFBIG);
        return true;
    }
    return false;
}

// Lets a caller check ahead that size bytes would be accepted at the current position. If they
// would not fit the buffer, it flushes now, without writing them.
bool LimitedArchiveFile::reserve(size_t size) {
    if (failure_ != ArchiveFailure::None) return false;
    if (refuse_past_limit(size)) return false;
    if (size < kBufferBytes && !buffer_accepts(size)) return flush();
    return true;
}

bool LimitedArchiveFile::seek(int64_t offset, int origin) {
    uint64_t base = 0;
    switch (origin) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = position_;
            break;
        case SEEK_END:
            base = highest_end_;
            break;
        default:
            fail(ArchiveFailure::SystemError, EINVAL);
            return false;
    }
    const uint64_t magnitude =
        offset < 0 ? uint64_t{0} - static_cast<uint64_t>(offset) : static_cast<uint64_t>(offset);
    uint64_t target = 0;
    if (offset < 0) {
        if (magnitude > base) {
            fail(ArchiveFailure::SystemError, EINVAL);
            return false;
        }
        target = base - magnitude;
    } else {
        // The min keeps the subtraction from wrapping when base is already past kMaxFileOffset.
        // For example, base 10 and offset 5 give a target of 15.
        if (magnitude > kMaxFileOffset - std::min(base, kMaxFileOffset)) {
            fail(ArchiveFailure::SystemError, EOVERFLOW);
            return false;
        }
        target = base + magnitude;
    }
    // Buffered bytes stay where they are; a later write outside the buffered range flushes them.
    position_ = target;
    return true;
}

bool LimitedArchiveFile::flush() {
    // With nothing buffered, the answer is whether the stream is still free of failures, so
    // closing after a failure reports -1.
    if (buffer_.empty()) return failure_ == ArchiveFailure::None;
    if (!write_all_at(fd_, buffer_.data(), buffer_.size(), buffer_start_)) {
        fail(ArchiveFailure::SystemError, errno);
        return false;
    }
    buffer_.clear();
    return true;
}

void LimitedArchiveFile::abandon() {
    // Drops buffered bytes unwritten and marks the stream Abandoned, unless a failure is already
    // recorded.
    buffer_.clear();
    if (failure_ == ArchiveFailure::None) failure_ = ArchiveFailure::Abandoned;
}

void LimitedArchiveFile::close() {
    // Safe to call again: the descriptor is set to -1 after the first close.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void LimitedArchiveFile::fail(ArchiveFailure failure, int error_number) {
    // The buffer is dropped on every failure so nothing more reaches the file; only the first
    // failure's kind and errno are kept.
    buffer_.clear();
    if (failure_ != ArchiveFailure::None) return;
    failure_ = failure;
    failure_errno_ = error_number;
}

zlib_filefunc64_def LimitedArchiveFile::file_functions() {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = open_callback;
    functions.zread_file = read_callback;
    functions.zwrite_file = write_callback;
    functions.ztell64_file = tell_callback;
    functions.zseek64_file = seek_callback;
    functions.zclose_file = close_callback;
    functions.zerror_file = error_callback;
    // Each callback casts this pointer back to the object, so the object must outlive the
    // library's use of these functions.
    functions.opaque = this;
    return functions;
}

}  // namespace zema
