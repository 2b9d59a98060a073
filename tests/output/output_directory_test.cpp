// The output directory: opened once, refusing what is not a directory of
// its own, names relative to it, the run's lock, the fan-out names.
#include "output/output_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "test_util.h"

namespace {

TEST(output_directory, what_is_not_a_directory_of_its_own_is_refused_with_its_reason) {
    scratch_dir dir;
    ASSERT_TRUE(write_file(dir.file("plain"), ""));
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
    const struct {
        std::string path;
        bool create;
        std::string error;  // empty: opened
    } cases[] = {
        {dir.file("real"), false, ""},
        {dir.file("made"), true, ""},
        {dir.file("absent"), false, "cannot open " + dir.file("absent") + ": No such file or directory"},
        {dir.file("absent/deeper"), true, "cannot create " + dir.file("absent/deeper") + ": No such file or directory"},
        {dir.file("plain"), true, "outdir is not a directory: " + dir.file("plain")},
        {dir.file("link"), true, dir.file("link") + ": a symbolic link; not used as the output directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        output_directory directory;
        std::string error;
        EXPECT_EQ(directory.open(c.path, c.create, &error), c.error.empty());
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(directory.is_open(), c.error.empty());
    }
}

// Once opened, the directory is the one named at the start, whatever is
// put in its place under its name afterwards.
TEST(output_directory, files_go_to_the_directory_opened_even_after_it_is_renamed) {
    scratch_dir dir;
    const std::string out = dir.file("out");
    output_directory directory;
    std::string error;
    ASSERT_TRUE(directory.open(out, true, &error)) << error;
    ASSERT_EQ(rename(out.c_str(), dir.file("moved").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("theirs").c_str(), 0755), 0);
    ASSERT_EQ(symlink(dir.file("theirs").c_str(), out.c_str()), 0);
    const std::string flow = path_in_directory(out, "flow");
    EXPECT_STREQ(directory.relative(flow), "flow");
    int fd = directory.open_file(flow.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    EXPECT_EQ(directory.status(flow, &st), 0);
    EXPECT_TRUE(file_exists(dir.file("moved/flow")));
    EXPECT_EQ(list_dir(dir.file("theirs")), std::vector<std::string>{});
    EXPECT_EQ(directory.remove(flow), 0);
    EXPECT_FALSE(file_exists(dir.file("moved/flow")));
}

TEST(output_directory, names_are_made_and_taken_apart_the_same_way) {
    EXPECT_EQ(path_in_directory(".", "f"), "f");
    EXPECT_EQ(path_in_directory("out", "f"), "out/f");
    EXPECT_EQ(path_in_directory("/abs/out", "00/f"), "/abs/out/00/f");
    output_directory unopened;
    EXPECT_EQ(unopened.descriptor(), AT_FDCWD);
    EXPECT_STREQ(unopened.relative(std::string("out/f")), "out/f");  // the working directory's
}

TEST(output_directory, a_second_lock_is_refused_until_the_first_is_given_back) {
    scratch_dir dir;
    std::string error;
    output_directory first, second;
    ASSERT_TRUE(first.open(dir.path(), false, &error));
    ASSERT_TRUE(second.open(dir.path(), false, &error));
    ASSERT_TRUE(first.lock(&error)) << error;
    EXPECT_FALSE(second.lock(&error));
    EXPECT_EQ(error, dir.path() + ": in use by another brisand run (it holds " + dir.file(directory_lock_name) +
                         "); nothing written");
    first.unlock();
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
    EXPECT_TRUE(second.lock(&error)) << error;
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{directory_lock_name});
}

// The shards of one run share the directory: each other fellow gets in, a
// second copy of one fellow and a run that is none are kept out, and a
// fellow is kept out of a directory a plain run holds. The last to leave
// takes the shared file with it.
TEST(output_directory, fellows_share_the_lock_and_keep_out_everyone_else) {
    scratch_dir dir;
    std::string error;
    output_directory shard0, shard1, shard1_again, plain;
    for (output_directory *d : {&shard0, &shard1, &shard1_again, &plain})
        ASSERT_TRUE(d->open(dir.path(), false, &error)) << error;
    ASSERT_TRUE(shard0.lock_with_fellows("shard-0-of-2", "-of-2", &error)) << error;
    ASSERT_TRUE(shard1.lock_with_fellows("shard-1-of-2", "-of-2", &error)) << error;
    EXPECT_FALSE(shard1_again.lock_with_fellows("shard-1-of-2", "-of-2", &error));
    EXPECT_EQ(error, dir.path() + ": in use by another brisand run (it holds " +
                         dir.file(fellow_lock_name("shard-1-of-2")) + "); nothing written");
    EXPECT_FALSE(plain.lock(&error));
    EXPECT_EQ(error, dir.path() + ": in use by another brisand run (it holds " + dir.file(directory_lock_name) +
                         "); nothing written");
    shard0.unlock();
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{directory_lock_name, ".brisand.shard-1-of-2.lock"}));
    EXPECT_FALSE(plain.lock(&error));
    shard1.unlock();
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
    ASSERT_TRUE(plain.lock(&error)) << error;
    EXPECT_FALSE(shard0.lock_with_fellows("shard-0-of-2", "-of-2", &error));
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{directory_lock_name});
}

