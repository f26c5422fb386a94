#include "zipper/deflate_queue.h"

#include <minizip/zip.h>  // DEF_MEM_LEVEL, the memory level the archive writer uses

#include <algorithm>
#include <cassert>
#include <system_error>

namespace zema {

namespace {

// Room for the flush marker and the end of the stream beyond deflateBound's estimate.
constexpr size_t kOutputSlack = 64;

}  // namespace

DeflateStream::DeflateStream() = default;

DeflateStream::~DeflateStream() {
    if (init_status_ == Z_OK) deflateEnd(&stream_);
}

void DeflateStream::compress(PackItem& block) {
    block.crc = static_cast<uint32_t>(crc32(0, block.input.data(), static_cast<uInt>(block.input.size())));
    block.output.clear();
    // Set up on first use: a queue's own compressor often has nothing to do.
    if (!initialized_) {
        init_status_ =
            deflateInit2(&stream_, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY);
        initialized_ = true;
    }
    if (init_status_ != Z_OK) {
        block.deflate_status = init_status_;
        return;
    }
    int status = deflateReset(&stream_);
    if (status == Z_OK && !block.dictionary.empty()) {
        status = deflateSetDictionary(&stream_, block.dictionary.data(),
                                      static_cast<uInt>(block.dictionary.size()));
    }
    if (status != Z_OK) {
        block.deflate_status = status;
        return;
    }
    block.output.resize(deflateBound(&stream_, static_cast<uLong>(block.input.size())) + kOutputSlack);
    stream_.next_in = block.input.data();
    stream_.avail_in = static_cast<uInt>(block.input.size());
    const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    size_t produced = 0;
    for (;;) {
        if (produced == block.output.size()) block.output.resize(block.output.size() * 2);
        stream_.next_out = block.output.data() + produced;
        stream_.avail_out = static_cast<uInt>(block.output.size() - produced);
        status = deflate(&stream_, flush);
        produced = block.output.size() - stream_.avail_out;
        if (status == Z_STREAM_ERROR) break;
        // A sync flush is complete once all input is taken and output space is left over;
        // the last block is complete at the end of the stream.
        if (block.last ? status == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out > 0)) {
            status = Z_OK;
            break;
        }
    }
    block.output.resize(produced);
    block.deflate_status = status;
}

DeflateQueue::DeflateQueue(unsigned worker_count) {
    // Two blocks per compressor keeps every compressor busy while the writer catches up.
    max_input_bytes_ = 2 * (worker_count + 1) * kBlockBytes;
    // Entries of tiny files take three items each; bound their count as well.
    max_items_ = 16 * (worker_count + 1);
    for (unsigned i = 0; i < worker_count; ++i) {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // Fewer workers only means less parallel compression.
        }
    }
}

DeflateQueue::~DeflateQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

bool DeflateQueue::has_room() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.size() < max_items_ && queued_input_bytes_ + kBlockBytes <= max_input_bytes_;
}

bool DeflateQueue::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.empty();
}

void DeflateQueue::push(std::unique_ptr<PackItem> item) {
    const bool is_block = item->kind == PackItem::Kind::Block;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (is_block) queued_input_bytes_ += item->input.size();
        slots_.push_back(Slot{std::move(item), is_block ? State::Queued : State::Ready});
    }
    if (is_block) changed_.notify_one();
}

DeflateQueue::Slot* DeflateQueue::next_queued_block() {
    for (Slot& slot : slots_) {
        if (slot.state == State::Queued) return &slot;
    }
    return nullptr;
}

void DeflateQueue::compress_unlocked(Slot& slot, DeflateStream& stream, std::unique_lock<std::mutex>& lock) {
    slot.state = State::Compressing;
    PackItem& block = *slot.item;
    lock.unlock();
    stream.compress(block);
    lock.lock();
    slot.state = State::Ready;
    changed_.notify_all();
}

void DeflateQueue::work() {
    DeflateStream stream;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || next_queued_block() != nullptr; });
        if (stopping_) return;
        compress_unlocked(*next_queued_block(), stream, lock);
    }
}

std::unique_ptr<PackItem> DeflateQueue::pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    assert(!slots_.empty());
    // Slots stay where they are while others are added or compressed: a deque keeps
    // references to its elements valid when only its ends change.
    Slot& head = slots_.front();
    while (head.state != State::Ready) {
        if (head.state == State::Queued) {
            compress_unlocked(head, caller_stream_, lock);
        } else if (Slot* other = next_queued_block()) {
            compress_unlocked(*other, caller_stream_, lock);
        } else {
            changed_.wait(lock);
        }
    }
    std::unique_ptr<PackItem> item = std::move(head.item);
    if (item->kind == PackItem::Kind::Block) queued_input_bytes_ -= item->input.size();
    slots_.pop_front();
    return item;
}

}  // namespace zema
