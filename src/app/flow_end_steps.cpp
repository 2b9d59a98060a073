#include "app/flow_end_steps.h"

#include "http/http_extraction.h"
#include "report/flow_record.h"
#include "report/flow_record_xml.h"

bool flow_end_steps::end_touches_other_flows(const ended_flow &flow) {
    return http && http->end_touches_other_flows(flow);
}

void flow_end_steps::end_queued(const ended_flow &flow) {
    if (http) http->end_queued(flow);
}

void flow_end_steps::flow_ended(const ended_flow &flow) {
    flow_record record = record_of(flow);
    if (http) record.http = http->extract(flow);
    if (report) write_flow_record(*report, record);
}
