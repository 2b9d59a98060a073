// Merging shards' reports: records interleaved by their place among the
// ends, each shard's order kept; drops every shard counts taken once, the
// others added; CPU and blocks added, peak memory and clock time the
// largest; a merge that cannot be whole leaves nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "merge/report_merge.h"
#include "test_util.h"

namespace {

struct shard_text {
    unsigned k;
    std::vector<std::string> ends;  // "at cause flow" of each record, in its order
    std::string drops;
    std::string utime, maxrss;
};

std::string report_of(const shard_text &s) {
    std::string text = "<?xml version='1.0' encoding='UTF-8'?>\n<evxml xmloutputversion='1.0'>\n"
                       "  <creator version='1.0'>\n    <program>BRISAND</program>\n    <version>1.3.0</version>\n"
                       "  </creator>\n  <configuration>\n  </configuration>\n";
    for (const std::string &end : s.ends) {
        char at[32], cause[32], flow[32];
        sscanf(end.c_str(), "%31s %31s %31s", at, cause, flow);
        text += "  <fileobject>\n    <filename>" + end + "</filename>\n    <end_order at_segment='" + at + "' cause='" +
                cause + "' flow_segment='" + flow + "'/>\n  </fileobject>\n";
    }
    text += "  <drops>\n" + s.drops + "  </drops>\n  <shard k='" + std::to_string(s.k) +
            "' n='2' packets='10' segments='9' kept_segments='" + std::to_string(s.ends.size()) +
            "' other_segments='1' options='-r x'/>\n  <rusage>\n    <utime>" + s.utime +
            "</utime>\n    <stime>0.000000</stime>\n    <maxrss>" + s.maxrss +
            "</maxrss>\n    <clocktime>1.000000</clocktime>\n    <inblock>1</inblock>\n"
            "    <oublock>2</oublock>\n  </rusage>\n</evxml>\n";
    return text;
}

struct merge_result {
    int status;
    std::string merged;
    std::string messages;
    bool leftovers;  // a temporary file stayed behind
};

merge_result merge(const std::vector<shard_text> &shards) {
    scratch_dir dir;
    std::vector<std::string> inputs;
    for (const shard_text &s : shards) {
        inputs.push_back(dir.file("report." + std::to_string(s.k) + "-of-2.xml"));
        write_file(inputs.back(), report_of(s));
    }
    merge_result result;
    ::testing::internal::CaptureStderr();
    result.status = merge_reports(dir.file("merged.xml"), inputs);
    result.messages = ::testing::internal::GetCapturedStderr();
    result.merged = read_file(dir.file("merged.xml"));
    result.leftovers = access(dir.file("merged.xml.merging-" + std::to_string(getpid())).c_str(), F_OK) == 0;
    return result;
}

std::vector<std::string> filenames(const std::string &report) {
    std::vector<std::string> names;
    for (size_t at = report.find("<filename>"); at != std::string::npos; at = report.find("<filename>", at + 1))
        names.push_back(report.substr(at + 10, report.find("</filename>", at) - at - 10));
    return names;
}

TEST(merge_reports, records_in_the_order_of_a_single_runs_ends) {
    const std::string drops0 =
        "    <drop reason='not_ip' count='2'/>\n    <drop reason='after_byte_limit' count='3'/>\n";
    const std::string drops1 =
        "    <drop reason='not_ip' count='2'/>\n    <drop reason='after_byte_limit' count='4'/>\n";
    merge_result r = merge({
        {1, {"5 idle 2", "5 idle 4", "6 segment 6", "9 end_of_run 1"}, drops1, "0.250000", "300"},
        {0, {"5 idle 3", "5 segment 5", "9 end_of_run 3"}, drops0, "1.900000", "200"},
    });
    ASSERT_EQ(0, r.status) << r.messages;
    EXPECT_EQ((std::vector<std::string>{"5 idle 2", "5 idle 3", "5 idle 4", "5 segment 5", "6 segment 6",
                                        "9 end_of_run 1", "9 end_of_run 3"}),
              filenames(r.merged));
    EXPECT_EQ(std::string::npos, r.merged.find("end_order"));
    EXPECT_NE(std::string::npos, r.merged.find("  <fileobject>\n    <filename>5 idle 2</filename>\n  </fileobject>\n"));
    EXPECT_NE(std::string::npos, r.merged.find("  <drops>\n    <drop reason='not_ip' count='2'/>\n"
                                               "    <drop reason='after_byte_limit' count='7'/>\n  </drops>\n"));
    EXPECT_NE(
        std::string::npos,
        r.merged.find(
            "<shard merged='2' n='2' packets='10' segments='9' kept_segments='7' other_segments='0' options='-r x'/>"));
    EXPECT_NE(std::string::npos, r.merged.find("<utime>2.150000</utime>"));
    EXPECT_NE(std::string::npos, r.merged.find("<maxrss>300</maxrss>"));
    EXPECT_NE(std::string::npos, r.merged.find("<clocktime>1.000000</clocktime>"));
    EXPECT_NE(std::string::npos, r.merged.find("<inblock>2</inblock>"));
}

TEST(merge_reports, shards_that_cannot_be_one_run_leave_nothing) {
    const std::string drops = "    <drop reason='not_ip' count='2'/>\n";
    const struct {
        std::vector<shard_text> shards;
        std::string message;
    } cases[] = {
        {{{0, {"5 idle 2"}, drops, "0.1", "1"}, {1, {}, drops, "0.100000", "1"}}, "not a figure of <rusage>"},
        {{{0, {"5 idle 2"}, drops, "0.100000", "1"}, {1, {}, "", "0.100000", "1"}},
         "the drops every shard counts differ"},
        {{{0, {"6 idle 2", "5 idle 3"}, drops, "0.100000", "1"}, {1, {}, drops, "0.100000", "1"}},
         "records out of the order of their ends"},
        {{{0, {"5 idle 2"}, drops, "0.100000", "1"}, {1, {"5 idle 2"}, drops, "0.100000", "1"}},
         "two records at one place in the order of ends: not shards of one run"},
        {{{0, {"5 idle 2"}, "    <drop reason='new_reason' count='1'/>\n", "0.100000", "1"},
          {1, {}, drops, "0.100000", "1"}},
         "drop reason 'new_reason' unknown to this brisand"},
    };
    for (const auto &c : cases) {
        merge_result r = merge(c.shards);
        EXPECT_EQ(1, r.status) << c.message;
        EXPECT_NE(std::string::npos, r.messages.find(c.message)) << r.messages;
        EXPECT_EQ("", r.merged);
        EXPECT_FALSE(r.leftovers);
    }
}

}  // namespace
