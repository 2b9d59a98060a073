#include "flow/stream_coverage.h"

#include <algorithm>

namespace {

void count_hole(coverage_facts &facts, uint64_t begin, uint64_t end) {
    facts.holes++;
    facts.hole_bytes += end - begin;
    if (facts.hole_ranges.size() < coverage_facts::max_listed_holes)
        facts.hole_ranges.push_back(byte_span{begin, end - begin});
}

}  // namespace

// Bytes below what was settled cannot be told from those already counted:
// they are left out, and the record says its counts are bounded.
void stream_coverage::add_out_of_order(uint64_t begin, uint64_t end) {
    if (begin < settled_end) {
        if (end <= settled_end) return;
        begin = settled_end;
    }
    auto first = std::lower_bound(extents.begin(), extents.end(), begin,
                                  [](const extent &e, uint64_t at) { return e.end < at; });
    auto past = first;
    while (past != extents.end() && past->begin <= end) ++past;
    if (first == past) {
        extents.insert(first, extent{begin, end});
        if (extents.size() > max_extents) settle_lowest_extent();
        return;
    }
    first->begin = std::min(first->begin, begin);
    first->end = std::max((past - 1)->end, end);
    extents.erase(first + 1, past);
}

// The lowest extent and the hole before it become counts: later
// retransmissions rarely reach that far back.
void stream_coverage::settle_lowest_extent() {
    const extent lowest = extents.front();
    if (lowest.begin > settled_end) {
        settled_holes++;
        settled_hole_bytes += lowest.begin - settled_end;
        if (settled_hole_ranges.size() < coverage_facts::max_listed_holes)
            settled_hole_ranges.push_back(byte_span{settled_end, lowest.begin - settled_end});
    }
    settled_captured_bytes += lowest.end - lowest.begin;
    settled_end = lowest.end;
    extents.erase(extents.begin());
    bounded = true;
}

coverage_facts stream_coverage::facts() const {
    coverage_facts facts;
    facts.captured_bytes = settled_captured_bytes;
    facts.holes = settled_holes;
    facts.hole_bytes = settled_hole_bytes;
    facts.hole_ranges = settled_hole_ranges;
    facts.truncated_segments = truncated_segments;
    facts.truncated_bytes = truncated_bytes;
    facts.bounded = bounded;
    uint64_t cursor = settled_end;
    for (const extent &e : extents) {
        if (e.begin > cursor) count_hole(facts, cursor, e.begin);
        facts.captured_bytes += e.end - e.begin;
        cursor = e.end;
    }
    if (stream_end > cursor) count_hole(facts, cursor, stream_end);
    return facts;
}
