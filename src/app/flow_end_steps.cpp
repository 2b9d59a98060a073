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
#include "tls/tls_extraction.h"

namespace {

// Everything an earlier run derived from a flow file: HTTP objects of the
// flow, its decrypted streams, and the HTTP objects of those.
void remove_derived_files(const std::string &flow_path) {
    remove_stale_http_objects(flow_path);
    remove_stale_tls_files(flow_path);
    remove_stale_http_objects(tls_plaintext_name(flow_path));
}

}  // namespace

flow_end_steps::flow_end_steps(tcpdemux &demux_, xml *report_, const http_settings &http_,
                               const tls_key_store *tls_keys)
    : demux(demux_), http_wanted(http_), report(report_) {
    if (extracts_http(http_wanted)) http.reset(new http_extraction(http_wanted, demux.ring, demux));
    tls.reset(new tls_extraction(demux.ring, demux, tls_keys));
    // The TLS stage tells a TLS flow by its first bytes.
    demux.keep_head_bytes = true;
    demux.ring.remove_derived_files = remove_derived_files;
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
    return (http && http->end_touches_other_flows(flow)) || (tls && tls->end_touches_other_flows(flow));
}

void flow_end_steps::note_queued_end(const ended_flow &flow) {
    if (http) http->end_queued(flow);
    if (tls) tls->end_queued(flow);
}

void flow_end_steps::finish_flow(const ended_flow &flow) {
    flow_record record = record_of(flow);
    record.community_id = community_id(flow.facts, community_id_seed);
    if (http) record.http = http->extract(flow);
    record.with_end_order = record_end_order;
    if (tls) record.tls = tls->extract(flow);
    if (http && record.tls.has_plaintext && record.tls.plaintext.opened)
        record.decrypted_http = http->extract_decrypted(record.tls.plaintext.name, record.tls.request_plaintext);
    if (report) write_flow_record(*report, record);
    if (json) json->write_line(json_record_line(record));
    if (html_page) html_page->add(record);
}
