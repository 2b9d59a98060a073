// The ring of flow files: what it refuses to open, what a failed open
// leaves behind, reopening without truncation, the budget, and closing the
// oldest file first.
#include "output/file_ring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

const std::string victim_text = "precious";

struct entry_case {
    const char *what;
    std::function<void(const std::string &path, const std::string &victim)> make;
    open_failure expected;  // open_error after the failed open
};

open_failure system_error(int error_number) { return open_failure{open_failure::kind::system_error, error_number}; }
const open_failure refused_entry{open_failure::kind::refused_entry, 0};

std::vector<entry_case> hostile_entries() {
    return {
        {"symbolic link to a victim",
         [](const std::string &p, const std::string &v) { ASSERT_EQ(symlink(v.c_str(), p.c_str()), 0); },
         system_error(ELOOP)},
        {"dangling symbolic link",
         [](const std::string &p, const std::string &) { ASSERT_EQ(symlink("/nonexistent/x", p.c_str()), 0); },
         system_error(ELOOP)},
        {"hard link to a victim",
         [](const std::string &p, const std::string &v) { ASSERT_EQ(link(v.c_str(), p.c_str()), 0); }, refused_entry},
        {"FIFO without a reader",
         [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, system_error(ENXIO)},
        {"directory", [](const std::string &p, const std::string &) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
         system_error(EISDIR)},
        {"name longer than NAME_MAX", [](const std::string &, const std::string &) {}, system_error(ENAMETOOLONG)},
        {"missing directory", [](const std::string &, const std::string &) {}, system_error(ENOENT)},
    };
}

// The entry to open: made as the case says, beside a victim it may point at.
std::string make_entry(const entry_case &c, const scratch_dir &dir, const std::string &victim) {
    std::string path = dir.file("flow");
    if (c.expected.error_number == ENAMETOOLONG) path = dir.file(std::string(NAME_MAX + 1, 'n'));
    if (c.expected.error_number == ENOENT) path = dir.file("missing/flow");
    c.make(path, victim);
    return path;
}

// Alone, the ring's open fails at once. With writers the open is the
// writer's: the ring counts the file as open, the segments queued for it
// are lost with it, and the reason shows on the file once its writes are
// waited for; the name is taken as soon as the open is queued.
TEST(file_ring, entries_that_are_not_plain_files_of_their_own_are_refused) {
    for (unsigned threads : {0u, 2u}) {
        for (const entry_case &c : hostile_entries()) {
            SCOPED_TRACE(std::string(c.what) + (threads ? ", with writers" : ", alone"));
            scratch_dir dir;
            const std::string victim = dir.file("victim");
            ASSERT_TRUE(write_file(victim, victim_text));
            const std::string path = make_entry(c, dir, victim);

            output_directory ring_directory;

            file_ring ring{ring_directory};
            ring.max_fds = 4;
            ring.start_writers(threads);
            ASSERT_EQ(ring.writers.threads(), threads);
            flow_file file;
            const uint8_t data[] = {'x', 'y'};
            testing::internal::CaptureStderr();
            for (uint64_t attempt = 0; attempt < 2; attempt++) {  // named and counted once
                EXPECT_EQ(ring.open(file, path, 1), threads > 0);
                if (ring.is_open(file)) ring.write(file, data, sizeof data, 2 * attempt, nullptr);
                ring.close(file);
            }
            ring.wait_written(file);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(file.open_error.what, c.expected.what);
            EXPECT_EQ(file.open_error.error_number, c.expected.error_number);
            EXPECT_EQ(ring.files_not_opened(), 1u);
            EXPECT_EQ(ring.write_failures(), 0u);
            EXPECT_FALSE(file.created);
            EXPECT_EQ(file.fd, -1);
            EXPECT_EQ(ring.created_files.contains(1), threads > 0);
            EXPECT_EQ(ring.open_count(), 0u);
            size_t named = err.find(path + ": ");
            EXPECT_NE(named, std::string::npos) << err;
            EXPECT_EQ(err.find(path + ": ", named + 1), std::string::npos) << err;
            EXPECT_EQ(read_file(victim), victim_text);
        }
    }
}

TEST(file_ring, a_fifo_with_a_reader_is_refused_without_blocking) {
    scratch_dir dir;
    const std::string path = dir.file("flow");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    output_directory ring_directory;
    file_ring ring{ring_directory};
    ring.max_fds = 4;
    flow_file file;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ring.open(file, path, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "brisand: " + path + ": not a regular file; refused\n");
    EXPECT_TRUE(file.open_error.refused());
    close(reader);
}

TEST(file_ring, a_new_file_is_truncated_and_a_reopened_one_kept) {
    for (unsigned threads : {0u, 2u}) {
        SCOPED_TRACE(threads);
        scratch_dir dir;
        const std::string path = dir.file("flow");
        ASSERT_TRUE(write_file(path, "left by an earlier run"));
        output_directory ring_directory;
        file_ring ring{ring_directory};
        ring.max_fds = 4;
        ring.start_writers(threads);
        flow_file file;
        ASSERT_TRUE(ring.open(file, path, 7));
        EXPECT_TRUE(ring.created_files.contains(7));
        const uint8_t data[] = {'a', 'b', 'c'};
        ring.write(file, data, 3, 0, nullptr);
        ring.close(file);
        EXPECT_FALSE(ring.is_open(file));
        ring.wait_written(file);
        EXPECT_EQ(read_file(path), "abc");
        ASSERT_TRUE(ring.open(file, path, 7));
        ring.write(file, data, 1, 5, nullptr);
        ring.close_all();
        EXPECT_EQ(read_file(path), std::string("abc\0\0a", 6));
        EXPECT_EQ(ring.write_failures(), 0u);
        EXPECT_TRUE(file.created);
    }
}

// Whoever makes files from flow files is told, through the ring, when an
// earlier run's flow file is emptied: once, on the first open, by the
// thread that makes it (the flow's writer, with writers).
TEST(file_ring, the_files_made_from_an_earlier_runs_flow_file_are_removed_through_the_ring) {
    for (unsigned threads : {0u, 2u}) {
        SCOPED_TRACE(threads);
        scratch_dir dir;
        const std::string path = dir.file("flow");
        const std::string derived = path + "-made-from-it";
        ASSERT_TRUE(write_file(path, "left by an earlier run"));
        ASSERT_TRUE(write_file(derived, "made by an earlier run"));
        output_directory ring_directory;
        file_ring ring{ring_directory};
        ring.max_fds = 4;
        std::atomic<int> calls{0};
        ring.remove_derived_files = [&calls](const output_directory &directory, const std::string &flow_path) {
            calls++;
            directory.remove(flow_path + "-made-from-it");
        };
        ring.start_writers(threads);
        flow_file file;
        ASSERT_TRUE(ring.open(file, path, 1));
        ring.close(file);
        ring.wait_written(file);
        ASSERT_TRUE(write_file(derived, "made by this run"));
        ASSERT_TRUE(ring.open(file, path, 1));
        ring.close_all();
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(read_file(derived), "made by this run");
        EXPECT_EQ(read_file(path), "");
    }
}

// The output directory removed while the run goes on: the file made before
// cannot be reopened, and that is counted like a file never made.
TEST(file_ring, a_reopen_after_the_directory_went_is_counted) {
    scratch_dir dir;
    const std::string sub = dir.file("out");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    const std::string path = sub + "/flow";
    output_directory ring_directory;
    file_ring ring{ring_directory};
    ring.max_fds = 4;
    flow_file file;
    ASSERT_TRUE(ring.open(file, path, 1));
    ring.close(file);
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ring.open(file, path, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "brisand: " + path + ": No such file or directory\n");
    EXPECT_TRUE(file.created);
    EXPECT_EQ(file.open_error.what, open_failure::kind::system_error);
    EXPECT_EQ(file.open_error.error_number, ENOENT);
    EXPECT_EQ(ring.files_not_opened(), 1u);
}

TEST(file_ring, the_oldest_file_is_closed_first_whatever_the_order_of_opening) {
    scratch_dir dir;
    output_directory ring_directory;
    file_ring ring{ring_directory};
    ring.max_fds = 2;
    std::vector<flow_file> files(3);
    std::vector<std::string> paths;
    for (int i = 0; i < 3; i++) {
        paths.push_back(dir.file("f" + std::to_string(i)));
        files[size_t(i)].age = uint32_t(10 - i);  // the last made is the oldest
    }
    ASSERT_TRUE(ring.open(files[0], paths[0], 1));
    ASSERT_TRUE(ring.open(files[2], paths[2], 3));
    ASSERT_TRUE(ring.open(files[1], paths[1], 2));
    EXPECT_EQ(ring.open_count(), 2u);
    EXPECT_FALSE(ring.is_open(files[2]));
    EXPECT_TRUE(ring.is_open(files[0]));
    EXPECT_TRUE(ring.is_open(files[1]));
    ring.close_all();
    EXPECT_EQ(ring.open_count(), 0u);
}

}  // namespace
