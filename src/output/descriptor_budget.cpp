// The descriptor budget's arithmetic, and the process limits it reads.
#include "output/descriptor_budget.h"

#include <dirent.h>

#include <algorithm>

#include "base/diagnostics.h"

namespace {

// A file input is opened again when it is read, beside the report.
const rlim_t report_and_input_fds = 2;
// Left for descriptors the caller may pass down while the ring is full.
const rlim_t inherited_margin_fds = 16;
const rlim_t most_close_headroom_fds = 4096;
// Below this a ring keeps every descriptor: closing and reopening flows
// costs more there than waiting for the writers' closes.
const unsigned smallest_ring_sharing_fds = 1024;

}  // namespace

unsigned fd_limit(int asked_fds, rlim_t platform_fds) {
    if (asked_fds > 0) return unsigned(asked_fds);
    return unsigned(std::min(std::max(platform_fds, rlim_t(smallest_fd_limit)), largest_fd_limit));
}

// A limit below the smallest (set by hand, never by -f) still leaves a
// ring of 2, rather than a budget wrapped round to billions.
unsigned ring_budget(unsigned limit_fds) { return std::max(limit_fds, unsigned(smallest_fd_limit)) - reserved_fds; }

rlim_t raise_platform_fd_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return rlim_t(smallest_fd_limit);
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
}

unsigned run_fd_limit(int asked_fds) {
    if (asked_fds > 0) {
        if (debug_level >= diagnostics::verbose) debug_real("using only %d FDs", asked_fds);
        return fd_limit(asked_fds, 0);
    }
    unsigned found = fd_limit(0, raise_platform_fd_limit());
    if (debug_level >= diagnostics::verbose) debug_real("found max FDs to be %d using %s", int(found), "getrlimit");
    return found;
}

bool count_open_fds(rlim_t *open_fds) {
    DIR *listing = opendir("/proc/self/fd");
    if (!listing) return false;
    rlim_t listed = 0;
    for (struct dirent *entry; (entry = readdir(listing)) != nullptr;)
        if (entry->d_name[0] != '.') listed++;
    closedir(listing);
    *open_fds = listed - 1;  // the listing's own descriptor is gone again
    return true;
}

namespace {

// What the descriptors beside the ring come to.
rlim_t fds_beside_ring(rlim_t held_fds, unsigned carvers) {
    return held_fds + report_and_input_fds + rlim_t(carvers) * carving_fds;
}

}  // namespace

unsigned ring_beside_held_fds(unsigned ring_fds, rlim_t limit_fds, rlim_t held_fds, unsigned carvers) {
    const rlim_t needed = fds_beside_ring(held_fds, carvers);
    if (limit_fds <= needed) return ring_fds;
    return unsigned(std::min(limit_fds - needed, rlim_t(ring_fds)));
}

bool writers_may_carve(rlim_t limit_fds, rlim_t held_fds, unsigned writer_threads) {
    return limit_fds >= fds_beside_ring(held_fds, writer_threads + 1) + smallest_carving_ring_fds;
}

unsigned close_headroom_fds(unsigned ring_fds, rlim_t limit_fds) {
    const rlim_t reserve_and_margin = reserved_fds + inherited_margin_fds;
    if (limit_fds <= ring_fds + reserve_and_margin) return 0;
    return unsigned(std::min(limit_fds - ring_fds - reserve_and_margin, most_close_headroom_fds));
}

unsigned ring_leaving_close_room(unsigned ring_fds, rlim_t limit_fds) {
    if (ring_fds < smallest_ring_sharing_fds) return ring_fds;
    const rlim_t wanted = std::min<rlim_t>(ring_fds / 8, most_close_headroom_fds);
    const rlim_t reserve_and_margin = reserved_fds + inherited_margin_fds;
    if (limit_fds <= reserve_and_margin + wanted) return ring_fds;
    return unsigned(std::min<rlim_t>(ring_fds, limit_fds - reserve_and_margin - wanted));
}
