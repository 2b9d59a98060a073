// A flow's end as the stages after the flow table see it. This is where a
// stage that reads a finished flow's bytes plugs in (HTTP carving today):
// the demultiplexer calls the handler at every end, in the order of the
// ends, and never needs to know what the stages do.
#pragma once

#include <functional>

#include "flow/end_delivery.h"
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

    // The work of an end made on a writer thread, as prepare_on_writer
    // returns it: the stages read the file there and post each part of the
    // record to the delivery, which the reading thread runs in end order.
    // Without writer threads it runs at once, with no delivery: the parts
    // go to the reports as they are made.
    using writer_work = std::function<void(const ended_flow &flow, end_delivery *delivery)>;
    // When set: called on the reading thread at the flow's end, in reading
    // order, it takes what the end must know of other flows now (as queued
    // does) and returns the work, which then runs on a writer thread once
    // the flow's writes, and what its other direction holds so far, are in
    // their files (at once without writer threads). Empty when the end must
    // be made on the reading thread as ended (then without side effects).
    std::function<writer_work(const ended_flow &flow)> prepare_on_writer;
};
