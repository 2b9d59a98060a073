// The interface every stage that reads a finished flow implements (HTTP/1,
// HTTP/2, TLS, the carving of decrypted streams, and those to come). The
// run registers the stages in the order their parts stand in the record
// (app/flow_end_steps.cpp); the end steps then loop over them: which ends
// touch other flows, which must stay on the reading thread, what each end
// takes of other flows before a writer thread makes it, and each stage's
// facts for the record.
#pragma once

#include <memory>

#include "flow/flow_end.h"

class record_parts;

// What a stage took of other flows at an end, in reading order, for the
// end that a writer thread makes later.
struct stage_pairing {
    virtual ~stage_pairing() = default;
};

class flow_end_stage {
public:
    virtual ~flow_end_stage() = default;

    // Whether the flow's end reads or changes what other flows' ends see:
    // it is then made in reading order, once its writes are done.
    virtual bool touches_other_flows(const ended_flow &flow) const = 0;
    // Whether its end must be made on the reading thread (it writes other
    // flows' files).
    virtual bool needs_reading_thread(const ended_flow &) const { return false; }
    // Whether ends are made on writer threads for this stage's sake: the
    // stage does enough work at an end to be worth it.
    virtual bool carves_on_writers() const { return false; }
    // The end waits for its writes: what other flows' ends must know of it
    // from now on is taken now.
    virtual void queued(const ended_flow &) {}
    // For an end a writer thread will make: what it must know of other
    // flows, taken now (reading thread). paired: a stage's end touches
    // other flows. Null when the stage takes nothing.
    virtual std::unique_ptr<stage_pairing> prepare(const ended_flow &flow, bool paired) = 0;
    // The stage's facts into the record, each part handed on as it is
    // made. pairing: what prepare() took, or null for an end made on the
    // reading thread.
    virtual void extract(const ended_flow &flow, const stage_pairing *pairing, record_parts &parts) = 0;
};
