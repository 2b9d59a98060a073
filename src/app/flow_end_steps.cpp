#include "app/flow_end_steps.h"

#include <optional>

#include "flow/tcpdemux.h"
#include "http/http_extraction.h"
#include "http/http_objects.h"
#include "report/flow_record.h"
#include "report/flow_record_xml.h"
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
    discarding_sink.message = [](const carved_message &) {};
}

flow_end_steps::~flow_end_steps() { demux.end_handler = flow_end_handler(); }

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

// The HTTP stage hands its entries to the record as it carves them, so a
// flow of a million messages is never held in memory whole; the record's
// parts go out in its order, the decrypted stream's objects after the TLS
// element.
void flow_end_steps::finish_flow(const ended_flow &flow) {
    flow_record record = record_of(flow);
    record.with_end_order = record_end_order;
    std::optional<flow_record_writer> writer;
    if (report) writer.emplace(*report, record);
    const http_object_sink sink = writer ? writer->sink() : discarding_sink;
    if (http) record.http = http->extract(flow, &sink);
    if (writer) writer->end_carving(record.http.carving);
    if (tls) record.tls = tls->extract(flow);
    if (writer) writer->add_tls(record);
    if (http && record.tls.has_plaintext && record.tls.plaintext.opened)
        record.decrypted_http =
            http->extract_decrypted(record.tls.plaintext.name, record.tls.request_plaintext, &sink);
    if (!writer) return;
    if (record.tls.seen) writer->end_carving(record.decrypted_http.carving);
    writer->finish();
}
