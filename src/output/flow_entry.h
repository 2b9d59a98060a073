// Opening a flow file's entry in the output directory: the one piece of
// code that creates, checks and truncates it, whichever thread makes the
// system call (the reading thread without writers, the flow's writer with).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include "output/flow_file.h"

// Makes the open system call: a descriptor, or -1 with errno, as open(2)
// does. The caller wraps it in whatever its descriptor budget needs when
// the system runs out of descriptors.
using open_attempt = std::function<int(const char *path, int flags)>;

// The system has no descriptor left for this process or at all.
inline bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// Opens the entry for writing: created (and emptied of an earlier run's
// bytes, and of the files made from them through `remove_derived_files`
// unless it is null or empty) on the flow's first open, kept as it is on
// a reopen. A symbolic link, a FIFO, a directory or any entry that is not
// a plain file of its own is refused. `attempt` opens in `directory`,
// where the derived files are removed. True with the descriptor in *fd;
// false with the reason in *error.
bool open_flow_entry(const flow_file &file, const std::string &path, const output_directory &directory,
                     const open_attempt &attempt, const derived_files_remover *remove_derived_files, int *fd,
                     open_failure *error);

// Keeps a failed open on the file (its latest reason) and names it on
// standard error once per flow; `failures` counts flows that failed.
void note_open_failure(flow_file &file, const std::string &path, const open_failure &error,
                       std::atomic<uint64_t> &failures);
