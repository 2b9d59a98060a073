// Opening a flow file's entry: what a first open leaves of an earlier run
// (nothing), what a reopen keeps (everything), which flags reach the
// system call, and that a failure is named and counted once per flow.
#include "output/flow_entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "test_util.h"
#include "output/writer_pool.h"

namespace {

int plain_open(const char *path, int flags) { return ::open(path, flags, 0644); }

TEST(flow_entry, a_first_open_empties_an_earlier_runs_file_and_objects_and_a_reopen_keeps_them) {
    scratch_dir dir;
    const std::string path = dir.file("flow");
    const std::string object = path + "-HTTP-1-BODY";
    ASSERT_TRUE(write_file(path, "an earlier run's flow"));
    ASSERT_TRUE(write_file(object, "an earlier run's object"));
    flow_file file;
    int fd = open_flow_entry(file, path, plain_open);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(read_file(path), "");
    EXPECT_NE(access(object.c_str(), F_OK), 0);

    ASSERT_TRUE(write_file(path, "this run's bytes"));
    ASSERT_TRUE(write_file(object, "this run's object"));
    file.created = true;
    fd = open_flow_entry(file, path, plain_open);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(read_file(path), "this run's bytes");
    EXPECT_EQ(read_file(object), "this run's object");
}

// A reopen must not create: a file that went away since is a failure to
// report, not a new empty file.
TEST(flow_entry, only_a_first_open_creates_and_none_follows_links_or_blocks) {
    scratch_dir dir;
    const std::string path = dir.file("flow");
    std::vector<int> flags_seen;
    auto recording = [&flags_seen](const char *name, int flags) {
        flags_seen.push_back(flags);
        return ::open(name, flags, 0644);
    };
    flow_file file;
    int fd = open_flow_entry(file, path, recording);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(unlink(path.c_str()), 0);
    file.created = true;
    EXPECT_EQ(open_flow_entry(file, path, recording), -ENOENT);
    ASSERT_EQ(flags_seen.size(), 2u);
    for (int flags : flags_seen) {
        EXPECT_EQ(flags & (O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_WRONLY),
                  O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_WRONLY);
        EXPECT_EQ(flags & O_TRUNC, 0);  // the entry is checked before anything in it changes
    }
    EXPECT_NE(flags_seen[0] & O_CREAT, 0);
    EXPECT_EQ(flags_seen[1] & O_CREAT, 0);
}

TEST(flow_entry, a_failure_is_named_and_counted_once_per_flow) {
    std::atomic<uint64_t> failures{0};
    flow_file file;
    const std::string path = "out/flow";
    testing::internal::CaptureStderr();
    note_open_failure(file, path, ENOSPC, failures);
    note_open_failure(file, path, EMFILE, failures);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "out/flow: No space left on device\n");
    EXPECT_EQ(failures.load(), 1u);
    EXPECT_EQ(file.open_errno, EMFILE);  // the record gives the latest reason

    flow_file refused;
    testing::internal::CaptureStderr();
    note_open_failure(refused, path, flow_file::refused_entry, failures);
    // The refusal was named where it was found, with what the entry is.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(failures.load(), 2u);
}

}  // namespace