// The last fellow to leave holds the shared file alone while it removes
// it: a fellow that starts then waits for that, and gets in.
TEST(output_directory, a_fellow_starting_while_the_last_one_leaves_gets_in) {
    scratch_dir dir;
    std::string error;
    output_directory starting;
    ASSERT_TRUE(starting.open(dir.path(), false, &error)) << error;
    // The leaving fellow's unlock, made slowly: the shared file held alone,
    // then removed.
    int held = ::open(dir.file(directory_lock_name).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    std::thread leaver([&] {
        usleep(20000);
        unlink(dir.file(directory_lock_name).c_str());
        close(held);
    });
    EXPECT_TRUE(starting.lock_with_fellows("shard-1-of-2", "-of-2", &error)) << error;
    leaver.join();
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{directory_lock_name, ".brisand.shard-1-of-2.lock"}));
    starting.unlock();
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
}

// A lock file left by a run killed outright holds no lock; one that is a
// link to somewhere else is not followed.
TEST(output_directory, a_left_lock_file_blocks_nobody_and_a_linked_one_is_refused) {
    scratch_dir dir;
    std::string error;
    ASSERT_TRUE(write_file(dir.file(directory_lock_name), ""));
    {
        output_directory directory;
        ASSERT_TRUE(directory.open(dir.path(), false, &error));
        EXPECT_TRUE(directory.lock(&error)) << error;
    }
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
    ASSERT_TRUE(write_file(dir.file("victim"), "keep"));
    ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file(directory_lock_name).c_str()), 0);
    output_directory directory;
    ASSERT_TRUE(directory.open(dir.path(), false, &error));
    EXPECT_FALSE(directory.lock(&error));
    EXPECT_EQ(error, dir.file(directory_lock_name) + ": a symbolic link in place of the lock file; nothing written");
    EXPECT_EQ(read_file(dir.file("victim")), "keep");
}

// Shards of different counts split the connections differently: both
// would write one connection's files. The second to come is refused, with
// the first named; a left lock file of another count blocks nobody.
TEST(output_directory, fellows_of_another_count_are_kept_out) {
    scratch_dir dir;
    std::string error;
    output_directory shard0_of_2, shard1_of_3, shard1_of_2;
    for (output_directory *d : {&shard0_of_2, &shard1_of_3, &shard1_of_2})
        ASSERT_TRUE(d->open(dir.path(), false, &error)) << error;
    ASSERT_TRUE(write_file(dir.file(fellow_lock_name("shard-2-of-5")), ""));
    ASSERT_TRUE(shard0_of_2.lock_with_fellows("shard-0-of-2", "-of-2", &error)) << error;
    EXPECT_FALSE(shard1_of_3.lock_with_fellows("shard-1-of-3", "-of-3", &error));
    EXPECT_EQ(error, dir.path() + ": in use by brisand run shard-0-of-2 (it holds " +
                         dir.file(fellow_lock_name("shard-0-of-2")) +
                         "), and this run is shard-1-of-3, of another count; nothing written");
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{directory_lock_name, ".brisand.shard-0-of-2.lock",
                                                              ".brisand.shard-2-of-5.lock"}));
    EXPECT_TRUE(shard1_of_2.lock_with_fellows("shard-1-of-2", "-of-2", &error)) << error;
}

TEST(output_directory, fanout_names_are_stable_of_one_width_and_all_used) {
    EXPECT_EQ(fanout_subdirectory_name(0, 64), "00");
    EXPECT_EQ(fanout_subdirectory_name(63, 64), "3f");
    EXPECT_EQ(fanout_subdirectory_name(5, 16), "5");
    EXPECT_EQ(fanout_subdirectory_name(5, 17), "05");
    EXPECT_EQ(fanout_subdirectory_name(4095, 4096), "fff");
    // The same name lands in the same subdirectory in every run and build
    // (FNV-1a of the name, as a script can compute it), so a rerun finds
    // its files there.
    EXPECT_EQ(fanout_subdirectory("010.000.000.001.01234-010.000.000.002.00080", 64), "13");
    std::set<std::string> used;
    for (int port = 1024; port < 1024 + 2000; port++)
        used.insert(fanout_subdirectory("010.000.000.001." + std::to_string(port) + "-x", 64));
    EXPECT_EQ(used.size(), 64u);
}

TEST(output_directory, fanout_subdirectories_are_made_once_and_must_be_directories) {
    scratch_dir dir;
    std::string error;
    output_directory directory;
    ASSERT_TRUE(directory.open(dir.path(), false, &error));
    EXPECT_TRUE(directory.make_fanout(16, &error)) << error;
    EXPECT_TRUE(directory.make_fanout(16, &error)) << error;  // a rerun finds them
    EXPECT_EQ(list_dir(dir.path()).size(), 16u);
    ASSERT_EQ(rmdir(dir.file("a").c_str()), 0);
    ASSERT_EQ(symlink("/tmp", dir.file("a").c_str()), 0);
    EXPECT_FALSE(directory.make_fanout(16, &error));
    EXPECT_EQ(error, dir.file("a") + ": not a directory of its own; not used for the fan-out");
}

}  // namespace
