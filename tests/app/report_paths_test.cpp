// Where a report's path lies against the output directory, however it is
// spelled, and which names of the run it may not take.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app/report_paths.h"
#include "test_util.h"

namespace {

TEST(path_inside_directory, finds_the_directory_however_the_path_reaches_it) {
    scratch_dir dir;
    const std::string out = dir.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
    ASSERT_EQ(mkdir((out + "/sub").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0777), 0);
    ASSERT_EQ(symlink(".", dir.file("here").c_str()), 0);
    const struct {
        std::string path;
        const char *relative;  // null: not inside
    } cases[] = {
        {out + "/r.xml", "r.xml"},
        {out + "/./sub/../r.xml", "r.xml"},
        {dir.file("here/out/sub/r.xml"), "sub/r.xml"},
        {out + "/sub/r.xml", "sub/r.xml"},
        {dir.file("elsewhere/r.xml"), nullptr},
        {dir.file("r.xml"), nullptr},
        {out + "/missing/r.xml", nullptr},  // opening it fails anyway
        {out + "/..", nullptr},
    };
    for (const auto &c : cases) {
        std::string relative = "untouched";
        EXPECT_EQ(path_inside_directory(c.path, out, &relative), c.relative != nullptr) << c.path;
        if (c.relative) {
            EXPECT_EQ(relative, c.relative) << c.path;
        }
    }
}

// A directory the run is about to make holds only what the run puts there.
TEST(path_inside_directory, a_directory_not_made_yet_is_matched_by_its_name) {
    scratch_dir dir;
    const std::string out = dir.file("new");
    std::string relative;
    EXPECT_TRUE(path_inside_directory(out + "//x/./y", out, &relative));
    EXPECT_EQ(relative, "x/y");
    EXPECT_FALSE(path_inside_directory(dir.file("newer/x"), out, &relative));
    EXPECT_FALSE(path_inside_directory(out, out, &relative));
}

TEST(report_path_refusal, refuses_the_runs_own_names_only) {
    scratch_dir dir;
    run_settings settings;
    settings.output.output_directory = dir.file("out");
    ASSERT_EQ(mkdir(settings.output.output_directory.c_str(), 0777), 0);
    const std::string flow = "010.000.000.001.01234-010.000.000.002.00080";
    const std::string flow_name = "a name the run may give a flow file or a file made from one";
    const struct {
        std::string path;
        std::string refusal;  // empty: usable
    } cases[] = {
        {dir.file("out/" + flow), flow_name},
        {dir.file("out/" + flow + "-HTTP-2-BODY"), flow_name},
        {dir.file("out/" + flow + "-OVERLAP"), flow_name},  // the losing copies of --overlap-bytes
        {dir.file("out/.brisand.lock"), "a lock file of the output directory"},
        {dir.file("out/.brisand.shard-3-of-4.lock"), "a lock file of the output directory"},
        {dir.file("out/report.xml"), ""},
        {dir.file(flow), ""},  // outside the output directory
        {"-", ""},
    };
    for (const auto &c : cases) {
        const char *why = report_path_refusal(c.path, settings);
        EXPECT_EQ(why ? why : "", c.refusal) << c.path;
    }
    settings.output.fanout_directories = 16;
    const char *why = report_path_refusal(dir.file("out/" + flow), settings);
    EXPECT_EQ(why, nullptr) << "with a fan-out, flows lie one directory down";
}

}  // namespace
