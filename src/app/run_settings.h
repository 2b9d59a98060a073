// Everything the command line sets: each stage's part, and what only the
// run sequence uses.
#pragma once

#include <optional>
#include <string>

#include "decode/decode_settings.h"
#include "flow/flow_settings.h"
#include "http/http_settings.h"
#include "input/input_settings.h"
#include "output/output_settings.h"
#include "report/report_settings.h"

constexpr int default_debug_level = 1;

struct run_settings {
    input_settings input;
    decode_settings decode;
    flow_settings flow;
    output_settings output;
    http_settings http;
    std::string report_path;               // -X; <output directory>/report.xml without it
    report_settings report;                // --json, --community-id-seed
    std::optional<std::string> lock_name;  // -L; this build cannot lock, so it is refused
    int debug_level = default_debug_level; // -d, -v
};
