#include "zipper/limited_archive_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "zipper/zip_packer.h"

namespace zema {
namespace {

using testing::TempDir;

class LimitedArchiveFileTest : public ::testing::Test {
protected:
    int create(const std::string& name) {
        path_ = dir_.join(name);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << path_;
        return fd;
    }
    std::string contents() const { return TempDir::read_file(path_).value_or("<missing>"); }

    TempDir dir_;
    std::string path_;
};

std::string pattern(size_t size, char seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>(i * 7));
    return bytes;
}

// The writer patches each entry's header after its data and jumps back, so the
// buffered file must end up byte for byte like a plain file under any mix of writes
// and seeks, including writes that straddle the buffered range and leave holes.
TEST_F(LimitedArchiveFileTest, EndsUpLikeAPlainFileUnderMixedWritesAndSeeks) {
    LimitedArchiveFile file(create("mixed.bin"), kArchiveLimitBytes);
    std::string model;
    uint64_t position = 0;
    std::mt19937 random(20240611);
    const size_t sizes[] = {1,
                            2,
                            4,
                            12,
                            30,
                            700,
                            LimitedArchiveFile::kBufferBytes - 1,
                            LimitedArchiveFile::kBufferBytes,
                            LimitedArchiveFile::kBufferBytes + 5,
                            100000};
    for (int step = 0; step < 3000; ++step) {
        const unsigned action = random() % 10;
        if (action < 6) {
            const size_t size = sizes[random() % std::size(sizes)];
            const std::string bytes = pattern(size, static_cast<char>(step));
            ASSERT_EQ(file.write(bytes.data(), bytes.size()), size) << "step " << step;
            if (model.size() < position + size) model.resize(position + size, '\0');
            model.replace(position, size, bytes);
            position += size;
        } else if (action < 7) {
            position = model.empty() ? 0 : random() % (model.size() + 1);
            ASSERT_TRUE(file.seek(static_cast<int64_t>(position), SEEK_SET));
        } else if (action < 8) {
            const int64_t back = static_cast<int64_t>(std::min<uint64_t>(position, random() % 100));
            position -= static_cast<uint64_t>(back);
            ASSERT_TRUE(file.seek(-back, SEEK_CUR));
        } else if (action < 9) {
            // Forward over bytes already written, or past the end.
            const int64_t forward = random() % 100;
            position += static_cast<uint64_t>(forward);
            ASSERT_TRUE(file.seek(forward, SEEK_CUR));
        } else {
            // Beyond the end leaves a hole that reads back as zeros.
            const int64_t past_end = random() % 3 == 0 ? 17 : 0;
            position = model.size() + static_cast<uint64_t>(past_end);
            ASSERT_TRUE(file.seek(past_end, SEEK_END));
        }
        ASSERT_EQ(file.tell(), position);
    }
    ASSERT_TRUE(file.flush());
    EXPECT_EQ(file.failure(), ArchiveFailure::None);
    EXPECT_EQ(file.highest_end(), model.size());
    file.close();
    // Only the first difference: printing megabytes of both sides helps nobody.
    const std::string actual = contents();
    ASSERT_EQ(actual.size(), model.size());
    const auto differ = std::mismatch(actual.begin(), actual.end(), model.begin());
    EXPECT_TRUE(differ.first == actual.end()) << "first difference at " << (differ.first - actual.begin());
}

struct LimitCase {
    const char* name;
    uint64_t limit;
    // Writes of these sizes in order, each preceded by a seek to the given offset (-1: stay).
    std::vector<std::pair<int64_t, size_t>> writes;
    size_t accepted_writes;
};

// A write is refused whole when it would end past the limit, and from then on every
// write is refused, even one that would fit, so a lost error cannot let the writer go on.
TEST_F(LimitedArchiveFileTest, RefusesWritesPastTheLimitAndEverythingAfter) {
    const LimitCase cases[] = {
        {"ends exactly at the limit", 100, {{-1, 60}, {-1, 40}}, 2},
        {"one byte past", 100, {{-1, 60}, {-1, 41}, {-1, 1}}, 1},
        {"large write past", 1000, {{-1, 10}, {-1, 70000}, {-1, 1}}, 1},
        {"first write too large", 5, {{-1, 6}, {-1, 1}}, 0},
        {"seek past the limit", 100, {{99, 1}, {100, 1}, {0, 1}}, 1},
        {"patching a header after the failure", 100, {{-1, 90}, {-1, 20}, {4, 4}}, 1},
        {"zero limit", 0, {{-1, 1}}, 0},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        LimitedArchiveFile file(create(std::string("limit-") + std::to_string(&c - cases)), c.limit);
        for (size_t i = 0; i < c.writes.size(); ++i) {
            const auto& [offset, size] = c.writes[i];
            if (offset >= 0) {
                ASSERT_TRUE(file.seek(offset, SEEK_SET));
            }
            const std::string bytes(size, 'x');
            EXPECT_EQ(file.write(bytes.data(), bytes.size()), i < c.accepted_writes ? size : 0u)
                << "write " << i;
        }
        const bool all_accepted = c.accepted_writes == c.writes.size();
        EXPECT_EQ(file.failure(), all_accepted ? ArchiveFailure::None : ArchiveFailure::LimitExceeded);
        EXPECT_EQ(file.flush(), all_accepted);
        EXPECT_LE(file.highest_end(), c.limit);
        file.close();
        EXPECT_LE(contents().size(), c.limit);
    }
}

TEST_F(LimitedArchiveFileTest, RecordsTheFirstSystemErrorAndRefusesLaterWrites) {
    struct Case {
        const char* name;
        size_t first_write;
    };
    // Small writes fail when the buffer is written out, large ones at once.
    for (const Case& c : {Case{"buffered", 100}, Case{"direct", LimitedArchiveFile::kBufferBytes * 2}}) {
        SCOPED_TRACE(c.name);
        int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        if (fd < 0) GTEST_SKIP() << "no /dev/full";
        LimitedArchiveFile file(fd, kArchiveLimitBytes);
        const std::string bytes(c.first_write, 'x');
        const bool accepted = file.write(bytes.data(), bytes.size()) == bytes.size();
        EXPECT_EQ(accepted, c.first_write < LimitedArchiveFile::kBufferBytes);
        EXPECT_FALSE(file.flush());
        EXPECT_EQ(file.failure(), ArchiveFailure::SystemError);
        EXPECT_EQ(file.failure_errno(), ENOSPC);
        EXPECT_EQ(file.write("y", 1), 0u);
        // A limit breach after the disk error does not replace the first cause.
        ASSERT_TRUE(file.seek(static_cast<int64_t>(kArchiveLimitBytes), SEEK_SET));
        EXPECT_EQ(file.write("z", 1), 0u);
        EXPECT_EQ(file.failure(), ArchiveFailure::SystemError);
    }
}

// A header the writer must not have refused half-way gets its room claimed first.
TEST_F(LimitedArchiveFileTest, ReserveRefusesPastTheLimitOrMakesRoomInTheBuffer) {
    LimitedArchiveFile file(create("reserve.bin"), 100);
    ASSERT_EQ(file.write("0123456789", 10), 10u);
    EXPECT_TRUE(file.reserve(90));
    EXPECT_EQ(file.failure(), ArchiveFailure::None);
    EXPECT_FALSE(file.reserve(91));
    EXPECT_EQ(file.failure(), ArchiveFailure::LimitExceeded);
    EXPECT_EQ(file.write("x", 1), 0u);

    int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    LimitedArchiveFile full(fd, kArchiveLimitBytes);
    const std::string almost(LimitedArchiveFile::kBufferBytes - 10, 'x');
    ASSERT_EQ(full.write(almost.data(), almost.size()), almost.size());
    EXPECT_TRUE(full.reserve(10));
    // No room left: the buffered bytes must go out first, and the full disk says no.
    EXPECT_FALSE(full.reserve(11));
    EXPECT_EQ(full.failure(), ArchiveFailure::SystemError);
    EXPECT_EQ(full.failure_errno(), ENOSPC);
}

TEST_F(LimitedArchiveFileTest, AbandonedFileWritesNothingMore) {
    LimitedArchiveFile file(create("abandoned.bin"), kArchiveLimitBytes);
    ASSERT_EQ(file.write("kept", 4), 4u);
    ASSERT_TRUE(file.flush());
    ASSERT_EQ(file.write("dropped", 7), 7u);
    file.abandon();
    EXPECT_EQ(file.write("later", 5), 0u);
    EXPECT_FALSE(file.flush());
    file.close();
    EXPECT_EQ(contents(), "kept");
}

}  // namespace
}  // namespace zema
