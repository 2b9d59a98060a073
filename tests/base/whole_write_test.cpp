// A whole write: through a pipe in pieces larger than it holds, and the
// failure's errno.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "base/whole_write.h"

namespace {

TEST(write_whole, a_text_larger_than_the_pipe_arrives_whole) {
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    const std::string text(1 << 20, 'x');  // many times a pipe's buffer: short writes
    std::string read_back;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = read(ends[0], buffer, sizeof buffer)) > 0) read_back.append(buffer, size_t(n));
    });
    EXPECT_TRUE(write_whole(ends[1], text.data(), text.size()));
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_EQ(text, read_back);
}

TEST(write_whole, failures_keep_their_errno) {
    signal(SIGPIPE, SIG_IGN);
    int ends[2];
    ASSERT_EQ(0, pipe(ends));
    close(ends[0]);
    EXPECT_FALSE(write_whole(ends[1], "x", 1));
    EXPECT_EQ(EPIPE, errno);
    close(ends[1]);
    EXPECT_FALSE(write_whole(-1, "x", 1));
    EXPECT_EQ(EBADF, errno);
}

}  // namespace
