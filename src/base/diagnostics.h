// The diagnostics levels (-d): each shows its own messages and every
// lower level's. The numbers are the ones users have always given.
#pragma once

#include <cstdarg>

namespace diagnostics {
enum level : int {
    warnings = 1,           // the default: errors, warnings, what the run could not do
    summary = 2,            // end-of-run counts, each dropped datagram or segment, failed opens
    input_setup = 3,        // the link-layer handler chosen for each input
    flow_files = 5,         // each flow's start and the opening and closing of its file
    malformed_packets = 6,  // each truncated or undecodable frame and datagram
    verbose = 10,           // -v: settings as they are read, the descriptor budget
    internals = 20,         // the filter expression, states that should not happen
    writes = 25,            // each write to a flow file
    segments = 50,          // each segment's handling: handshake, FIN, no payload
    records = 100,          // every capture record and datagram traced, every input described
};
}  // namespace diagnostics

// The diagnostic level in force: the one global setting, written while the
// command line is read (a -d later on the line counts from there on).
extern int debug_level;

// Every message on standard error carries the program's name and process
// id, so the lines of several runs can be told apart, and is flushed at
// once, so nothing is lost before an exit or a crash. A message is one
// write: lines of writer threads do not interleave, and a message of
// several lines (a path with a line break in it) has the prefix on each.
void init_debug(char *const *argv);
void debug_real(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_debug_message(const char *fmt, va_list ap);

// What the run could not do, said whatever the level (-d 0 too): a
// refused option, a file that cannot be opened, read or written. The
// caller's text names the file and the reason; the exit status is its own
// business.
void report_failure(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
