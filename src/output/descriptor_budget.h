// The descriptor budget: how many flow files the ring may hold open at
// once, from the limit asked for (-f), the platform's limit and what else
// the run holds open. One place for the bounds, so that the option, the
// ring and its writers agree on them.
#pragma once

#include <sys/resource.h>

// An -f limit below this is not taken: it keeps a ring of at least 2 files.
const int smallest_fd_limit = 7;
// An unlimited or huge platform limit is taken as this, printable as an int.
const rlim_t largest_fd_limit = rlim_t(1) << 20;
// Kept out of the ring for the report, the capture and the object files of
// the HTTP extraction.
const unsigned reserved_fds = 5;
// Held at once while a flow's objects are carved: the object, the flow
// file read back and the other direction's.
const unsigned carving_fds = 3;

// The limit the run keeps to: `asked_fds` (-f, 0 for none), else the
// platform's soft limit `platform_fds` within the bounds above.
unsigned fd_limit(int asked_fds, rlim_t platform_fds);
// Flow files open at once under that limit.
unsigned ring_budget(unsigned limit_fds);

// The platform's soft limit, raised first to the hard one: a capture with
// many interleaved connections reopens files far less often with a bigger
// ring. The smallest limit when it cannot be read.
rlim_t raise_platform_fd_limit();
// fd_limit for this process, named at debug level 10; the platform's limit
// is read (and raised) only when no limit is asked for.
unsigned run_fd_limit(int asked_fds);

// Counts the descriptors this process holds open; false when the system
// does not list them.
bool count_open_fds(rlim_t *open_fds);
// With writer threads, the ring cannot close another writer's file when
// the system runs out, so its budget leaves out, up front, the `held_fds`
// open now (inherited ones among them), the report's and an input's, and
// the carving's of each of `carvers` threads that carve at once (the
// reading thread and the writers). The ring's budget, lowered where needed.
unsigned ring_beside_held_fds(unsigned ring_fds, rlim_t limit_fds, rlim_t held_fds, unsigned carvers);
// Whether the writer threads may carve too: the limit leaves room for the
// objects of every writer and the reading thread, beside the held
// descriptors and a ring of smallest_carving_ring_fds files. Below that the
// flows' ends are made on the reading thread alone.
const unsigned smallest_carving_ring_fds = 64;
bool writers_may_carve(rlim_t limit_fds, rlim_t held_fds, unsigned writer_threads);
// Descriptors beyond the ring's budget that closes left to the writers may
// hold for a while: what the limit leaves above the budget and the
// reserve, less a margin for descriptors inherited from the caller.
unsigned close_headroom_fds(unsigned ring_fds, rlim_t limit_fds);
// With writer threads a ring that takes the whole limit leaves no room for
// the closes left to the writers, and every new file then waits for the
// oldest close to reach its writer. A large ring gives up an eighth of
// itself (at most most_close_headroom_fds) to such closes where the limit
// leaves less above it; a ring below 1,024 stays as it is. The ring's
// budget, lowered where needed.
unsigned ring_leaving_close_room(unsigned ring_fds, rlim_t limit_fds);
