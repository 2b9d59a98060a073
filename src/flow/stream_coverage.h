// Which bytes of a flow file the capture supplied: the extents stored, the
// snapshot length's cuts, and where the stream ended, so that the record
// can tell a whole flow from one whose file holds zeros the wire never
// gave. The hot path only extends the last extent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/byte_span.h"

// What a record says of a flow's coverage, made at its end.
struct coverage_facts {
    uint64_t captured_bytes = 0;
    uint64_t holes = 0;
    uint64_t hole_bytes = 0;
    uint64_t truncated_segments = 0;     // segments the snapshot length cut
    uint64_t truncated_bytes = 0;        // the bytes of theirs not captured
    std::vector<byte_span> hole_ranges;  // the first max_listed_holes, by offset
    std::vector<byte_span> cut_ranges;   // where the first max_listed_holes cuts lie: their uncaptured bytes
    // Past max_extents the lowest extents were settled into counts: a byte
    // that came later below them is not known to have filled a hole.
    bool bounded = false;
    static constexpr size_t max_listed_holes = 64;

    bool damaged() const { return holes != 0 || truncated_segments != 0; }
};

class stream_coverage {
public:
    // Extents kept per flow (16 bytes each): a flow with more holes than
    // this keeps its counts, not every extent.
    static constexpr size_t max_extents = 128;

    // The bytes [begin, end) of the file were stored from the capture.
    void add(uint64_t begin, uint64_t end) {
        if (begin >= end) return;
        if (!extents.empty()) {
            extent &last = extents.back();
            if (begin >= last.begin && begin <= last.end) {
                if (end > last.end) last.end = end;
                return;
            }
        }
        add_out_of_order(begin, end);
    }
    // A segment whose IP header claims uncaptured_bytes more than the
    // capture holds.
    void note_truncated(uint64_t uncaptured_bytes) {
        truncated_segments++;
        truncated_bytes += uncaptured_bytes;
    }
    // Where a cut segment's uncaptured bytes lie in the file, so that an
    // object carved from them can say it was cut. Only a cut segment pays.
    void note_cut_at(uint64_t begin, uint64_t uncaptured_bytes);
    // The stream's last byte ends at end (its FIN's position): bytes
    // missing before it are a hole.
    void note_stream_end(uint64_t end) {
        if (end > stream_end) stream_end = end;
    }

    // Whether a byte of [begin, end) was stored before: one comparison for
    // a segment past every extent, the common case.
    bool overlaps_stored(uint64_t begin, uint64_t end) const {
        if (begin >= end) return false;
        if (settled && begin < settled->end) return true;
        if (extents.empty() || begin >= extents.back().end) return false;
        return overlaps_kept_extent(begin, end);
    }
    // The stretches of [begin, end) stored before, by offset. Returns where
    // the settled bytes end within it: [begin, that) may or may not have
    // been stored, since the settled extents are counts only (begin when
    // none of it is settled).
    uint64_t stored_within(uint64_t begin, uint64_t end, std::vector<byte_span> &stored) const;

    coverage_facts facts() const;
    // Every hole known below size, in order: the carvers take them as the
    // file's own holes, which the file system only tells by whole blocks.
    // Past the bound, the settled holes after the first listed are not.
    std::vector<byte_span> holes_below(uint64_t size) const;
    // The cuts noted, sorted by offset: the first max_listed_holes.
    std::vector<byte_span> cuts() const;
    // Extents were settled into counts: not every hole is listed.
    bool bounded() const { return settled != nullptr; }

private:
    struct extent {
        uint64_t begin, end;
    };
    void add_out_of_order(uint64_t begin, uint64_t end);
    bool overlaps_kept_extent(uint64_t begin, uint64_t end) const;
    void settle_lowest_extent();

    // The extents settled past max_extents: everything below end is
    // counted in these and no longer kept. Made only for such a flow, so
    // that every other flow costs a few words.
    struct settled_counts {
        uint64_t end = 0;
        uint64_t captured_bytes = 0;
        uint64_t holes = 0;
        uint64_t hole_bytes = 0;
        std::vector<byte_span> hole_ranges;  // at most max_listed_holes
    };

    std::vector<extent> extents;  // sorted, disjoint and not touching
    uint64_t stream_end = 0;
    uint64_t truncated_segments = 0;
    uint64_t truncated_bytes = 0;
    std::unique_ptr<settled_counts> settled;
    std::unique_ptr<std::vector<byte_span>> cut_list;  // made at the first cut
};
