// Drop counters: stable names, the level-2 lines and the report element,
// and the segment-level reasons counted where the segment is refused.
#include "decode/drop_counters.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "debug_level_guard.h"
#include "report/flow_record_xml.h"
#include "report/xml.h"
#include "tcp_feed.h"

namespace {

TEST(drop_counters, every_reason_has_its_own_snake_case_name) {
    std::set<std::string> names;
    for (size_t i = 0; i < drop_reason_count; i++) {
        std::string name = drop_reason_name(drop_reason(i));
        EXPECT_EQ(std::string::npos, name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_")) << name;
        EXPECT_TRUE(names.insert(name).second) << name;
    }
    EXPECT_EQ("after_byte_limit", std::string(drop_reason_name(drop_reason::after_byte_limit)));
}

std::string printed(const drop_counters &drops, int level) {
    debug_level_guard guard(level);
    testing::internal::CaptureStderr();
    print_drop_counters(drops);
    std::string text = testing::internal::GetCapturedStderr();
    std::string lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        size_t prefix = line.find(": ");  // after the program's name
        lines += (prefix == std::string::npos ? line : line.substr(prefix + 2)) + "\n";
        start = end + 1;
    }
    return lines;
}

TEST(drop_counters, only_non_zero_counters_are_shown_and_reported) {
    drop_counters drops;
    EXPECT_EQ("", printed(drops, 2));
    drops.add(drop_reason::fragment_overlap);
    drops.add(drop_reason::not_ip);
    drops.add(drop_reason::not_ip);
    EXPECT_EQ(3u, drops.total());
    EXPECT_EQ("Dropped not_ip: 2\nDropped fragment_overlap: 1\n", printed(drops, 2));
    EXPECT_EQ("", printed(drops, 1));

    scratch_dir dir;
    {
        xml report(dir.file("report.xml"), false);
        report.push("evxml");
        write_drop_counters(report, drops);
        drop_counters none;
        write_drop_counters(report, none);
        report.pop();
        ASSERT_TRUE(report.close());
    }
    std::string text = read_file(dir.file("report.xml"));
    EXPECT_NE(std::string::npos, text.find("<drops>\n    <drop reason='not_ip' count='2'/>\n"
                                           "    <drop reason='fragment_overlap' count='1'/>\n  </drops>\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("<drops>\n  </drops>\n")) << text;
}

class segment_drops : public ::testing::Test, public demux_fixture {};

// Each refused segment counts once under its reason.
TEST_F(segment_drops, are_counted_where_the_segment_is_refused) {
    tcp_conversation c(demux, 41000);
    c.client_sends(999, TH_SYN);
    c.client_sends(1000, TH_ACK, "abc");
    c.client_sends(1000 - 200000, TH_ACK, "old");
    EXPECT_EQ(1u, demux.drops[drop_reason::before_stream_start]);

    bytes segment = tcp_segment_bytes(41000, 80, 1003, TH_ACK, "defg");
    capture_time ts = {5, 0};
    demux.process_tcp(ts, segment.data(), 19, c.client, c.server, flow::NO_VLAN, family_ipv4);
    EXPECT_EQ(1u, demux.drops[drop_reason::tcp_truncated]);
    segment[12] = 4 << 4;
    demux.process_tcp(ts, segment.data(), uint32_t(segment.size()), c.client, c.server, flow::NO_VLAN, family_ipv4);
    EXPECT_EQ(1u, demux.drops[drop_reason::tcp_bad_header_length]);

    demux.settings.max_bytes_per_flow = 5;
    c.client_sends(1003, TH_ACK, "defg");  // cut to "de": the flow is finished
    c.client_sends(1007, TH_ACK, "h");
    c.client_sends(1100, TH_ACK, "i");
    EXPECT_EQ(2u, demux.drops[drop_reason::after_byte_limit]);
    EXPECT_EQ("abcde", read_file(c.client_file()));

    demux.start_new_connections = false;
    tcp_conversation other(demux, 41001);
    other.client_sends(1, TH_ACK, "x");
    EXPECT_EQ(1u, demux.drops[drop_reason::no_flow_to_finish]);
    EXPECT_EQ(6u, demux.drops.total());
}

}  // namespace
