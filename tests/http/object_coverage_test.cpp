// An object's coverage from its pieces in the flow file and the flow's
// holes: offsets in the object, a hole across two pieces counted once,
// the listing bounded.
#include "http/object_coverage.h"

#include <gtest/gtest.h>

namespace {

struct coverage_case {
    const char *what;
    std::vector<byte_span> pieces, holes;
    uint64_t captured_bytes, hole_count;
    std::vector<std::pair<uint64_t, uint64_t>> listed;  // offset, len in the object
};

TEST(object_coverage, holes_as_offsets_in_the_object) {
    const coverage_case cases[] = {
        {"whole", {{100, 50}, {200, 50}}, {{0, 100}, {150, 50}, {250, 10}}, 100, 0, {}},
        {"inside one piece", {{100, 50}}, {{110, 5}}, 45, 1, {{10, 5}}},
        {"over a piece's start and end", {{100, 50}, {200, 50}}, {{90, 20}, {240, 20}}, 80, 2, {{0, 10}, {90, 10}}},
        // DATA frames' payloads with the frame header between them lost too
        {"one hole across two pieces", {{100, 50}, {159, 50}}, {{140, 30}}, 79, 1, {{40, 21}}},
        {"two holes in a row", {{100, 50}}, {{110, 5}, {120, 5}}, 40, 2, {{10, 5}, {20, 5}}},
    };
    for (const coverage_case &c : cases) {
        SCOPED_TRACE(c.what);
        object_coverage coverage = coverage_of_pieces(c.pieces, c.holes);
        uint64_t bytes = 0;
        for (const byte_span &piece : c.pieces) bytes += piece.len;
        EXPECT_EQ(coverage.bytes, bytes);
        EXPECT_EQ(coverage.captured_bytes, c.captured_bytes);
        EXPECT_EQ(coverage.damaged(), c.hole_count != 0);
        EXPECT_EQ(coverage.holes, c.hole_count);
        std::vector<std::pair<uint64_t, uint64_t>> listed;
        for (const byte_span &hole : coverage.hole_ranges) listed.emplace_back(hole.offset, hole.len);
        EXPECT_EQ(listed, c.listed);
    }
}

TEST(object_coverage, past_the_listed_holes_they_are_counted) {
    std::vector<byte_span> holes;
    for (uint64_t at = 0; at < 1000; at += 10) holes.push_back({at, 1});
    object_coverage coverage = coverage_of_pieces({{0, 1000}}, holes);
    EXPECT_EQ(coverage.holes, 100u);
    EXPECT_EQ(coverage.hole_ranges.size(), object_coverage::max_listed_holes);
    EXPECT_EQ(coverage.captured_bytes, 900u);
}

}  // namespace
