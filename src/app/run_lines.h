// The JSON Lines report's first and last lines: what the run was asked to
// do, and what it did. The flow records lie between them.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/run_settings.h"
#include "decode/drop_counters.h"
#include "http/range_joins.h"

// brisand.kind "start": the version, the command line (as one text and as
// its arguments) and the options as read.
std::string json_start_line(const run_settings &settings, int argc, char *const *argv);

// What the end of the run knows.
struct run_outcome {
    std::vector<std::string> inputs;  // in the order read; "interface:<name>" for a live one
    bool inputs_read = true;          // false: an input was lost or could not be read
    uint64_t packets = 0;             // frames read
    uint64_t flows = 0;               // flows created
    drop_counters drops;
    uint64_t failed_writes = 0;        // to flow files
    uint64_t files_not_opened = 0;     // flow files
    uint64_t objects_not_written = 0;  // derived files refused, not opened or not written whole
    // What an earlier run left where this one writes, found before it wrote.
    uint64_t earlier_run_files = 0;   // files with a flow file's name
    bool earlier_run_report = false;  // the report was there, not empty
    struct timeval started {};        // wall clock when the run began
    int status = 0;                   // the exit status
    std::vector<range_join> range_joins;  // each resource fetched in ranges, joined or not
};

// brisand.kind "run": the outcome and the resource use.
std::string json_run_line(const run_outcome &outcome);
