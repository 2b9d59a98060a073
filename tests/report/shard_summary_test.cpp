// The shard's elements: its summary, a shard's or a merged one, and each
// record's place among the ends, with the flow's segment its cause needs.
#include <gtest/gtest.h>

#include <string>

#include "report/shard_summary.h"

namespace {

std::string markup(const xml_element &element) {
    std::string text;
    element.append_markup(text);
    return text;
}

TEST(shard_element, a_shards_summary_and_a_merged_one) {
    shard_summary s;
    s.index = 2;
    s.count = 7;
    s.options = "-o a&b -r 'x' -- port 80";
    s.packets = 100;
    s.segments = 90;
    s.kept_segments = 12;
    s.other_segments = 78;
    EXPECT_EQ("<shard k='2' n='7' packets='100' segments='90' kept_segments='12' other_segments='78' "
              "options='-o a&amp;b -r &apos;x&apos; -- port 80'/>",
              markup(shard_element(s)));
    s.merged = 7;
    s.other_segments = 0;
    EXPECT_EQ("<shard merged='7' n='7' packets='100' segments='90' kept_segments='12' other_segments='0' "
              "options='-o a&amp;b -r &apos;x&apos; -- port 80'/>",
              markup(shard_element(s)));
}

TEST(end_order_element, the_flows_latest_segment_or_at_the_run_end_its_first) {
    flow f;
    f.first_segment = 3;
    f.last_segment = 8;
    f.end_segment = 11;
    const struct {
        end_cause cause;
        std::string expected;
    } cases[] = {
        {end_cause::idle, "<end_order at_segment='11' cause='idle' flow_segment='8'/>"},
        {end_cause::segment, "<end_order at_segment='11' cause='segment' flow_segment='8'/>"},
        {end_cause::end_of_run, "<end_order at_segment='11' cause='end_of_run' flow_segment='3'/>"},
    };
    for (const auto &c : cases) {
        f.ended_by = c.cause;
        EXPECT_EQ(c.expected, markup(end_order_element(f)));
    }
}

}  // namespace
