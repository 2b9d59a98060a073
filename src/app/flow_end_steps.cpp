#include "app/flow_end_steps.h"

#include "flow/community_id.h"
#include "flow/tcpdemux.h"
#include "http/http_extraction.h"
#include "http/http_objects.h"
#include "report/flow_record.h"
#include "report/flow_record_json.h"
#include "report/flow_record_xml.h"
#include "report/html_index.h"
#include "report/json_lines.h"

flow_end_steps::flow_end_steps(tcpdemux &demux_, xml *report_, const http_settings &http_)
    : demux(demux_), http_wanted(http_), report(report_) {
    if (extracts_http(http_wanted)) http.reset(new http_extraction(http_wanted, demux.ring, demux));
    demux.keep_head_bytes = extracts_http(http_wanted);
    demux.ring.remove_derived_files = remove_stale_http_objects;
    demux.end_handler = handler();
}

flow_end_steps::~flow_end_steps() { demux.end_handler = flow_end_handler(); }

void flow_end_steps::set_reports(json_lines *json_, html_index *html_, uint16_t community_id_seed_) {
    json = json_;
    html_page = html_;
    community_id_seed = community_id_seed_;
}

flow_end_handler flow_end_steps::handler() {
    flow_end_handler steps;
    steps.touches_other_flows = [this](const ended_flow &flow) { return may_touch_other_flows(flow); };
    steps.queued = [this](const ended_flow &flow) { note_queued_end(flow); };
    steps.ended = [this](const ended_flow &flow) { finish_flow(flow); };
    return steps;
}

bool flow_end_steps::may_touch_other_flows(const ended_flow &flow) const {
    return http && http->end_touches_other_flows(flow);
}

void flow_end_steps::note_queued_end(const ended_flow &flow) {
    if (http) http->end_queued(flow);
}

void flow_end_steps::finish_flow(const ended_flow &flow) {
    flow_record record = record_of(flow);
    record.community_id = community_id(flow.facts, community_id_seed);
    if (http) record.http = http->extract(flow);
    if (report) write_flow_record(*report, record);
    if (json) json->write_line(json_record_line(record));
    if (html_page) html_page->add(record);
}
