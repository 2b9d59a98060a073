// What a run does at each flow's end, in order: the flow's own facts, then
// each stage that reads a finished flow's bytes adds its own (HTTP
// extraction today), then the report writer writes the record. A new stage
// plugs in here: its facts go into the flow record, its call into
// finish_flow, its elements into the record writer; the demultiplexer does
// not change.
#pragma once

#include "flow/flow_end.h"

class http_extraction;
class xml;

class flow_end_steps {
public:
    // http: null when no HTTP extraction is asked for; report: null for
    // none.
    flow_end_steps(http_extraction *http_, xml *report_) : http(http_), report(report_) {}

    // The demultiplexer's handler, calling these steps.
    flow_end_handler handler();

    bool may_touch_other_flows(const ended_flow &flow) const;
    void note_queued_end(const ended_flow &flow);
    void finish_flow(const ended_flow &flow);

private:
    http_extraction *http;
    xml *report;
};
