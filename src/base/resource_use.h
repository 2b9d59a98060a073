// The process's resource use at a moment, as both reports give it at the
// end of the run.
#pragma once

#include <sys/time.h>

struct resource_use {
    struct timeval user_cpu {};    // CPU time in user mode
    struct timeval system_cpu {};  // CPU time in the kernel
    struct timeval wall_clock {};  // since the moment asked about
    long max_resident_kib = 0;     // peak resident memory (Linux counts it in KiB)
    long blocks_read = 0;          // file system blocks read
    long blocks_written = 0;       // file system blocks written
};

// The use so far, the wall clock counted from since (never below 0, should
// the clock be set back). False when the system cannot tell.
bool read_resource_use(const struct timeval &since, resource_use *use);
