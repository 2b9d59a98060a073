// A flow's end as the stages after the flow table see it. This is where a
// stage that reads a finished flow's bytes plugs in (HTTP carving today):
// the demultiplexer calls the handler at every end, in the order of the
// ends, and never needs to know what the stages do.
#pragma once

#include <functional>

#include "flow/flow.h"

struct flow_output;

// The ended flow, valid for the call only.
struct ended_flow {
    const flow &facts;          // key, times, packets, connection number
    const flow_output &output;  // its file as the flow left it: name, state, sizes, digest, first bytes
    // end_queued was called for it when it left the table; flow_ended
    // comes now that its writes are done.
    bool was_queued;
};

// Set once by whoever wires the run; a member left empty does nothing
// (touches_other_flows: false). The flow stage only calls them, so it
// knows nothing of the stages behind.
struct flow_end_handler {
    // Whether its end reads or changes what other flows' ends see (HTTP
    // pairing of directions): it is then made at once, in reading order,
    // after its writes; otherwise it may wait in the queue of ended flows
    // while the reading goes on.
    std::function<bool(const ended_flow &flow)> touches_other_flows;
    // It left the table and waits for its writes: what other flows' ends
    // must know of it from now on is taken now, as if it had ended here.
    std::function<void(const ended_flow &flow)> queued;
    // Its file is whole and closed: the stages read it, and its record is
    // written.
    std::function<void(const ended_flow &flow)> ended;
};
