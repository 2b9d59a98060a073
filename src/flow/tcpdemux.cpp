// The demultiplexer's upkeep of its flows: finding them, making them,
// ending them in the order of their ends, the idle list, and the
// connection numbers that keep a later connection off an earlier file.
#include "flow/tcpdemux.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/diagnostics.h"
#include "output/descriptor_budget.h"

tcpdemux::tcpdemux(file_ring &ring_) : ring(ring_), strip_buffer() { ring.max_fds = ring_budget(get_max_fds()); }

tcpdemux::~tcpdemux() { ends.settle(0); }

unsigned tcpdemux::get_max_fds() { return run_fd_limit(max_desired_fds); }

tcpip *tcpdemux::find_tcpip(const flow_addr &key) { return flow_map.find(key); }

void tcpdemux::remove_flow(const flow_addr &key, end_cause cause) {
    tcpip *tcp = flow_map.find(key);
    if (!tcp) return;
    leave_table(tcp, cause);
    ends.end(tcp, true);
}

// Every way out of the table passes here, so that an ended flow, which
// may be freed before the next segment, is linked from no list: the idle
// list kept a flow ended at the end of the run, and its neighbour's next
// unlink wrote through the freed flow.
void tcpdemux::leave_table(tcpip *tcp, end_cause cause) {
    tcp->myflow.end_segment = segments_seen;
    tcp->myflow.ended_by = cause;
    flow_map.erase(tcp);
    close_tcpip(tcp);
    forget_activity(tcp);
}

void tcpdemux::input_waits() {
    ring.writers.flush_all();
    if (ring.writers.threads() == 0) return;
    ring.wait_all_written();
    ends.settle(0);
}

// Creation order, not the hash order of the map, so that two runs on the
// same input write their records in the same order.
void tcpdemux::flow_map_clear() {
    ends.settle(0);  // they ended first, so their records come first
    // Each entry stays until its flow goes, so a flow ending here still
    // finds its other direction open (-AO pairs them through it).
    for (tcpip *tcp : flow_map.in_creation_order()) {
        leave_table(tcp, end_cause::end_of_run);
        ends.end(tcp, false);
    }
    ends.settle(0);
}

// The numbers taken on a key form one run from 0 (each new flow takes the
// first free one), so a galloping search finds the end of that run in
// O(log n) probes: walking it one by one, a capture of many short
// connections on one address and port pair (one packet each, with FIN)
// would cost time quadratic in their number. Whatever the numbers taken,
// the result is always one that is free.
uint64_t tcpdemux::next_free_connection(const flow_addr &key, int32_t vlan, uint64_t from) const {
    auto taken = [&](uint64_t n) { return ring.created_files.contains(file_identity(key, vlan, n)); };
    if (!taken(from)) return from;
    uint64_t known_taken = from, step = 1;
    while (taken(from + step)) {
        known_taken = from + step;
        step *= 2;
    }
    uint64_t known_free = from + step;
    while (known_free - known_taken > 1) {
        uint64_t middle = known_taken + (known_free - known_taken) / 2;
        if (taken(middle)) known_taken = middle;
        else known_free = middle;
    }
    return known_free;
}

tcpip *tcpdemux::create_tcpip(const flow_addr &key, int32_t vlan, tcp_seq isn, const capture_time &time,
                              uint64_t connection_count) {
    flow new_flow(key, vlan, time, time, flow_counter, connection_count);
    new_flow.first_segment = segments_seen;
    flow_counter++;
    ended_by_fin.erase(ended_key(key, vlan));
    tcpip *tcp = new tcpip(context, new_flow, isn);
    packet_time++;  // advances with flow_counter: a flow's creation stamp is its id
    if (debug_level >= diagnostics::flow_files) debug_real("%s: new flow", tcp->path().c_str());
    flow_map.insert(tcp);
    return tcp;
}

// The list is in the order segments arrived, so its head is the flow whose
// latest segment came first; a capture whose clock steps back only delays
// an end, never brings one forward.
void tcpdemux::end_idle_flows(const capture_time &now) {
    while (least_recent) {
        if (whole_seconds_between(least_recent->myflow.tlast, now) <= settings.idle_timeout_seconds) return;
        if (debug_level >= diagnostics::flow_files)
            debug_real("%s: idle for more than %lld s; ending the flow", least_recent->path().c_str(),
                       (long long)settings.idle_timeout_seconds);
        const flow_addr key = least_recent->myflow;
        remove_flow(key, end_cause::idle);
    }
}

void tcpdemux::pass_other_segment(const capture_time &time) {
    segments_seen++;
    if (settings.idle_timeout_seconds > 0) end_idle_flows(time);
}

void tcpdemux::note_activity(tcpip *tcp) {
    if (most_recent == tcp) return;
    forget_activity(tcp);
    tcp->idle_prev = most_recent;
    if (most_recent) most_recent->idle_next = tcp;
    most_recent = tcp;
    if (!least_recent) least_recent = tcp;
}

void tcpdemux::forget_activity(tcpip *tcp) {
    if (tcp->idle_prev) tcp->idle_prev->idle_next = tcp->idle_next;
    if (tcp->idle_next) tcp->idle_next->idle_prev = tcp->idle_prev;
    if (least_recent == tcp) least_recent = tcp->idle_next;
    if (most_recent == tcp) most_recent = tcp->idle_prev;
    tcp->idle_prev = tcp->idle_next = nullptr;
}
