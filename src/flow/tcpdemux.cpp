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

// A flow's end made on a writer thread: the stages' work, once what it
// reads is in the files, and the parts of the record it makes on their way
// back to the reading thread.
class tcpdemux::end_job : public writer_job {
public:
    end_job(writer_pool &pool_, tcpip *tcp, flow_end_handler::writer_work work_, delivery_budget &budget)
        : pool(pool_), flow{tcp->myflow, *tcp->output, true}, work(std::move(work_)), delivery(&budget) {}
    void run() override {
        for (const writer_ticket &earlier : waits) pool.wait_for(earlier);
        work(flow, &delivery);
        delivery.close();
    }
    writer_pool &pool;
    const ended_flow flow;
    const flow_end_handler::writer_work work;
    std::vector<writer_ticket> waits;  // places queued before it, on other writers, that it reads behind
    writer_ticket place;               // its own
    end_delivery delivery;
};

tcpdemux::tcpdemux() : strip_buffer() {
    ring.max_fds = ring_budget(get_max_fds());
    ring.writers.serve_while_waiting = [this] { serve_ending_flows(); };
}

tcpdemux::~tcpdemux() {
    settle_ending_flows(0);
    ring.writers.serve_while_waiting = nullptr;
}

unsigned tcpdemux::get_max_fds() { return run_fd_limit(max_desired_fds); }

tcpip *tcpdemux::find_tcpip(const flow_addr &key) { return flow_map.find(key); }

