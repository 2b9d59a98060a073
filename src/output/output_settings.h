// The output stage's part of the command line.
#pragma once

#include <string>

// More writers than this only add queues (2 MiB each) and threads: a
// mistyped -j could take all memory before the first packet is read.
constexpr unsigned most_writer_threads = 256;

struct output_settings {
    std::string output_directory = ".";  // -o
    int descriptor_limit = 0;            // -f; 0 for the system's limit
    unsigned writer_threads = 0;         // -j; 0 for the cores available (at most 8)
    unsigned fanout_directories = 0;     // --fanout; 0 for every file in the output directory itself
};
