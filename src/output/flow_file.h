// One flow's output file as the ring, the writers and the flow's record see
// it, and why its open failed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Why an open of a flow's file failed: the system refused it, with its
// number, or the entry opened is not a plain file of its own.
struct open_failure {
    enum class kind : uint8_t { none, system_error, refused_entry };
    kind what = kind::none;
    int error_number = 0;  // the system's number of a system_error, 0 otherwise

    bool failed() const { return what != kind::none; }
    bool refused() const { return what == kind::refused_entry; }
};

class output_directory;
struct coalesced_write;

// Removes the files made from a flow file (objects carved from it) when a
// file an earlier run left with data is emptied for this run; the names
// are removed from the directory the flow file is in.
using derived_files_remover = std::function<void(const output_directory &directory, const std::string &flow_path)>;

// One flow's output file as the ring and the writers see it. The reading
// thread owns age, in_ring, requested, writer, ticket and path. Without
// writer threads it owns the rest too; with them, the flow's writer opens,
// writes and closes the file and owns fd, created, open_error, write_errno
// and failed_writes, which the reading thread reads only after
// writer_pool::wait on this file.
struct flow_file {
    static constexpr uint32_t no_writer = UINT32_MAX;

    int fd = -1;                        // open descriptor, or -1
    uint32_t age = 0;                   // creation stamp: the oldest open file is closed first
    open_failure open_error;            // reason of the latest failed open, none while none failed
    uint32_t writer = no_writer;        // index of the thread that carries its segments
    bool created = false;               // created earlier in this run: a reopen keeps its bytes
    bool in_ring = false;               // counted as open by the ring (its open may still be queued)
    bool requested = false;             // its first open was made or queued: the name is taken
    int write_errno = 0;                // reason of the first failed write
    const std::string *path = nullptr;  // the flow's path, owned by the flow; set at open
    uint64_t ticket = 0;                // that thread's queue number of its latest task
    uint64_t failed_writes = 0;         // writes (and closes) that failed
    // The reading thread's: its in-order segments gathered for one write,
    // not yet handed on; null while none waits.
    coalesced_write *buffered = nullptr;
};
