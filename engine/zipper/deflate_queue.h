// The archive's contents in order, as a queue whose blocks of file data are
// compressed on worker threads while the archive writer takes finished items strictly
// in the order they were queued. Deflate is the whole cost of packing, so this is what
// lets packing use more than one core; memory stays bounded by the queue's budget.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zema {

// The compression level of every entry: zlib's default.
inline constexpr int kDeflateLevel = 6;

// One step of writing the archive.
struct PackItem {
    enum class Kind {
        StartEntry,   // text: the entry name
        Block,        // a piece of the entry's data
        FinishEntry,  // the entry's data is complete
        Failure,      // text: the message that ends packing here
    };

    Kind kind = Kind::Block;
    std::string text;

    // Block only. Every block but an entry's last one ends on a byte boundary (a sync
    // flush) and each starts with the preceding 32 KiB of the entry as its dictionary,
    // so the blocks' outputs joined in order form one ordinary raw Deflate stream.
    std::vector<unsigned char> input;
    std::vector<unsigned char> dictionary;
    bool last = false;
    std::vector<unsigned char> output;
    uint32_t crc = 0;
    // Z_OK, or zlib's status when compressing failed.
    int deflate_status = 0;
};

// A raw Deflate compressor at level 6 with the default window and memory level,
// reused for block after block.
class DeflateStream {
public:
    DeflateStream();
    ~DeflateStream();
    DeflateStream(const DeflateStream&) = delete;
    DeflateStream& operator=(const DeflateStream&) = delete;

    // Fills block.output, block.crc and block.deflate_status from block.input.
    void compress(PackItem& block);

private:
    z_stream stream_{};
    bool initialized_ = false;
    int init_status_ = Z_STREAM_ERROR;
};

class DeflateQueue {
public:
    static constexpr size_t kBlockBytes = 256 * 1024;
    static constexpr size_t kDictionaryBytes = 32 * 1024;

    // Starts the worker threads (fewer if the system refuses some; with none, pop()
    // compresses everything itself).
    explicit DeflateQueue(unsigned worker_count);
    // Stops and joins the workers; unfinished items are dropped.
    ~DeflateQueue();

    DeflateQueue(const DeflateQueue&) = delete;
    DeflateQueue& operator=(const DeflateQueue&) = delete;

    unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

    // Whether the producer may queue another block without passing the memory budget.
    bool has_room() const;
    bool empty() const;
    void push(std::unique_ptr<PackItem> item);
    // The oldest item, finished. While a worker still compresses it, the caller
    // compresses other queued blocks instead of waiting idle. The queue must not be empty.
    std::unique_ptr<PackItem> pop();

private:
    enum class State { Queued, Compressing, Ready };
    struct Slot {
        std::unique_ptr<PackItem> item;
        State state;
    };

    void work();
    Slot* next_queued_block();
    // Compresses a claimed slot outside the lock.
    void compress_unlocked(Slot& slot, DeflateStream& stream, std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Slot> slots_;
    size_t queued_input_bytes_ = 0;
    size_t max_input_bytes_ = 0;
    size_t max_items_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    // The caller's own compressor, for blocks it takes on in pop().
    DeflateStream caller_stream_;
};

}  // namespace zema
