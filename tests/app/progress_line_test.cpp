// The progress display: its text for inputs of known and unknown size, and
// that it stays silent where standard error is not a terminal.
#include "app/progress_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

progress_counts counts_of(uint64_t read, uint64_t total) {
    progress_counts counts;
    counts.bytes_read = read;
    counts.bytes_total = total;
    counts.packets = 1234;
    counts.open_flows = 56;
    counts.files_written = 78;
    return counts;
}

TEST(ProgressText, ShareAndTimeLeftOrRate) {
    const char *rest = ", 1234 packets, 56 flows open, 78 files";
    struct {
        uint64_t read, total;
        double elapsed;
        std::string expected;
    } cases[] = {
        {256ull << 20, 1ull << 30, 10, "256.0 MiB of 1.0 GiB (25%, 0:00:30 left)"},
        {1ull << 30, 1ull << 30, 10, "1.0 GiB of 1.0 GiB (100%, 0:00:00 left)"},
        // A file that grew while it was read: never past 100%.
        {3ull << 30, 1ull << 30, 10, "3.0 GiB of 1.0 GiB (100%, 0:00:00 left)"},
        {0, 1000, 2, "0 B of 1000 B (0%)"},
        {5ull << 20, 0, 2, "5.0 MiB read (2.5 MiB/s)"},
        {512, 0, 0, "512 B read"},
        {3600ull << 20, 7200ull << 20, 3725, "3.5 GiB of 7.0 GiB (50%, 1:02:05 left)"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.expected + rest, progress_text(counts_of(c.read, c.total), c.elapsed));
}

TEST(ProgressLine, NothingWhereTheDescriptorIsNoTerminal) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    {
        progress_line line(fds[1], true);
        EXPECT_FALSE(line.due());
        line.draw(counts_of(1, 2));
        line.erase();
    }
    close(fds[1]);
    char buffer[16];
    EXPECT_EQ(0, read(fds[0], buffer, sizeof(buffer)));
    close(fds[0]);
}

}  // namespace
