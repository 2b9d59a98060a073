#include "http/object_coverage.h"

#include <algorithm>

object_coverage coverage_of_pieces(const std::vector<byte_span> &pieces, const std::vector<byte_span> &flow_holes) {
    object_coverage coverage;
    uint64_t piece_at = 0;  // the piece's first byte, as an offset in the object
    uint64_t hole_bytes = 0, last_hole_end = 0;
    for (const byte_span &piece : pieces) {
        auto hole = std::lower_bound(flow_holes.begin(), flow_holes.end(), piece.offset,
                                     [](const byte_span &h, uint64_t offset) { return h.end() <= offset; });
        for (; hole != flow_holes.end() && hole->offset < piece.end(); ++hole) {
            const uint64_t from = std::max(hole->offset, piece.offset), len = std::min(hole->end(), piece.end()) - from;
            const uint64_t at = piece_at + (from - piece.offset);
            hole_bytes += len;
            if (coverage.holes > 0 && at == last_hole_end) {  // the same hole, past a piece's end
                if (coverage.hole_ranges.size() == coverage.holes) coverage.hole_ranges.back().len += len;
            } else {
                coverage.holes++;
                if (coverage.hole_ranges.size() < object_coverage::max_listed_holes)
                    coverage.hole_ranges.push_back(byte_span{at, len});
            }
            last_hole_end = at + len;
        }
        piece_at += piece.len;
    }
    coverage.bytes = piece_at;
    coverage.captured_bytes = piece_at - hole_bytes;
    return coverage;
}
