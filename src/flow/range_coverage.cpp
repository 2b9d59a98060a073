#include "flow/range_coverage.h"

#include <algorithm>

namespace {

// The first span of list that ends after offset.
std::vector<byte_span>::const_iterator first_ending_after(const std::vector<byte_span> &list, uint64_t offset) {
    return std::upper_bound(list.begin(), list.end(), offset,
                            [](uint64_t at, const byte_span &s) { return at < s.end(); });
}

// A hole of the object at [begin, end): one with the hole before it when
// they touch.
void add_object_hole(coverage_facts &facts, uint64_t begin, uint64_t end, uint64_t *last_hole_end) {
    facts.hole_bytes += end - begin;
    if (facts.holes > 0 && begin == *last_hole_end) {
        if (!facts.hole_ranges.empty() && facts.hole_ranges.back().end() == begin)
            facts.hole_ranges.back().len += end - begin;
    } else {
        facts.holes++;
        if (facts.hole_ranges.size() < coverage_facts::max_listed_holes)
            facts.hole_ranges.push_back(byte_span{begin, end - begin});
    }
    *last_hole_end = end;
}

void add_holes_of_range(coverage_facts &facts, const byte_span &range, uint64_t object_at,
                        const std::vector<byte_span> &holes, uint64_t *last_hole_end) {
    for (auto hole = first_ending_after(holes, range.offset); hole != holes.end() && hole->offset < range.end();
         ++hole) {
        const uint64_t begin = std::max(hole->offset, range.offset);
        const uint64_t end = std::min(hole->end(), range.end());
        add_object_hole(facts, object_at + (begin - range.offset), object_at + (end - range.offset), last_hole_end);
    }
}

// last_cut: the cut counted last, so that one spanning two ranges counts once.
void add_cuts_of_range(coverage_facts &facts, const byte_span &range, const std::vector<byte_span> &cuts,
                       const byte_span **last_cut) {
    for (auto cut = first_ending_after(cuts, range.offset); cut != cuts.end() && cut->offset < range.end(); ++cut) {
        const uint64_t begin = std::max(cut->offset, range.offset);
        const uint64_t end = std::min(cut->end(), range.end());
        facts.truncated_bytes += end - begin;
        if (*last_cut != &*cut) facts.truncated_segments++;
        *last_cut = &*cut;
    }
}

}  // namespace

coverage_facts range_coverage(const std::vector<byte_span> &ranges, const file_gaps &gaps) {
    coverage_facts facts;
    facts.bounded = gaps.bounded;
    uint64_t object_at = 0;
    uint64_t last_hole_end = 0;
    const byte_span *last_cut = nullptr;
    for (const byte_span &range : ranges) {
        if (range.len == 0) continue;
        if (gaps.holes) add_holes_of_range(facts, range, object_at, *gaps.holes, &last_hole_end);
        if (gaps.cuts) add_cuts_of_range(facts, range, *gaps.cuts, &last_cut);
        object_at += range.len;
    }
    facts.captured_bytes = object_at - facts.hole_bytes;
    return facts;
}
