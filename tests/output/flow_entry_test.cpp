// Opening a flow file's entry: what a first open leaves of an earlier run
// (nothing, and nothing made from it), what a reopen keeps (everything),
// which flags reach the system call, and that a failure is named and
// counted once per flow.
#include "output/flow_entry.h"
#include "output/output_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "output/writer_pool.h"
#include "test_util.h"

namespace {

int plain_open(const char *path, int flags) { return ::open(path, flags, 0644); }

// Opens and closes at once; the failure when the open fails.
open_failure open_and_close(const flow_file &file, const std::string &path, const derived_files_remover *remover) {
    int fd = -1;
    open_failure error;
    if (open_flow_entry(file, path, working_directory(), plain_open, remover, &fd, &error)) ::close(fd);
    return error;
}

struct earlier_run_case {
    const char *what;
    const char *left_in_file;  // by an earlier run, or null for no file
    bool reopen;               // created earlier in this run
    bool calls_remover;
    const char *file_after;
};

const earlier_run_case earlier_run_cases[] = {
    {"a first open of an earlier run's file", "an earlier run's flow", false, true, ""},
    {"a first open of an empty file", "", false, false, ""},
    {"a first open with no file there", nullptr, false, false, ""},
    {"a reopen", "this run's bytes", true, false, "this run's bytes"},
};

TEST(flow_entry, only_a_first_open_empties_an_earlier_runs_file_and_what_was_made_from_it) {
    for (const earlier_run_case &c : earlier_run_cases) {
        for (bool with_remover : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (with_remover ? "" : ", no remover set"));
            scratch_dir dir;
            const std::string path = dir.file("flow");
            if (c.left_in_file) {
                ASSERT_TRUE(write_file(path, c.left_in_file));
            }
            std::vector<std::string> removed_for;
            const derived_files_remover recording = [&removed_for](const output_directory &,
                                                                   const std::string &flow_path) {
                removed_for.push_back(flow_path);
            };
            flow_file file;
            file.created = c.reopen;
            const open_failure error = open_and_close(file, path, with_remover ? &recording : nullptr);
            EXPECT_FALSE(error.failed());
            EXPECT_EQ(read_file(path), c.file_after);
            const bool called = with_remover && c.calls_remover;
            EXPECT_EQ(removed_for, called ? std::vector<std::string>{path} : std::vector<std::string>{});
        }
    }
}

TEST(flow_entry, an_empty_remover_is_no_remover) {
    scratch_dir dir;
    const std::string path = dir.file("flow");
    ASSERT_TRUE(write_file(path, "an earlier run's flow"));
    const derived_files_remover none;
    flow_file file;
    EXPECT_FALSE(open_and_close(file, path, &none).failed());
    EXPECT_EQ(read_file(path), "");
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
    int fd = -1;
    open_failure error;
    ASSERT_TRUE(open_flow_entry(file, path, working_directory(), recording, nullptr, &fd, &error));
    ::close(fd);
    ASSERT_EQ(unlink(path.c_str()), 0);
    file.created = true;
    fd = -1;
    EXPECT_FALSE(open_flow_entry(file, path, working_directory(), recording, nullptr, &fd, &error));
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error.what, open_failure::kind::system_error);
    EXPECT_EQ(error.error_number, ENOENT);
    ASSERT_EQ(flags_seen.size(), 2u);
    for (int flags : flags_seen) {
        EXPECT_EQ(flags & (O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_WRONLY),
                  O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_WRONLY);
        EXPECT_EQ(flags & O_TRUNC, 0);  // the entry is checked before anything in it changes
    }
    EXPECT_NE(flags_seen[0] & O_CREAT, 0);
    EXPECT_EQ(flags_seen[1] & O_CREAT, 0);
}

// A refusal is its own outcome: no system number stands for it.
TEST(flow_entry, an_entry_that_is_not_a_plain_file_is_refused_and_left_as_it_is) {
    scratch_dir dir;
    const std::string path = dir.file("flow");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);  // the open itself succeeds
    ASSERT_GE(reader, 0);
    std::vector<std::string> removed_for;
    const derived_files_remover recording = [&removed_for](const output_directory &, const std::string &flow_path) {
        removed_for.push_back(flow_path);
    };
    flow_file file;
    testing::internal::CaptureStderr();
    const open_failure error = open_and_close(file, path, &recording);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "brisand: " + path + ": not a regular file; refused\n");
    EXPECT_TRUE(error.refused());
    EXPECT_EQ(error.error_number, 0);
    EXPECT_TRUE(removed_for.empty());
    ::close(reader);
}

TEST(flow_entry, a_failure_is_named_and_counted_once_per_flow) {
    std::atomic<uint64_t> failures{0};
    flow_file file;
    const std::string path = "out/flow";
    testing::internal::CaptureStderr();
    note_open_failure(file, path, open_failure{open_failure::kind::system_error, ENOSPC}, failures);
    note_open_failure(file, path, open_failure{open_failure::kind::system_error, EMFILE}, failures);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "brisand: out/flow: No space left on device\n");
    EXPECT_EQ(failures.load(), 1u);
    EXPECT_EQ(file.open_error.error_number, EMFILE);  // the record gives the latest reason

    flow_file refused;
    testing::internal::CaptureStderr();
    note_open_failure(refused, path, open_failure{open_failure::kind::refused_entry, 0}, failures);
    // The refusal was named where it was found, with what the entry is.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(failures.load(), 2u);
    EXPECT_TRUE(refused.open_error.refused());
}

}  // namespace
