#include "zipper/deflate_queue.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace zema {
namespace {

constexpr size_t kBlock = DeflateQueue::kBlockBytes;

std::vector<unsigned char> sample_data(size_t size) {
    // Alternating stretches of repetitive text and noise, so matches reach back across
    // block boundaries and some blocks do not compress at all.
    std::mt19937 random(size);
    std::vector<unsigned char> data(size);
    const std::string text = "공유 폴더의 파일을 압축합니다. share folder archive ";
    for (size_t i = 0; i < size; ++i) {
        data[i] = (i / 40000) % 3 == 2 ? static_cast<unsigned char>(random())
                                       : static_cast<unsigned char>(text[i % text.size()]);
    }
    return data;
}

// The entry's data cut the way the packer cuts it: full blocks, each primed with the
// 32 KiB before it, and the last one finishing the stream.
std::vector<std::unique_ptr<PackItem>> split_into_blocks(const std::vector<unsigned char>& data) {
    std::vector<std::unique_ptr<PackItem>> blocks;
    size_t offset = 0;
    do {
        auto block = std::make_unique<PackItem>();
        block->kind = PackItem::Kind::Block;
        const size_t size = std::min(kBlock, data.size() - offset);
        block->input.assign(data.begin() + offset, data.begin() + offset + size);
        const size_t dictionary = std::min(offset, DeflateQueue::kDictionaryBytes);
        block->dictionary.assign(data.begin() + offset - dictionary, data.begin() + offset);
        offset += size;
        block->last = offset == data.size();
        blocks.push_back(std::move(block));
    } while (offset < data.size());
    return blocks;
}

// Inflates a raw Deflate stream, failing unless it ends exactly at its final block.
std::vector<unsigned char> inflate_raw(const std::vector<unsigned char>& compressed) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
    std::vector<unsigned char> out;
    std::vector<unsigned char> chunk(1 << 16);
    stream.next_in = const_cast<unsigned char*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = chunk.data();
        stream.avail_out = static_cast<uInt>(chunk.size());
        status = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
    }
    EXPECT_EQ(status, Z_STREAM_END);
    EXPECT_EQ(stream.avail_in, 0u) << "bytes after the final block";
    inflateEnd(&stream);
    return out;
}

TEST(DeflateStreamTest, BlocksJoinIntoOneStreamAndTheirChecksumsCombine) {
    const size_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock, 5 * kBlock + 12345};
    DeflateStream stream;
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::vector<unsigned char> data = sample_data(size);
        std::vector<unsigned char> joined;
        uLong crc = crc32(0, nullptr, 0);
        for (const auto& block : split_into_blocks(data)) {
            stream.compress(*block);
            ASSERT_EQ(block->deflate_status, Z_OK);
            joined.insert(joined.end(), block->output.begin(), block->output.end());
            crc = crc32_combine(crc, block->crc, static_cast<z_off_t>(block->input.size()));
        }
        EXPECT_EQ(inflate_raw(joined), data);
        EXPECT_EQ(crc, crc32(crc32(0, nullptr, 0), data.data(), static_cast<uInt>(data.size())));
    }
}

// Priming each block with what came before keeps the ratio of one continuous stream.
TEST(DeflateStreamTest, DictionaryKeepsMatchesAcrossBlocks) {
    // Noise, then blocks made only of the preceding block's last 16 KiB over and over
    // (zlib reaches a little less than 32 KiB back): their first bytes can match nothing
    // but the dictionary.
    std::vector<unsigned char> data(4 * kBlock);
    std::mt19937 random(7);
    for (size_t i = 0; i < kBlock; ++i) data[i] = static_cast<unsigned char>(random());
    const size_t window = DeflateQueue::kDictionaryBytes / 2;
    for (size_t b = 1; b < 4; ++b) {
        for (size_t i = 0; i < kBlock; ++i) data[b * kBlock + i] = data[b * kBlock - window + i % window];
    }
    DeflateStream stream;
    size_t with_dictionary = 0;
    size_t without_dictionary = 0;
    for (auto& block : split_into_blocks(data)) {
        stream.compress(*block);
        with_dictionary += block->output.size();
        block->dictionary.clear();
        stream.compress(*block);
        without_dictionary += block->output.size();
    }
    EXPECT_LT(with_dictionary, kBlock + kBlock / 16);
    EXPECT_GT(without_dictionary, kBlock + 3 * window - window / 4);
}

TEST(DeflateQueueTest, ItemsComeOutInOrderAndCompressedWhateverTheWorkerCount) {
    for (unsigned workers : {0u, 1u, 3u}) {
        SCOPED_TRACE(workers);
        DeflateQueue queue(workers);
        EXPECT_EQ(queue.worker_count(), workers);
        std::vector<std::vector<unsigned char>> entries;
        std::vector<std::string> expected_order;
        size_t popped = 0;
        std::vector<unsigned char> current;
        std::vector<std::vector<unsigned char>> rebuilt;
        // Interleave pushing and popping as the packer does, keeping within the budget.
        const auto drain_one = [&] {
            std::unique_ptr<PackItem> item = queue.pop();
            ASSERT_LT(popped, expected_order.size());
            EXPECT_EQ(item->text, expected_order[popped]);
            ++popped;
            if (item->kind == PackItem::Kind::Block) {
                ASSERT_EQ(item->deflate_status, Z_OK);
                current.insert(current.end(), item->output.begin(), item->output.end());
            } else if (item->kind == PackItem::Kind::FinishEntry) {
                rebuilt.push_back(inflate_raw(current));
                current.clear();
            }
        };
        for (int e = 0; e < 12; ++e) {
            entries.push_back(
                sample_data(static_cast<size_t>(e % 4) * kBlock + static_cast<size_t>(e) * 1000));
            const std::string name = "entry " + std::to_string(e);
            auto start = std::make_unique<PackItem>();
            start->kind = PackItem::Kind::StartEntry;
            start->text = name;
            expected_order.push_back(name);
            queue.push(std::move(start));
            int index = 0;
            for (auto& block : split_into_blocks(entries.back())) {
                block->text = name + " block " + std::to_string(index++);
                expected_order.push_back(block->text);
                while (!queue.has_room()) drain_one();
                queue.push(std::move(block));
            }
            auto finish = std::make_unique<PackItem>();
            finish->kind = PackItem::Kind::FinishEntry;
            finish->text = name + " end";
            expected_order.push_back(finish->text);
            queue.push(std::move(finish));
        }
        while (!queue.empty()) drain_one();
        EXPECT_EQ(popped, expected_order.size());
        EXPECT_EQ(rebuilt, entries);
    }
}

}  // namespace
}  // namespace zema
