// The flow stage's part of the command line: how flows are cut, named and
// stored, and how console mode shows them.
#pragma once

#include <cstdint>
#include <string>

#include "output/file_digests.h"

inline constexpr char default_filename_template[] = "%A.%a-%B.%b%V%v%C%c";
// A sequence jump this large (bytes) starts a new connection on the same key.
constexpr uint32_t default_min_skip_bytes = 1000000;

struct console_settings {
    bool enabled = false;            // -c, -C: payload to standard output instead of files
    bool header_suppressed = false;  // -C: without the flow-name header
    bool colour = false;             // -e: alternating colours per direction
    // -s, -c, -C set it; -B clears it whatever the order, so this is final.
    bool strip_nonprintable = false;  // non-printable payload bytes shown as '.'
};

// Which copy of a byte the flow file keeps when a segment overlaps bytes
// already stored (--overlap).
enum class overlap_policy : uint8_t {
    first,  // the first copy stored: a later one only fills what is missing
    last,   // the latest copy: each segment is written whole, as always
};

struct flow_settings {
    std::string filename_template = default_filename_template;  // -T; -Fc, -Ft, -FT rewrite it
    uint32_t min_skip_bytes = default_min_skip_bytes;           // -m
    bool keep_open_after_fin = false;                           // -P
    uint64_t max_bytes_per_flow = 0;                            // -b; 0 for no cap
    int64_t idle_timeout_seconds = 0;                           // -I, capture time without a segment; 0 for none
    bool output_enabled = true;                                 // -FX clears
    bool md5 = false;                                           // -FM, -a: the flow files' digests
    uint8_t digests = default_digests;                          // --hash: which, of flows and objects
    overlap_policy overlap = overlap_policy::last;              // --overlap
    bool overlap_bytes = false;                                 // --overlap-bytes: losing copies into <flow>-OVERLAP
    console_settings console;
};
