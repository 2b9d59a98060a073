// Where and when a flow's end is made, once the flow has left the table:
// on a writer thread behind its writes, at once on the reading thread, or
// queued until its writes are done. The records come out in the order of
// the ends whichever way each one went.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <unordered_map>

#include "flow/end_delivery.h"
#include "flow/flow.h"
#include "flow/flow_end.h"
#include "flow/open_flows.h"
#include "output/file_ring.h"

class tcpip;

class end_scheduler {
public:
    // Ends read the other direction's open flow through open; the flows'
    // files and the writer threads are ring's.
    end_scheduler(file_ring &ring_, const open_flows &open_);
    ~end_scheduler();

    // Told of every end; left empty, ended flows are only freed.
    flow_end_handler handler;

    // The flow has left the table (its file closed, its end stamped) and
    // is the scheduler's now. may_wait: its end may wait in the queue of
    // ended flows while reading goes on (not at the end of the run).
    void end(tcpip *tcp, bool may_wait);
    // Makes the ends whose writes are done, oldest first, and more until
    // at most `most_waiting` remain.
    void settle(size_t most_waiting);
    size_t waiting() const { return ending_flows.size(); }
    static constexpr size_t most_ending_flows = 1024;  // ended flows waiting for their writes

private:
    end_scheduler(const end_scheduler &) = delete;
    end_scheduler &operator=(const end_scheduler &) = delete;

    // Its file whole, the handler told, the flow freed. In end order.
    void end_now(tcpip *tcp, bool was_queued);
    bool end_can_wait(tcpip &flow);
    // Hands the end to a writer thread when the handler prepares it so;
    // false when it must be made here.
    bool end_on_writer(tcpip *tcp);
    // Runs the parts of the records that writer threads made and that wait
    // in end order, without ending any flow: the writers' waits call it.
    void serve_waiting_parts();
    // The head of ending_flows is a writer's end: its parts are run, and
    // it is freed once they all have; false while it is not done yet.
    bool deliver_head_end(bool wait);

    file_ring &ring;
    const open_flows &open;

    class end_job;
    struct ending_flow {
        tcpip *tcp;                    // owned
        std::unique_ptr<end_job> job;  // its end's work on a writer thread, or null
    };
    std::deque<ending_flow> ending_flows;  // ended, out of the table, ends not yet made
    // What the writers' ends behind the first may hold of their records'
    // parts: about 8 MB of carved messages.
    static constexpr size_t most_shared_end_parts = 8192;
    delivery_budget end_parts_budget{most_shared_end_parts};
    // Where the ends handed to writers stand in their writer's queue, by
    // flow key, until their records are written: the other direction's end
    // waits for them.
    std::unordered_map<flow_addr, writer_ticket, flow_addr_hash, flow_addr_key_eq> writer_ends;
};
