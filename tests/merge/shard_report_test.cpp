// A shard's report read back: each record's text as written less its
// end_order line, its key, the facts at the end; and everything brisand
// does not write refused with the file, the line and the reason.
#include <gtest/gtest.h>

#include <string>

#include "merge/shard_report.h"
#include "test_util.h"

namespace {

const std::string head = "<?xml version='1.0' encoding='UTF-8'?>\n"
                         "<evxml xmloutputversion='1.0'>\n"
                         "  <creator version='1.0'>\n"
                         "    <program>BRISAND</program>\n"
                         "    <version>1.3.0</version>\n"
                         "  </creator>\n"
                         "  <configuration>\n"
                         "  </configuration>\n";

const std::string record = "  <fileobject>\n"
                           "    <filename>out/a</filename>\n"
                           "    <end_order at_segment='7' cause='idle' flow_segment='3'/>\n"
                           "  </fileobject>\n";

const std::string tail =
    "  <drops>\n"
    "    <drop reason='not_ip' count='2'/>\n"
    "  </drops>\n"
    "  <shard k='1' n='2' packets='10' segments='9' kept_segments='4' other_segments='5' options='-r x'/>\n"
    "  <rusage>\n"
    "    <utime>1.500000</utime>\n"
    "    <stime>0.000001</stime>\n"
    "    <maxrss>100</maxrss>\n"
    "    <clocktime>2.000000</clocktime>\n"
    "    <inblock>0</inblock>\n"
    "    <oublock>8</oublock>\n"
    "  </rusage>\n"
    "</evxml>\n";

struct read_result {
    std::vector<std::string> records;
    std::vector<end_order_key> keys;
    shard_report_facts facts;
    std::string error;
};

read_result read_report(const std::string &text) {
    scratch_dir dir;
    std::string path = dir.file("r.xml");
    write_file(path, text);
    shard_report report;
    read_result result;
    if (!report.open(path, &result.error)) return result;
    for (;;) {
        shard_report::step step = report.advance(&result.error);
        if (step != shard_report::step::record) break;
        result.records.push_back(report.record_text());
        result.keys.push_back(report.record_key());
    }
    result.facts = report.facts();
    if (!result.error.empty()) result.error = result.error.substr(path.size());
    return result;
}

TEST(shard_report, records_without_their_end_order_and_the_facts_at_the_end) {
    std::string second = record;
    second.replace(second.find("at_segment='7' cause='idle'"), 27, "at_segment='9' cause='end_of_run'");
    read_result r = read_report(head + record + second + tail);
    ASSERT_EQ("", r.error);
    ASSERT_EQ(2u, r.records.size());
    EXPECT_EQ("  <fileobject>\n    <filename>out/a</filename>\n  </fileobject>\n", r.records[0]);
    EXPECT_EQ(7u, r.keys[0].at_segment);
    EXPECT_EQ(uint8_t(end_cause::idle), r.keys[0].cause_rank);
    EXPECT_EQ(3u, r.keys[0].flow_segment);
    EXPECT_EQ(uint8_t(end_cause::end_of_run), r.keys[1].cause_rank);
    EXPECT_TRUE(r.keys[0] < r.keys[1]);
    const shard_report_facts &f = r.facts;
    EXPECT_EQ(head.substr(head.find("  <creator")), f.head);
    EXPECT_EQ("1.3.0", f.version);
    EXPECT_EQ(1u, f.summary.index);
    EXPECT_EQ(2u, f.summary.count);
    EXPECT_EQ("-r x", f.summary.options);
    EXPECT_EQ(9u, f.summary.segments);
    ASSERT_EQ(1u, f.drops.size());
    EXPECT_EQ("not_ip", f.drops[0].first);
    EXPECT_EQ(1500000, f.rusage.utime.tv_sec * 1000000 + f.rusage.utime.tv_usec);
    EXPECT_EQ(100, f.rusage.maxrss_kib);
}

TEST(shard_report, what_brisand_does_not_write_is_refused) {
    auto replaced = [](std::string text, const std::string &from, const std::string &to) {
        return text.replace(text.find(from), from.size(), to);
    };
    const std::string whole = head + record + tail;
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {whole.substr(0, whole.size() / 2),
         ": line 14: the report ends before its root element closes: the run did not finish"},
        {"", ": line 1: the report ends before its root element closes: the run did not finish"},
        {replaced(whole, "<evxml", "<other"), ": line 2: <other>: not an EVXML report"},
        {replaced(whole, "</evxml>", "</evxm>"), ": line 25: not well-formed XML: mismatched tag"},
        {replaced(whole, "    <end_order at_segment='7' cause='idle' flow_segment='3'/>\n", ""),
         ": line 11: a record without <end_order>: not the report of a --shard run"},
        {replaced(whole, "cause='idle'", "cause='later'"),
         ": line 11: <end_order> without at_segment, cause or flow_segment as brisand writes them"},
        {replaced(whole, "at_segment='7'", "at_segment='-7'"),
         ": line 11: <end_order> without at_segment, cause or flow_segment as brisand writes them"},
        {replaced(whole, "flow_segment='3'/>", "flow_segment='3'></end_order>"),
         ": line 11: <end_order> is not an empty element"},
        {replaced(whole, "  <drops>", "  <extra/>\n  <drops>"),
         ": line 13: <extra>: not an element of a brisand report"},
        {replaced(whole, "k='1' n='2'", "k='2' n='2'"),
         ": line 16: <shard> without k < n, packets, segments, kept_segments, other_segments and options"},
        {replaced(whole, "k='1'", "merged='2'"), ": line 16: a merged report, not a shard's"},
        {replaced(whole, "<maxrss>100</maxrss>", "<maxrss>lots</maxrss>"),
         ": line 20: <maxrss>lots</maxrss>: not a figure of <rusage>"},
        {replaced(
             whole,
             "  <shard k='1' n='2' packets='10' segments='9' kept_segments='4' other_segments='5' options='-r x'/>\n",
             ""),
         ": line 25: no <shard> element: not the report of a --shard run"},
        {replaced(whole, "  </drops>\n", "  </drops>\n" + record), ": line 16: <fileobject> after the <drops> element"},
        // No DTD of any kind: its entities would reach the merged report
        // undefined, or have a local file read.
        {replaced(whole, "<evxml", "<!DOCTYPE evxml [<!ENTITY e 'x'>]>\n<evxml"),
         ": line 2: a DOCTYPE declaration: brisand writes none; not read"},
        {replaced(whole, "<evxml", "<!DOCTYPE evxml SYSTEM '/etc/hostname'>\n<evxml"),
         ": line 2: a DOCTYPE declaration: brisand writes none; not read"},
    };
    for (const auto &c : cases) {
        read_result r = read_report(c.text);
        EXPECT_EQ(c.error, r.error) << c.text;
    }
}

}  // namespace
