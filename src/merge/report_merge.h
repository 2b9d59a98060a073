// --merge: the reports of shards 0..N-1 of one run into the one report a
// single run writes. The shards are checked against each other first
// (program and version, options, packets and segments read, the drops
// every shard counts, K covering 0..N-1 once); the records are then
// interleaved in the order of their ends in a single run.
#pragma once

#include <string>
#include <vector>

// The exit status: 0, or 1 after a message naming the file and the reason.
// Nothing is left at output unless the merge is whole.
int merge_reports(const std::string &output, const std::vector<std::string> &inputs);
