// What a flow's record says of the bytes the capture supplied: holes at
// the start, in the middle and before the stream's end, cut segments,
// overlaps merged, and the bound on the extents kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flow/stream_coverage.h"
#include "tcp_feed.h"

namespace {

struct extent_case {
    const char *what;
    std::vector<byte_span> stored;  // offset and length, in arrival order
    uint64_t stream_end;            // a FIN's position; 0 for none
    uint64_t captured, holes, hole_bytes;
    std::vector<byte_span> listed;
};

TEST(stream_coverage, holes_are_the_gaps_between_what_was_stored_and_the_stream_end) {
    const extent_case cases[] = {
        {"in order", {{0, 10}, {10, 5}}, 15, 15, 0, 0, {}},
        {"nothing stored", {}, 0, 0, 0, 0, {}},
        {"a retransmission inside", {{0, 10}, {2, 3}, {10, 4}}, 0, 14, 0, 0, {}},
        {"a hole at the start", {{5, 5}}, 0, 5, 1, 5, {{0, 5}}},
        {"a hole in the middle", {{0, 4}, {10, 2}}, 0, 6, 1, 6, {{4, 6}}},
        {"a hole before the FIN", {{0, 4}}, 9, 4, 1, 5, {{4, 5}}},
        {"only the FIN", {}, 3, 0, 1, 3, {{0, 3}}},
        {"a FIN behind the data", {{0, 8}}, 5, 8, 0, 0, {}},
        {"filled out of order", {{0, 2}, {6, 2}, {2, 4}}, 8, 8, 0, 0, {}},
        {"one fill joins three", {{0, 2}, {4, 2}, {8, 2}, {1, 8}}, 0, 10, 0, 0, {}},
        {"a fill touching both sides", {{0, 2}, {5, 2}, {2, 3}}, 0, 7, 0, 0, {}},
        {"two holes, the later first", {{10, 2}, {0, 2}, {5, 2}}, 14, 6, 3, 8, {{2, 3}, {7, 3}, {12, 2}}},
    };
    for (const extent_case &c : cases) {
        SCOPED_TRACE(c.what);
        stream_coverage coverage;
        for (const byte_span &s : c.stored) coverage.add(s.offset, s.end());
        coverage.note_stream_end(c.stream_end);
        coverage_facts facts = coverage.facts();
        EXPECT_EQ(facts.captured_bytes, c.captured);
        EXPECT_EQ(facts.holes, c.holes);
        EXPECT_EQ(facts.hole_bytes, c.hole_bytes);
        ASSERT_EQ(facts.hole_ranges.size(), c.listed.size());
        for (size_t i = 0; i < c.listed.size(); i++) {
            EXPECT_EQ(facts.hole_ranges[i].offset, c.listed[i].offset);
            EXPECT_EQ(facts.hole_ranges[i].len, c.listed[i].len);
        }
        EXPECT_EQ(facts.damaged(), c.holes != 0);
        EXPECT_FALSE(facts.bounded);
    }
}

TEST(stream_coverage, cut_segments_make_a_flow_damaged_without_a_hole) {
    stream_coverage coverage;
    coverage.add(0, 30);
    coverage.note_truncated(57);
    coverage.note_truncated(3);
    coverage_facts facts = coverage.facts();
    EXPECT_EQ(facts.truncated_segments, 2u);
    EXPECT_EQ(facts.truncated_bytes, 60u);
    EXPECT_EQ(facts.holes, 0u);
    EXPECT_TRUE(facts.damaged());
}

// Every other 10 bytes lost: past the bound the lowest extents become
// counts, the first 64 holes are still listed, and the totals stay exact
// while nothing comes back for them.
TEST(stream_coverage, past_the_bound_the_lowest_extents_are_kept_as_counts) {
    stream_coverage coverage;
    const uint64_t extents = 3 * stream_coverage::max_extents;
    for (uint64_t i = 0; i < extents; i++) coverage.add(20 * i + 10, 20 * i + 20);
    coverage.add(5, 10);  // a late fill below what was settled: not counted
    coverage_facts facts = coverage.facts();
    EXPECT_TRUE(facts.bounded);
    EXPECT_EQ(facts.holes, extents);
    EXPECT_EQ(facts.hole_bytes, 10 * extents);
    EXPECT_EQ(facts.captured_bytes, 10 * extents);
    ASSERT_EQ(facts.hole_ranges.size(), coverage_facts::max_listed_holes);
    EXPECT_EQ(facts.hole_ranges[0].offset, 0u);
    EXPECT_EQ(facts.hole_ranges[63].offset, 20u * 63);
    EXPECT_EQ(facts.hole_ranges[63].len, 10u);
}

// What an overlapping segment is compared with: only the stored stretches
// inside it, found without a walk for a segment past everything stored.
TEST(stream_coverage, a_segment_finds_the_stored_stretches_it_overlaps) {
    const struct {
        const char *what;
        std::vector<byte_span> stored;
        uint64_t begin, end;
        std::vector<byte_span> overlapped;
    } cases[] = {
        {"nothing stored", {}, 0, 10, {}},
        {"right after the last byte", {{0, 10}}, 10, 20, {}},
        {"into a gap, touching both sides", {{0, 10}, {20, 10}}, 10, 20, {}},
        {"a retransmission", {{0, 10}}, 2, 6, {{2, 4}}},
        {"over the end of the last extent", {{0, 10}}, 8, 14, {{8, 2}}},
        {"over two extents and the gap", {{0, 10}, {20, 10}, {40, 10}}, 5, 25, {{5, 5}, {20, 5}}},
        {"below the first extent", {{10, 10}}, 0, 12, {{10, 2}}},
        {"in a gap between two", {{0, 10}, {30, 10}}, 12, 18, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        stream_coverage coverage;
        for (const byte_span &s : c.stored) coverage.add(s.offset, s.end());
        EXPECT_EQ(coverage.overlaps_stored(c.begin, c.end), !c.overlapped.empty());
        std::vector<byte_span> found;
        EXPECT_EQ(coverage.stored_within(c.begin, c.end, found), c.begin);
        ASSERT_EQ(found.size(), c.overlapped.size());
        for (size_t i = 0; i < found.size(); i++) {
            EXPECT_EQ(found[i].offset, c.overlapped[i].offset);
            EXPECT_EQ(found[i].len, c.overlapped[i].len);
        }
    }
}

// Below the settled bound the extents are counts: a segment there may
// overlap stored bytes or fill a hole, and is said to be unknown.
TEST(stream_coverage, below_the_bound_an_overlap_is_not_known) {
    stream_coverage coverage;
    for (uint64_t i = 0; i < 2 * stream_coverage::max_extents; i++) coverage.add(20 * i, 20 * i + 10);
    EXPECT_TRUE(coverage.facts().bounded);
    EXPECT_TRUE(coverage.overlaps_stored(15, 18));  // a settled hole, or not: it cannot tell
    std::vector<byte_span> found;
    const uint64_t last_extent = 20 * (2 * stream_coverage::max_extents - 1);
    const uint64_t settled_end = 20 * (stream_coverage::max_extents - 1) + 10;  // the highest settled extent's end
    EXPECT_EQ(coverage.stored_within(15, last_extent + 5, found), settled_end);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().offset, last_extent - 20 * (stream_coverage::max_extents - 1));
    EXPECT_EQ(found.back().offset, last_extent);
    EXPECT_EQ(found.back().len, 5u);
}

class coverage_of_flows : public ::testing::Test, public demux_fixture {
protected:
    // The coverage each ended flow had, by its source port.
    std::vector<std::pair<uint16_t, coverage_facts>> ended;
    void SetUp() override {
        demux.ends.handler.ended = [this](const ended_flow &flow) {
            ended.emplace_back(flow.facts.sport, flow.output.coverage.facts());
        };
    }
    const coverage_facts *of_port(uint16_t port) const {
        for (const auto &e : ended)
            if (e.first == port) return &e.second;
        return nullptr;
    }
};

TEST_F(coverage_of_flows, the_stream_is_measured_from_its_syn_to_its_fin) {
    const uint16_t hole_at_start = 41000, hole_in_middle = 41001, hole_before_fin = 41002, whole = 41003, reset = 41004,
                   mid_stream = 41005;
    {
        tcp_conversation c(demux, hole_at_start);
        c.client_sends(1000, TH_SYN);
        c.client_sends(1011, TH_ACK, "0123456789");  // offsets 10..19; 0..9 lost
        c.client_sends(1021, TH_FIN | TH_ACK);
    }
    {
        tcp_conversation c(demux, hole_in_middle);
        c.client_sends(1000, TH_SYN);
        c.client_sends(1001, TH_ACK, "abcd");
        c.client_sends(1009, TH_ACK, "ijkl");
        c.client_sends(1013, TH_FIN | TH_ACK);
    }
    {
        tcp_conversation c(demux, hole_before_fin);
        c.client_sends(1000, TH_SYN);
        c.client_sends(1001, TH_ACK, "abcd");
        c.client_sends(1011, TH_FIN | TH_ACK);  // 6 bytes never seen
    }
    {
        tcp_conversation c(demux, whole);
        c.client_sends(1000, TH_SYN);
        c.client_sends(1001, TH_ACK, "abcd");
        c.client_sends(1005, TH_FIN | TH_ACK, "ef");
    }
    {
        tcp_conversation c(demux, reset);
        c.client_sends(1000, TH_SYN);
        c.client_sends(1001, TH_ACK, "abcd");
        c.client_sends(90000, TH_RST);  // a RST's number says nothing of the data
    }
    {
        tcp_conversation c(demux, mid_stream);
        c.client_sends(500000, TH_ACK, "tail");
        c.client_sends(500004, TH_FIN | TH_ACK);
    }
    demux.flow_map_clear();
    struct expected {
        uint16_t port;
        uint64_t captured, holes, hole_bytes;
    };
    for (const expected &e :
         {expected{hole_at_start, 10, 1, 10}, expected{hole_in_middle, 8, 1, 4}, expected{hole_before_fin, 4, 1, 6},
          expected{whole, 6, 0, 0}, expected{reset, 4, 0, 0}, expected{mid_stream, 4, 0, 0}}) {
        SCOPED_TRACE(e.port);
        const coverage_facts *facts = of_port(e.port);
        ASSERT_NE(facts, nullptr);
        EXPECT_EQ(facts->captured_bytes, e.captured);
        EXPECT_EQ(facts->holes, e.holes);
        EXPECT_EQ(facts->hole_bytes, e.hole_bytes);
        EXPECT_EQ(facts->truncated_segments, 0u);
    }
}

// A segment the snapshot length cut: what it claimed is part of the
// stream, so bytes after it leave a hole the cut explains; bytes past a
// byte limit (-b) are left out by choice and are no hole.
TEST_F(coverage_of_flows, cut_segments_and_the_byte_limit) {
    tcp_conversation c(demux, 41010);
    c.client_sends(1000, TH_SYN);
    bytes segment = tcp_segment_bytes(41010, 80, 1001, TH_ACK, "abcd");  // claimed 10, captured 4
    demux.process_tcp(c.ts, segment.data(), uint32_t(segment.size()), c.client, c.server, flow::NO_VLAN, family_ipv4,
                      6);
    c.client_sends(1011, TH_FIN | TH_ACK, "k");
    demux.settings.max_bytes_per_flow = 3;
    tcp_conversation limited(demux, 41011);
    limited.client_sends(1000, TH_SYN);
    limited.client_sends(1001, TH_ACK, "abcdef");
    limited.client_sends(1020, TH_FIN | TH_ACK);
    demux.flow_map_clear();
    const coverage_facts *cut = of_port(41010);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->captured_bytes, 5u);
    EXPECT_EQ(cut->truncated_segments, 1u);
    EXPECT_EQ(cut->truncated_bytes, 6u);
    EXPECT_EQ(cut->holes, 1u);
    ASSERT_EQ(cut->hole_ranges.size(), 1u);
    EXPECT_EQ(cut->hole_ranges[0].offset, 4u);
    EXPECT_EQ(cut->hole_ranges[0].len, 6u);
    // The cut is known where it lies, for the objects carved over it.
    ASSERT_EQ(cut->cut_ranges.size(), 1u);
    EXPECT_EQ(cut->cut_ranges[0].offset, 4u);
    EXPECT_EQ(cut->cut_ranges[0].len, 6u);
    const coverage_facts *capped = of_port(41011);
    ASSERT_NE(capped, nullptr);
    EXPECT_EQ(capped->captured_bytes, 3u);
    EXPECT_FALSE(capped->damaged());
}

}  // namespace
