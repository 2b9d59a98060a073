// The JSON Lines writer: the paths it refuses, and what a failed write
// leaves: whole lines in a file, the end of the run on standard output.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "base/termination.h"
#include "report/json_lines.h"
#include "test_util.h"

namespace {

TEST(json_lines, paths_that_are_not_a_regular_file_of_their_own_are_refused) {
    scratch_dir dir;
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(write_file(victim, "evidence"));
    ASSERT_EQ(0, symlink(victim.c_str(), dir.file("link").c_str()));
    ASSERT_EQ(0, link(victim.c_str(), dir.file("second").c_str()));
    ASSERT_EQ(0, mkfifo(dir.file("fifo").c_str(), 0600));
    const struct {
        std::string path;
        std::string failure;
    } cases[] = {
        {dir.file("link"), dir.file("link") + ": a symbolic link; not used as the JSON report"},
        {dir.file("second"), dir.file("second") + ": a regular file with other links; not used as the JSON report"},
        {dir.file("fifo"), dir.file("fifo") + ": not a regular file; not used as the JSON report"},
        {dir.path(), dir.path() + ": Is a directory"},
        {dir.file("missing/r.json"), dir.file("missing/r.json") + ": No such file or directory"},
    };
    for (const auto &c : cases) {
        json_lines lines(c.path);
        EXPECT_EQ(c.failure, lines.open_failure());
        lines.write_line("{}");
    }
    EXPECT_EQ("evidence", read_file(victim));
    EXPECT_EQ(entry_refusal::none, json_lines::refusal("-"));
    EXPECT_EQ(entry_refusal::symbolic_link, json_lines::refusal(dir.file("link")));
}

TEST(json_lines, each_line_is_written_with_its_line_end) {
    scratch_dir dir;
    const std::string path = dir.file("r.json");
    ASSERT_TRUE(write_file(path, "an earlier run's lines, longer than this run's\n"));
    json_lines lines(path);
    ASSERT_EQ("", lines.open_failure());
    lines.write_line("{\"a\":1}");
    EXPECT_EQ("{\"a\":1}\n", read_file(path));  // at once, before the next line
    lines.write_line("{\"b\":2}");
    // A long line's start goes before its end does.
    lines.write_part("{\"c\":");
    EXPECT_EQ("{\"a\":1}\n{\"b\":2}\n{\"c\":", read_file(path));
    lines.write_line("3}");
    EXPECT_TRUE(lines.close());
    EXPECT_EQ("{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n", read_file(path));
}

// Gathered lines reach the file together: when they pass the batch size,
// when asked, before a line written in parts, and at the close; in order.
TEST(json_lines, gathered_lines_are_written_together_in_order) {
    scratch_dir dir;
    const std::string path = dir.file("r.json");
    json_lines lines(path);
    lines.line_batch_bytes = 16;
    lines.write_line("{\"a\":1}");
    EXPECT_EQ("", read_file(path));
    lines.write_line("{\"b\":2}");  // 16 bytes gathered
    EXPECT_EQ("{\"a\":1}\n{\"b\":2}\n", read_file(path));
    lines.write_line("{\"c\":3}");
    lines.write_gathered_lines();
    EXPECT_EQ("{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n", read_file(path));
    lines.write_line("{\"d\":4}");
    lines.write_part("{\"e\":");
    lines.write_line("5}");
    lines.write_line("{\"f\":6}");
    EXPECT_TRUE(lines.close());
    EXPECT_EQ("{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n{\"d\":4}\n{\"e\":5}\n{\"f\":6}\n", read_file(path));
}

// A file-size limit stands for a full disk: the line that did not fit is
// cut away whole, nothing is written after it, and the close says why.
void write_past_a_size_limit(const std::string &path) {
    const std::string line(99, 'x');  // 100 bytes with its line end
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 250;
    setrlimit(RLIMIT_FSIZE, &limit);
    json_lines lines(path);
    for (int i = 0; i < 5; i++) lines.write_line(line);
    bool whole = lines.failed() && read_file(path) == line + "\n" + line + "\n";
    bool closed = lines.close();
    _exit(whole && !closed ? 0 : 1);
}

// A line written in parts that does not fit is cut away with all its parts.
void write_parts_past_a_size_limit(const std::string &path) {
    const std::string line(99, 'x'), part(100, 'y');
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 250;
    setrlimit(RLIMIT_FSIZE, &limit);
    json_lines lines(path);
    lines.write_line(line);
    lines.write_part(part);
    bool started = !lines.failed() && read_file(path).size() == 200;
    lines.write_part(part);
    lines.write_line("}");
    bool whole = lines.failed() && read_file(path) == line + "\n";
    bool closed = lines.close();
    _exit(started && whole && !closed ? 0 : 1);
}

// Gathered lines that do not all fit keep every line that does, as lines
// written one by one do.
void write_gathered_past_a_size_limit(const std::string &path) {
    const std::string line(99, 'x');
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 250;
    setrlimit(RLIMIT_FSIZE, &limit);
    json_lines lines(path);
    lines.line_batch_bytes = 1000;
    for (int i = 0; i < 5; i++) lines.write_line(line);
    bool gathered = !lines.failed() && read_file(path).empty();
    lines.write_gathered_lines();
    bool whole = lines.failed() && read_file(path) == line + "\n" + line + "\n";
    bool closed = lines.close();
    _exit(gathered && whole && !closed ? 0 : 1);
}

TEST(json_lines_death, a_full_disk_leaves_whole_lines) {
    scratch_dir dir;
    for (void (*write)(const std::string &) :
         {write_past_a_size_limit, write_parts_past_a_size_limit, write_gathered_past_a_size_limit}) {
        const std::string path = dir.file("r.json");
        EXPECT_EXIT(write(path), ::testing::ExitedWithCode(0), path + ": write failed: File too large\n");
    }
}

// A reader that went away: the run is asked to end, as after a failed
// console write.
void write_to_a_closed_pipe() {
    signal(SIGPIPE, SIG_IGN);
    int ends[2];
    if (pipe(ends) != 0) _exit(2);
    close(ends[0]);
    dup2(ends[1], STDOUT_FILENO);
    json_lines lines("-");
    lines.write_line("{}");
    bool ended = lines.failed() && termination_requested();
    _exit(ended && !lines.close() ? 0 : 1);
}

TEST(json_lines_death, standard_output_without_its_reader_ends_the_run) {
    EXPECT_EXIT(write_to_a_closed_pipe(), ::testing::ExitedWithCode(0), "standard output: write failed: Broken pipe\n");
}

}  // namespace
