// The report's account of a shard: which part of the run it is, what the
// run was, and how many segments it kept. The merge of the shards' reports
// checks the shards against each other by it.
#pragma once

#include <cstdint>
#include <string>

#include "flow/flow.h"
#include "report/xml.h"

struct shard_summary {
    uint32_t index = 0;           // K; unused in a merged report
    uint32_t count = 0;           // N
    uint32_t merged = 0;          // shards merged into this report; 0 in a shard's own
    std::string options;          // the run's options but --shard and -X, as option_words gives them
    uint64_t packets = 0;         // frames read, in every shard alike
    uint64_t segments = 0;        // segments the decoders handed on, in every shard alike
    uint64_t kept_segments = 0;   // segments of the shard's connections
    uint64_t other_segments = 0;  // segments left to the other shards
};

// "<shard k= n= packets= segments= kept_segments= other_segments= options=/>",
// or with merged= for k in a merged report.
xml_element shard_element(const shard_summary &summary);
void write_shard_summary(xml &report, const shard_summary &summary);

// A record's place among the ends of a single run, for the merge:
// "<end_order at_segment= cause= flow_segment=/>". flow_segment is the
// flow's first segment for an end at the run's end (they go in creation
// order) and its latest otherwise (idle ends at one segment go in the
// order of their latest segments).
xml_element end_order_element(const flow &facts);
// The same three values, for the JSON record's brisand.end_order.
uint64_t end_order_flow_segment(const flow &facts);
const char *end_cause_name(end_cause cause);
