// What every flow of the table is told to do with its bytes.
#pragma once

#include <cstdint>
#include <string>

struct flow_options {
    std::string outdir = ".";       // -o
    bool output_enabled = true;     // -FX clears
    bool md5 = false;               // -FM, -a
    // A stage after the table looks at the files' first bytes (HTTP
    // extraction): each flow keeps an image of them as it stores them.
    bool keep_head_bytes = false;
    uint64_t max_bytes_per_flow = 0;  // -b, 0 for no cap
};
