// What the capture supplied of one object carved from a file: the object's
// bytes are ranges of the file laid end to end (a chunked body's pieces,
// a header, a stream's DATA), and its coverage is that of those ranges,
// with holes and cuts at offsets of the object. Objects of a flow file take
// the flow's holes and cuts; objects of a decrypted stream take the holes
// its lost and failed records left.
#pragma once

#include <vector>

#include "base/byte_span.h"
#include "flow/stream_coverage.h"

// What a file lacks: its holes (sorted, disjoint) and the stretches the
// snapshot length cut off (sorted), both as offsets in the file.
struct file_gaps {
    const std::vector<byte_span> *holes = nullptr;  // null for none
    const std::vector<byte_span> *cuts = nullptr;   // null for none
    // Not every hole is known (the flow's coverage was bounded): an object
    // without a known hole is not known to be whole.
    bool bounded = false;
};

// The coverage of the object made of ranges (file offsets, in the file's
// order). Holes that touch across two ranges (a lost chunk-size line
// between two pieces) are one hole of the object; a cut is counted once
// however many ranges it spans. At most coverage_facts::max_listed_holes
// holes are listed.
coverage_facts range_coverage(const std::vector<byte_span> &ranges, const file_gaps &gaps);
