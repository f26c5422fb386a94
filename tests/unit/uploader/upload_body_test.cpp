#include "uploader/upload_body.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/path_util.h"
#include "support/temp_dir.h"

namespace zema {
namespace {

using testing::TempDir;

class FileDescriptor {
public:
    explicit FileDescriptor(const std::string& path, int flags = O_RDONLY)
        : fd_(::open(path.c_str(), flags)) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::string pattern_bytes(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return out;
}

// Drains the reader with requests of one size; checks that each delivered byte is counted.
std::string drain(UploadBodyReader& reader, size_t request_size, std::atomic<uint64_t>& sent) {
    std::string out;
    std::vector<char> buffer(request_size);
    for (int guard = 0; guard < 10'000'000; ++guard) {
        uint64_t before = sent.load();
        Result<size_t> got = reader.read(buffer.data(), buffer.size());
        EXPECT_TRUE(got) << (got ? "" : got.error());
        if (!got || got.value() == 0) break;
        EXPECT_EQ(sent.load() - before, got.value());
        out.append(buffer.data(), got.value());
    }
    return out;
}

TEST(UploadBodyReader, StreamsPreambleFileAndEpilogueWhateverTheRequestSize) {
    TempDir dir;
    const std::string content = pattern_bytes(200'003);
    FileDescriptor file(dir.write_file("data.bin", content));
    for (size_t request_size : {size_t{1}, size_t{7}, size_t{4096}, size_t{1 << 20}}) {
        std::atomic<uint64_t> sent{0};
        UploadBodyReader reader("PRE", file.get(), content.size(), "EPI", &sent);
        EXPECT_EQ(reader.size(), 3 + content.size() + 3);
        std::string body = drain(reader, request_size, sent);
        EXPECT_EQ(body, "PRE" + content + "EPI") << request_size;
        EXPECT_EQ(sent.load(), reader.size());
        char extra[8];
        Result<size_t> after = reader.read(extra, sizeof extra);
        ASSERT_TRUE(after);
        EXPECT_EQ(after.value(), 0u);
        EXPECT_EQ(sent.load(), reader.size());
    }
}

TEST(UploadBodyReader, AnEmptyFileStillGetsTheWholeFrame) {
    TempDir dir;
    FileDescriptor file(dir.write_file("empty.txt"));
    std::atomic<uint64_t> sent{0};
    UploadBodyReader reader("PRE", file.get(), 0, "EPI", &sent);
    EXPECT_EQ(drain(reader, 64, sent), "PREEPI");
    EXPECT_EQ(sent.load(), 6u);
}

TEST(UploadBodyReader, SendsExactlyTheAnnouncedSizeOfAGrowingFile) {
    TempDir dir;
    const std::string path = dir.write_file("growing.log", "0123456789");
    FileDescriptor file(path);
    std::atomic<uint64_t> sent{0};
    UploadBodyReader reader("<", file.get(), 10, ">", &sent);
    FileDescriptor appender(path, O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(appender.get(), "LATE BYTES", 10), 10);
    EXPECT_EQ(drain(reader, 4, sent), "<0123456789>");
    EXPECT_EQ(sent.load(), reader.size());
}

TEST(UploadBodyReader, AFileThatShrinksIsAFailureNotAShortBody) {
    TempDir dir;
    const std::string path = dir.write_file("shrinking.bin", pattern_bytes(10'000));
    FileDescriptor file(path);
    std::atomic<uint64_t> sent{0};
    UploadBodyReader reader("PRE", file.get(), 10'000, "EPI", &sent);
    char buffer[1000];
    ASSERT_TRUE(reader.read(buffer, sizeof buffer));
    ASSERT_EQ(::truncate(path.c_str(), 2000), 0);
    Result<size_t> got = reader.read(buffer, sizeof buffer);
    ASSERT_TRUE(got);  // bytes 997..1996 still exist
    uint64_t counted = sent.load();
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) {
        Result<size_t> next = reader.read(buffer, sizeof buffer);
        if (!next) {
            failed = true;
            EXPECT_NE(next.error().find("2000"), std::string::npos) << next.error();
        } else {
            ASSERT_GT(next.value(), 0u) << "the reader must not end the body early";
            counted = sent.load();
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(sent.load(), counted) << "a failed read counts nothing";
    EXPECT_LT(sent.load(), reader.size());
}

TEST(UploadBodyReader, AReadErrorIsReportedWithTheSystemsText) {
    TempDir dir;
    FileDescriptor folder(dir.make_dir("folder"), O_RDONLY | O_DIRECTORY);
    std::atomic<uint64_t> sent{0};
    UploadBodyReader reader("PRE", folder.get(), 100, "EPI", &sent);
    char buffer[64];
    Result<size_t> got = reader.read(buffer, sizeof buffer);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), system_error_text(EISDIR));
    EXPECT_EQ(sent.load(), 0u);
}

TEST(UploadBodyReader, RestartSendsEverythingAgainAndRecountsFromZero) {
    TempDir dir;
    FileDescriptor file(dir.write_file("a.txt", "hello world"));
    std::atomic<uint64_t> sent{0};
    UploadBodyReader reader("[", file.get(), 11, "]", &sent);
    char buffer[6];
    ASSERT_TRUE(reader.read(buffer, sizeof buffer));
    ASSERT_EQ(sent.load(), 6u);
    reader.restart();
    EXPECT_EQ(sent.load(), 0u);
    EXPECT_EQ(drain(reader, 5, sent), "[hello world]");
    EXPECT_EQ(sent.load(), 13u);
}

}  // namespace
}  // namespace zema
