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
    if (settled && begin < settled->end) {
        if (end <= settled->end) return;
        begin = settled->end;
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
    if (!settled) settled.reset(new settled_counts);
    settled_counts &counts = *settled;
    const extent lowest = extents.front();
    if (lowest.begin > counts.end) {
        counts.holes++;
        counts.hole_bytes += lowest.begin - counts.end;
        if (counts.hole_ranges.size() < coverage_facts::max_listed_holes)
            counts.hole_ranges.push_back(byte_span{counts.end, lowest.begin - counts.end});
    }
    counts.captured_bytes += lowest.end - lowest.begin;
    counts.end = lowest.end;
    extents.erase(extents.begin());
}

bool stream_coverage::overlaps_kept_extent(uint64_t begin, uint64_t end) const {
    auto first = std::upper_bound(extents.begin(), extents.end(), begin,
                                  [](uint64_t at, const extent &e) { return at < e.end; });
    return first != extents.end() && first->begin < end;
}

uint64_t stream_coverage::stored_within(uint64_t begin, uint64_t end, std::vector<byte_span> &stored) const {
    uint64_t settled_end = begin;
    if (settled && begin < settled->end) settled_end = std::min(end, settled->end);
    auto first = std::upper_bound(extents.begin(), extents.end(), settled_end,
                                  [](uint64_t at, const extent &e) { return at < e.end; });
    for (auto e = first; e != extents.end() && e->begin < end; ++e) {
        uint64_t from = std::max(e->begin, settled_end), to = std::min(e->end, end);
        if (from < to) stored.push_back(byte_span{from, to - from});
    }
    return settled_end;
}

coverage_facts stream_coverage::facts() const {
    coverage_facts facts;
    uint64_t cursor = 0;
    if (settled) {
        facts.captured_bytes = settled->captured_bytes;
        facts.holes = settled->holes;
        facts.hole_bytes = settled->hole_bytes;
        facts.hole_ranges = settled->hole_ranges;
        facts.bounded = true;
        cursor = settled->end;
    }
    facts.truncated_segments = truncated_segments;
    facts.truncated_bytes = truncated_bytes;
    facts.cut_ranges = cuts();
    for (const extent &e : extents) {
        if (e.begin > cursor) count_hole(facts, cursor, e.begin);
        facts.captured_bytes += e.end - e.begin;
        cursor = e.end;
    }
    if (stream_end > cursor) count_hole(facts, cursor, stream_end);
    return facts;
}

std::vector<byte_span> stream_coverage::holes_below(uint64_t size) const {
    std::vector<byte_span> holes;
    auto keep = [&](uint64_t begin, uint64_t end) {
        end = std::min(end, size);
        if (begin < end) holes.push_back(byte_span{begin, end - begin});
    };
    uint64_t cursor = 0;
    if (settled) {
        for (const byte_span &hole : settled->hole_ranges) keep(hole.offset, hole.end());
        cursor = settled->end;
    }
    for (const extent &e : extents) {
        if (e.begin > cursor) keep(cursor, e.begin);
        cursor = e.end;
    }
    if (stream_end > cursor) keep(cursor, stream_end);
    return holes;
}

void stream_coverage::note_cut_at(uint64_t begin, uint64_t uncaptured_bytes) {
    if (uncaptured_bytes == 0) return;
    if (!cut_list) cut_list.reset(new std::vector<byte_span>);
    if (cut_list->size() < coverage_facts::max_listed_holes) cut_list->push_back(byte_span{begin, uncaptured_bytes});
}

// A retransmission cut again at the same place is one cut of the file.
std::vector<byte_span> stream_coverage::cuts() const {
    std::vector<byte_span> sorted;
    if (!cut_list) return sorted;
    sorted = *cut_list;
    std::sort(sorted.begin(), sorted.end(), [](const byte_span &a, const byte_span &b) { return a.offset < b.offset; });
    std::vector<byte_span> merged;
    for (const byte_span &cut : sorted) {
        if (!merged.empty() && cut.offset <= merged.back().end()) {
            merged.back().len = std::max(merged.back().end(), cut.end()) - merged.back().offset;
            continue;
        }
        merged.push_back(cut);
    }
    return merged;
}
