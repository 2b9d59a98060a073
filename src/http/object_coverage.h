// Which bytes of a carved object the capture supplied: the object's byte
// ranges in its flow file laid over the flow's holes, so that an object
// whose file holds zeros the wire never gave says so, and where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/byte_span.h"

struct object_coverage {
    uint64_t bytes = 0;                  // the object's bytes as carved from the flow
    uint64_t captured_bytes = 0;         // of them, those the capture supplied
    uint64_t holes = 0;                  // stretches of the object the capture never had
    std::vector<byte_span> hole_ranges;  // the first max_listed_holes, as offsets in the object
    static constexpr size_t max_listed_holes = 64;
    bool damaged() const { return captured_bytes != bytes; }
};

// The coverage of an object made of pieces (offsets in the flow file, in
// the object's order) over the flow's holes (sorted, not overlapping). A
// hole that runs over the end of one piece and the start of the next is
// one hole of the object.
object_coverage coverage_of_pieces(const std::vector<byte_span> &pieces, const std::vector<byte_span> &flow_holes);
