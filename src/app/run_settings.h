// Everything the command line sets: each stage's part, and what only the
// run sequence uses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "decode/decode_settings.h"
#include "flow/flow_settings.h"
#include "http/http_settings.h"
#include "input/input_settings.h"
#include "output/output_settings.h"
#include "report/report_settings.h"
#include "scan/object_scanner.h"
#include "shard/shard_settings.h"
#include "tls/tls_settings.h"

constexpr int default_debug_level = 1;

struct run_settings {
    input_settings input;
    decode_settings decode;
    flow_settings flow;
    output_settings output;
    http_settings http;
    tls_settings tls;
    scan_settings scan;                     // --hash-list, --hash-list-max, --yara
    std::string report_path;                // -X; <output directory>/report.xml without it
    report_settings report;                 // --json, --community-id-seed
    bool keep_credentials = false;          // --credentials: passwords into the records
    std::optional<std::string> lock_name;   // -L; this build cannot lock, so it is refused
    int debug_level = default_debug_level;  // -d, -v
    shard_settings shard;                   // --shard K/N
    // The options as read, but --shard and -X, with the filter expression:
    // what the shards of one run must agree on.
    std::string shard_options;
    std::string merge_output;               // --merge: the merged report's path
    std::vector<std::string> merge_inputs;  // --merge: the shards' reports
};
