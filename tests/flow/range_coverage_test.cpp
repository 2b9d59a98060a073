// The coverage of an object made of ranges of a file: holes mapped to the
// object's offsets, joined where they touch across two ranges, cuts counted
// once, and an object clear of every hole whole.
#include <gtest/gtest.h>

#include <vector>

#include "flow/range_coverage.h"
#include "flow/stream_coverage.h"

namespace {

struct range_case {
    const char *what;
    std::vector<byte_span> ranges;  // the object's bytes in the file
    std::vector<byte_span> holes, cuts;
    uint64_t captured, holes_count, hole_bytes, truncated_segments, truncated_bytes;
    std::vector<byte_span> listed;  // at the object's offsets
};

TEST(range_coverage, holes_and_cuts_are_given_at_the_objects_offsets) {
    const range_case cases[] = {
        {"no hole", {{10, 20}}, {}, {}, 20, 0, 0, 0, 0, {}},
        {"a hole before and one after the object", {{10, 20}}, {{0, 10}, {30, 5}}, {}, 20, 0, 0, 0, 0, {}},
        {"a hole inside", {{10, 20}}, {{15, 3}}, {}, 17, 1, 3, 0, 0, {{5, 3}}},
        {"a hole over the start", {{10, 20}}, {{5, 10}}, {}, 15, 1, 5, 0, 0, {{0, 5}}},
        {"a hole over the end", {{10, 20}}, {{25, 10}}, {}, 15, 1, 5, 0, 0, {{15, 5}}},
        {"a hole over the whole object", {{10, 20}}, {{0, 100}}, {}, 0, 1, 20, 0, 0, {{0, 20}}},
        // A chunked body: pieces at 10 and 40, their framing between.
        {"holes in two pieces", {{10, 10}, {40, 10}}, {{12, 2}, {45, 1}}, {}, 17, 2, 3, 0, 0, {{2, 2}, {15, 1}}},
        {"a hole that takes the framing between two pieces", {{10, 10}, {40, 10}}, {{15, 30}}, {}, 10, 1, 10, 0,
         0, {{5, 10}}},
        {"two holes that meet at a piece boundary", {{10, 10}, {40, 10}}, {{18, 4}, {38, 3}}, {}, 17, 1, 3, 0, 0,
         {{8, 3}}},
        {"an empty range", {{10, 0}, {10, 5}}, {{12, 1}}, {}, 4, 1, 1, 0, 0, {{2, 1}}},
        {"a cut inside", {{0, 100}}, {{60, 40}}, {{60, 40}}, 60, 1, 40, 1, 40, {{60, 40}}},
        {"a cut over two pieces counted once", {{10, 10}, {40, 10}}, {{15, 30}}, {{15, 30}}, 10, 1, 10, 1, 10,
         {{5, 10}}},
        {"a cut outside", {{0, 10}}, {}, {{20, 5}}, 10, 0, 0, 0, 0, {}},
    };
    for (const range_case &c : cases) {
        SCOPED_TRACE(c.what);
        coverage_facts facts = range_coverage(c.ranges, file_gaps{&c.holes, &c.cuts, false});
        EXPECT_EQ(facts.captured_bytes, c.captured);
        EXPECT_EQ(facts.holes, c.holes_count);
        EXPECT_EQ(facts.hole_bytes, c.hole_bytes);
        EXPECT_EQ(facts.truncated_segments, c.truncated_segments);
        EXPECT_EQ(facts.truncated_bytes, c.truncated_bytes);
        EXPECT_EQ(facts.damaged(), c.holes_count != 0 || c.truncated_segments != 0);
        ASSERT_EQ(facts.hole_ranges.size(), c.listed.size());
        for (size_t i = 0; i < c.listed.size(); i++) {
            EXPECT_EQ(facts.hole_ranges[i].offset, c.listed[i].offset);
            EXPECT_EQ(facts.hole_ranges[i].len, c.listed[i].len);
        }
    }
}

// An object over more holes than are listed keeps exact counts; a file
// whose holes are not all known says so in the object's coverage.
TEST(range_coverage, counts_stay_exact_past_the_listed_holes_and_the_bound_is_handed_on) {
    std::vector<byte_span> holes;
    for (uint64_t i = 0; i < 100; i++) holes.push_back(byte_span{i * 10, 5});
    const std::vector<byte_span> object{{0, 1000}};
    coverage_facts facts = range_coverage(object, file_gaps{&holes, nullptr, true});
    EXPECT_EQ(facts.holes, 100u);
    EXPECT_EQ(facts.hole_bytes, 500u);
    EXPECT_EQ(facts.captured_bytes, 500u);
    EXPECT_EQ(facts.hole_ranges.size(), coverage_facts::max_listed_holes);
    EXPECT_TRUE(facts.bounded);
    EXPECT_FALSE(range_coverage(object, file_gaps{}).damaged());
}

// Cut segments noted at their places come back sorted, a cut noted twice
// (a retransmission cut the same way) as one.
TEST(range_coverage, a_flows_cuts_are_listed_where_they_lie) {
    stream_coverage coverage;
    coverage.note_cut_at(100, 10);
    coverage.note_cut_at(20, 5);
    coverage.note_cut_at(100, 10);
    std::vector<byte_span> cuts = coverage.cuts();
    ASSERT_EQ(cuts.size(), 2u);
    EXPECT_EQ(cuts[0].offset, 20u);
    EXPECT_EQ(cuts[1].offset, 100u);
    EXPECT_EQ(cuts[1].len, 10u);
}

}  // namespace
