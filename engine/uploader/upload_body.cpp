/*
 * Supplies an upload's request body in pieces: the preamble, then the file, then the epilogue.
 * read() copies as much as the caller's buffer holds and keeps its place in stage_ and offset_
 * between calls. The file part is read with pread at the tracked offset, so the descriptor's own
 * position is neither used nor moved. Each read adds the bytes it handed over to the shared sent
 * counter. restart() rewinds both the position and that counter, so a resent body counts from
 * zero.
 */
#include "uploader/upload_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/path_util.h"

namespace zema {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) {
    // Unsigned addition wraps, so a sum smaller than a means it overflowed; the result is then
    // clamped to the largest value.
    uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

}  // namespace

UploadBodyReader::UploadBodyReader(std::string preamble, int fd, uint64_t file_size, std::string epilogue,
                                   std::atomic<uint64_t>* sent_bytes)
    : preamble_(std::move(preamble)),
      fd_(fd),
      file_size_(file_size),
      epilogue_(std::move(epilogue)),
      sent_bytes_(sent_bytes) {}

uint64_t UploadBodyReader::size() const {
    return saturating_add(saturating_add(preamble_.size(), file_size_), epilogue_.size());
}

void UploadBodyReader::restart() {
    stage_ = Stage::Preamble;
    offset_ = 0;
    if (sent_bytes_ != nullptr) sent_bytes_->store(0, std::memory_order_relaxed);
}

Result<size_t> UploadBodyReader::read(char* buffer, size_t capacity) {
    size_t filled = 0;
    auto copy_text = [&](const std::string& text) {
        // Copies whatever fits of the text past offset_. It returns true once the text is used up,
        // so the caller moves to the next stage. An empty text finishes at once with nothing
        // copied.
        size_t count = std::min<uint64_t>(capacity - filled, text.size() - offset_);
        std::memcpy(buffer + filled, text.data() + offset_, count);
        filled += count;
        offset_ += count;
        return offset_ == text.size();
    };

    while (filled < capacity && stage_ != Stage::Finished) {
        if (stage_ == Stage::Preamble) {
            if (copy_text(preamble_)) {
                stage_ = Stage::File;
                offset_ = 0;
            }
        } else if (stage_ == Stage::File) {
            // Checked before reading, so a zero-byte file passes straight to the epilogue.
            if (offset_ == file_size_) {
                stage_ = Stage::Epilogue;
                offset_ = 0;
                continue;
            }
            // Never asks for more than file_size_ - offset_, so bytes added to the file after the
            // size was taken are not sent.
            size_t want = std::min<uint64_t>(capacity - filled, file_size_ - offset_);
            ssize_t got = ::pread(fd_, buffer + filled, want, static_cast<off_t>(offset_));
            if (got < 0) {
                if (errno == EINTR) continue;
                return Error{system_error_text(errno)};
            }
            // pread returns 0 at the end of the file, meaning the file shrank below file_size_. An
            // example message: "The file ended after 1000 of its 4096 bytes".
            if (got == 0) {
                return Error{"The file ended after " + std::to_string(offset_) + " of its " +
                             std::to_string(file_size_) + " bytes"};
            }
            filled += static_cast<size_t>(got);
            offset_ += static_cast<uint64_t>(got);
        } else {
            if (copy_text(epilogue_)) {
                stage_ = Stage::Finished;
                offset_ = 0;
            }
        }
    }
    // Updated once per call with the call's total; relaxed order suffices for a progress figure.
    if (filled > 0 && sent_bytes_ != nullptr) sent_bytes_->fetch_add(filled, std::memory_order_relaxed);
    return filled;
}

}  // namespace zema