void tcpdemux::remove_flow(const flow_addr &key, end_cause cause) {
    tcpip *tcp = flow_map.find(key);
    if (!tcp) return;
    leave_table(tcp, cause);
    if (end_on_writer(tcp)) {
        settle_ending_flows(max_ending_flows);
        return;
    }
    if (!end_can_wait(*tcp)) {
        settle_ending_flows(0);  // the records keep the order of the ends
        end_flow(tcp, false);
        return;
    }
    // What its end tells other flows' ends is told now, as without
    // writers, not when its record is written.
    if (end_handler.queued) end_handler.queued(ended_flow{tcp->myflow, tcp->out(), true});
    ending_flows.push_back(ending_flow{tcp, nullptr});
    settle_ending_flows(max_ending_flows);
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

// The job runs on the writer of the other direction while that one is
// open, so that it reads that file as the capture has it so far, with no
// later segment of it written meanwhile; its own writes, and the end of
// an earlier direction handed to a writer, come first.
bool tcpdemux::end_on_writer(tcpip *tcp) {
    const bool threads = ring.writers.threads() > 0;
    if ((threads && !ring.writers_carve()) || !end_handler.prepare_on_writer || !tcp->output) return false;
    tcp->path();
    const ended_flow ended{tcp->myflow, *tcp->output, true};
    flow_end_handler::writer_work work = end_handler.prepare_on_writer(ended);
    if (!work) return false;
    if (!threads) {  // the same end, made here and now
        work(ended, nullptr);
        delete tcp;
        return true;
    }
    std::unique_ptr<end_job> job(new end_job(ring.writers, tcp, std::move(work), end_parts_budget));
    flow_file *runs_on = &tcp->output->file;
    const flow_addr other_key = reversed(tcp->myflow);
    tcpip *other = find_tcpip(other_key);
    if (other && other->output && other->output->file.writer != flow_file::no_writer) {
        job->waits.push_back(ring.writers.latest_task(*runs_on));
        runs_on = &other->output->file;
    }
    auto earlier = writer_ends.find(other_key);
    if (earlier != writer_ends.end()) job->waits.push_back(earlier->second);
    job->place = ring.writers.run_job(*runs_on, job.get());
    writer_ends[tcp->myflow] = job->place;
    ending_flows.push_back(ending_flow{tcp, std::move(job)});
    return true;
}

// The job is freed only once its writer has passed it: it may still be
// returning from its last post.
bool tcpdemux::deliver_head_end(bool wait) {
    ending_flow &head = ending_flows.front();
    while (!head.job->delivery.deliver_waiting()) {
        if (!wait) return false;
        head.job->delivery.wait_for_parts();
    }
    const writer_ticket place = head.job->place;
    ring.writers.wait_for(place);
    auto listed = writer_ends.find(head.tcp->myflow);
    if (listed != writer_ends.end() && listed->second == place) writer_ends.erase(listed);
    tcpip *tcp = head.tcp;
    ending_flows.pop_front();
    delete tcp;
    return true;
}

void tcpdemux::serve_ending_flows() {
    for (ending_flow &ending : ending_flows)
        if (!ending.job || !ending.job->delivery.deliver_waiting()) return;
}

// A flow's end needs its writes done at once only when it touches other
// flows (HTTP pairing); otherwise the stages and the record can wait, in a
// queue of ended flows that keeps the order of the ends, while the reading
// thread goes on.
bool tcpdemux::end_can_wait(tcpip &flow) {
    if (ring.writers.threads() == 0) return false;
    return !end_handler.touches_other_flows ||
           !end_handler.touches_other_flows(ended_flow{flow.myflow, flow.out(), false});
}

void tcpdemux::settle_ending_flows(size_t most_waiting) {
    while (!ending_flows.empty()) {
        if (ending_flows.front().job) {
            if (!deliver_head_end(ending_flows.size() > most_waiting)) return;
            continue;
        }
        tcpip *tcp = ending_flows.front().tcp;
        bool written = !tcp->output || ring.writers.done(tcp->output->file);
        if (ending_flows.size() <= most_waiting && !written) return;
        ending_flows.pop_front();
        end_flow(tcp, true);  // waits for what is left of its writes
    }
}

// Also when the file is already closed: the ring must never keep a
// pointer to a destroyed flow. The file is whole before the stages after
// the table read it or its record is written.
void tcpdemux::end_flow(tcpip *tcp, bool was_queued) {
    close_tcpip(tcp);
    wait_written(tcp);
    tcp->path();
    forget_activity(tcp);
    if (end_handler.ended) end_handler.ended(ended_flow{tcp->myflow, *tcp->output, was_queued});
    delete tcp;
}

void tcpdemux::input_waits() {
    if (ring.writers.threads() == 0) return;
    ring.wait_all_written();
    settle_ending_flows(0);
}

// Creation order, not the hash order of the map, so that two runs on the
// same input write their records in the same order.
void tcpdemux::flow_map_clear() {
    settle_ending_flows(0);  // they ended first, so their records come first
    // Each entry stays until its flow goes, so a flow ending here still
    // finds its other direction open (-AO pairs them through it).
    for (tcpip *tcp : flow_map.in_creation_order()) {
        leave_table(tcp, end_cause::end_of_run);
        if (end_on_writer(tcp)) {
            settle_ending_flows(max_ending_flows);
            continue;
        }
        settle_ending_flows(0);
        end_flow(tcp, false);
    }
    settle_ending_flows(0);
}

std::string tcpdemux::written_file_of(const flow_addr &key) {
    tcpip *open_flow = find_tcpip(key);
    if (!open_flow || !open_flow->output || !open_flow->output->file.requested) return "";
    wait_written(open_flow);
    return open_flow->output->file.created ? open_flow->output->flow_pathname : "";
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
        if (taken(middle))
            known_taken = middle;
        else
            known_free = middle;
    }
    return known_free;
}

tcpip *tcpdemux::create_tcpip(const flow_addr &key, int32_t vlan, tcp_seq isn,
                              const capture_time &time, uint64_t connection_count) {
    flow new_flow(key, vlan, time, time, flow_counter, connection_count);
    new_flow.first_segment = segments_seen;
    flow_counter++;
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
            debug_real("%s: idle for more than %lld s; ending the flow",
                       least_recent->path().c_str(), (long long)settings.idle_timeout_seconds);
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
