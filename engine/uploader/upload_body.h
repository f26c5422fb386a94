// The streamed multipart body of an upload: preamble, the file's bytes, epilogue.
// Only the two small framing texts are held in memory; the file is read as the
// connection asks for more, and every byte handed over is counted for the progress bar.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "uploader/http_exchange.h"

namespace zema {

class UploadBodyReader final : public BodySource {
public:
    // fd stays owned by the caller. Exactly file_size bytes of it are sent, read from
    // offset 0: a file that grows meanwhile is cut at that size, one that shrinks is a failure.
    UploadBodyReader(std::string preamble, int fd, uint64_t file_size, std::string epilogue,
                     std::atomic<uint64_t>* sent_bytes);

    // preamble + file + epilogue, saturating at the largest 64-bit value.
    uint64_t size() const override;
    Result<size_t> read(char* buffer, size_t capacity) override;
    // Back to the first byte; the counter starts again from 0.
    void restart() override;

private:
    enum class Stage { Preamble, File, Epilogue, Finished };

    std::string preamble_;
    int fd_;
    uint64_t file_size_;
    std::string epilogue_;
    std::atomic<uint64_t>* sent_bytes_;
    Stage stage_ = Stage::Preamble;
    uint64_t offset_ = 0;  // within the current stage
};

}  // namespace zema
