// The double-buffered writer: what is written, through room and append,
// in pieces smaller and larger than a chunk, arrives whole and in order;
// a failed write is told with its errno; the caller's signal mask is kept.
#include "base/double_buffered_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "test_util.h"

namespace {

// Text whose every byte says where it is, so a lost or doubled piece shows.
std::string numbered_text(size_t bytes, size_t from) {
    std::string text;
    for (size_t i = 0; i < bytes; i++) text += char('a' + (from + i) % 23);
    return text;
}

TEST(double_buffered_writer, pieces_of_every_size_arrive_in_order) {
    const struct {
        size_t chunk_bytes;
        size_t piece_bytes[4];
    } cases[] = {
        {64, {1, 63, 64, 65}},           // around a chunk
        {64, {100, 300, 7, 81}},         // larger than a buffer: room of their own
        {1 << 20, {4096, 1, 80000, 3}},  // the default's size, many pieces to a chunk
    };
    for (const auto &c : cases) {
        scratch_dir dir;
        const std::string path = dir.file("out");
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::string expected;
        {
            double_buffered_writer writer(fd, c.chunk_bytes);
            for (int round = 0; round < 200; round++) {
                const size_t bytes = c.piece_bytes[round % 4];
                const std::string piece = numbered_text(bytes, expected.size());
                if (round % 2) {
                    writer.append(piece);
                } else {
                    // Room asked for more than is written, as a row's most.
                    char *at = writer.room(2 * bytes + 10);
                    memcpy(at, piece.data(), piece.size());
                    writer.wrote_to(at + piece.size());
                }
                expected += piece;
            }
            EXPECT_TRUE(writer.finish());
            EXPECT_EQ(0, writer.failure);
        }
        close(fd);
        EXPECT_EQ(expected, read_file(path)) << "chunk " << c.chunk_bytes;
    }
}

TEST(double_buffered_writer, a_failed_write_is_told_with_its_errno) {
    scratch_dir dir;
    const std::string path = dir.file("read-only");
    ASSERT_TRUE(write_file(path, ""));
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    double_buffered_writer writer(fd, 64);
    for (int i = 0; i < 100; i++) writer.append(std::string(50, 'x'));  // many hand-overs after the failure
    EXPECT_FALSE(writer.finish());
    EXPECT_EQ(EBADF, writer.failure);
    EXPECT_FALSE(writer.finish());  // and it stays told
    close(fd);
}

TEST(double_buffered_writer, keeps_the_callers_signal_mask_and_a_thread_of_its_own) {
    sigset_t before, after;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    {
        double_buffered_writer writer(-1);
        EXPECT_TRUE(writer.threaded());
        pthread_sigmask(SIG_SETMASK, nullptr, &after);
        EXPECT_FALSE(sigismember(&after, SIGINT));
        EXPECT_FALSE(sigismember(&after, SIGTERM));
        EXPECT_TRUE(writer.finish());  // nothing was written
    }
    EXPECT_EQ(sigismember(&before, SIGINT), sigismember(&after, SIGINT));
}

}  // namespace
