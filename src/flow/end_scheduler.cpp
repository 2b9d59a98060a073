#include "flow/end_scheduler.h"

#include <utility>
#include <vector>

#include "flow/tcpip.h"

// A flow's end made on a writer thread: the stages' work, once what it
// reads is in the files, and the parts of the record it makes on their way
// back to the reading thread.
class end_scheduler::end_job : public writer_job {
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

end_scheduler::end_scheduler(file_ring &ring_, const open_flows &open_) : ring(ring_), open(open_) {
    ring.writers.serve_while_waiting = [this] { serve_waiting_parts(); };
}

end_scheduler::~end_scheduler() {
    settle(0);
    ring.writers.serve_while_waiting = nullptr;
}

void end_scheduler::end(tcpip *tcp, bool may_wait) {
    if (end_on_writer(tcp)) {
        settle(most_ending_flows);
        return;
    }
    if (!may_wait || !end_can_wait(*tcp)) {
        settle(0);  // the records keep the order of the ends
        end_now(tcp, false);
        return;
    }
    // What its end tells other flows' ends is told now, as without
    // writers, not when its record is written.
    if (handler.queued) handler.queued(ended_flow{tcp->myflow, tcp->out(), true});
    ending_flows.push_back(ending_flow{tcp, nullptr});
    settle(most_ending_flows);
}

// The job runs on the writer of the other direction while that one is
// open, so that it reads that file as the capture has it so far, with no
// later segment of it written meanwhile; its own writes, and the end of
// an earlier direction handed to a writer, come first.
bool end_scheduler::end_on_writer(tcpip *tcp) {
    const bool threads = ring.writers.threads() > 0;
    if ((threads && !ring.writers_carve()) || !handler.prepare_on_writer || !tcp->output) return false;
    tcp->path();
    const ended_flow ended{tcp->myflow, *tcp->output, true};
    flow_end_handler::writer_work work = handler.prepare_on_writer(ended);
    if (!work) return false;
    if (!threads) {  // the same end, made here and now
        flow_output *other = open.open_output(reversed(tcp->myflow));
        if (other) ring.writers.flush(other->file);  // read as the capture has it so far
        work(ended, nullptr);
        delete tcp;
        return true;
    }
    std::unique_ptr<end_job> job(new end_job(ring.writers, tcp, std::move(work), end_parts_budget));
    flow_file *runs_on = &tcp->output->file;
    const flow_addr other_key = reversed(tcp->myflow);
    flow_output *other = open.open_output(other_key);
    if (other && other->file.writer != flow_file::no_writer) {
        job->waits.push_back(ring.writers.latest_task(*runs_on));
        runs_on = &other->file;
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
bool end_scheduler::deliver_head_end(bool wait) {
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

void end_scheduler::serve_waiting_parts() {
    for (ending_flow &ending : ending_flows)
        if (!ending.job || !ending.job->delivery.deliver_waiting()) return;
}

// A flow's end needs its writes done at once only when it touches other
// flows (HTTP pairing); otherwise the stages and the record can wait, in a
// queue of ended flows that keeps the order of the ends, while the reading
// thread goes on.
bool end_scheduler::end_can_wait(tcpip &flow) {
    if (ring.writers.threads() == 0) return false;
    return !handler.touches_other_flows || !handler.touches_other_flows(ended_flow{flow.myflow, flow.out(), false});
}

void end_scheduler::settle(size_t most_waiting) {
    while (!ending_flows.empty()) {
        if (ending_flows.front().job) {
            if (!deliver_head_end(ending_flows.size() > most_waiting)) return;
            continue;
        }
        tcpip *tcp = ending_flows.front().tcp;
        bool written = !tcp->output || ring.writers.done(tcp->output->file);
        if (ending_flows.size() <= most_waiting && !written) return;
        // Waited for at the head of the queue: a writer's end behind it,
        // whose parts the wait may serve, must not come out before it.
        if (!written) ring.wait_written(tcp->output->file);
        ending_flows.pop_front();
        end_now(tcp, true);
    }
}

// Also when the file is already closed: the ring must never keep a
// pointer to a destroyed flow. The file is whole before the stages after
// the table read it or its record is written.
void end_scheduler::end_now(tcpip *tcp, bool was_queued) {
    if (tcp->output) {
        ring.close(tcp->output->file);
        ring.wait_written(tcp->output->file);
    }
    tcp->path();
    if (handler.ended) handler.ended(ended_flow{tcp->myflow, *tcp->output, was_queued});
    delete tcp;
}
