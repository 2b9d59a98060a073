#include "app/flow_end_steps.h"

#include <optional>

#include "flow/community_id.h"
#include "flow/tcpdemux.h"
#include "http/http_extraction.h"
#include "http/http_objects.h"
#include "http2/h2_objects.h"
#include "http2/http2_extraction.h"
#include "report/flow_record.h"
#include "report/flow_record_json.h"
#include "report/flow_record_xml.h"
#include "report/html_index.h"
#include "report/json_lines.h"
#include "tls/tls_extraction.h"

namespace {

// Everything an earlier run derived from a flow file: HTTP objects of the
// flow, its decrypted streams, and the HTTP objects of those.
void remove_files_an_earlier_run_derived(const output_directory &directory, const std::string &flow_path) {
    remove_stale_http_objects(directory, flow_path);
    remove_stale_h2_objects(directory, flow_path);
    // The decrypted stream's first bytes tell whether it held HTTP/2, so
    // its objects go before it does.
    remove_stale_h2_objects(directory, tls_plaintext_name(flow_path));
    remove_stale_tls_files(directory, flow_path);
    remove_stale_http_objects(directory, tls_plaintext_name(flow_path));
}

bool negotiated_h2(const tls_facts &t) { return t.handshake.alpn == "h2"; }

// The client's decrypted stream, whichever direction the record is of.
const std::string &client_plaintext(const tls_facts &t) {
    return t.direction.from_client ? t.plaintext.name : t.peer_plaintext;
}

}  // namespace

flow_end_steps::flow_end_steps(tcpdemux &demux_, xml *report_, const http_settings &http_,
                               const tls_key_store *tls_keys)
    : demux(demux_), http_wanted(http_), report(report_) {
    if (extracts_http(http_wanted)) http.reset(new http_extraction(http_wanted, demux.ring, demux));
    if (http_wanted.carve_messages) http2.reset(new http2_extraction(http_wanted, demux.ring, demux));
    tls.reset(new tls_extraction(demux.ring, demux, tls_keys));
    // Both sides of an HTTP/2 connection read each other's frames: the
    // settings each announced, the resets and GOAWAY each sent.
    if (http2) {
        http2_extraction *h2 = http2.get();
        tls->client_needs_peer_plaintext = [h2](const tls_facts &t) {
            return t.has_plaintext && h2->decrypted_is_h2(t.plaintext.name, negotiated_h2(t));
        };
    }
    // The TLS stage tells a TLS flow by its first bytes.
    demux.keep_head_bytes = true;
    // Called by the writer threads too: it only unlinks names the stages make.
    demux.ring.remove_derived_files = remove_files_an_earlier_run_derived;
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
    return (http && http->end_touches_other_flows(flow)) || (http2 && http2->end_touches_other_flows(flow)) ||
           (tls && tls->end_touches_other_flows(flow));
}

void flow_end_steps::note_queued_end(const ended_flow &flow) {
    if (http) http->end_queued(flow);
    if (tls) tls->end_queued(flow);
}

// The HTTP stage hands its entries to every report as it carves them, so
// a flow of a million messages is never held in memory whole; the record's
// parts go out in its order, the decrypted stream's objects after the TLS
// facts.
void flow_end_steps::finish_flow(const ended_flow &flow) {
    flow_record record = record_of(flow, demux.ring.directory);
    record.community_id = community_id(flow.facts, community_id_seed);
    record.with_end_order = record_end_order;
    std::optional<flow_record_writer> xml_writer;
    std::optional<json_record_writer> json_writer;
    std::vector<record_writer *> writers;
    if (report) writers.push_back(&xml_writer.emplace(*report, record));
    if (json) writers.push_back(&json_writer.emplace(json, record));
    if (html_page) writers.push_back(html_page);
    http_object_sink sink = fan_out(writers);
    if (http) record.http = http->extract(flow, &sink);
    for (record_writer *writer : writers) writer->end_carving(record.http.carving);
    if (http2) record.http2 = http2->extract(flow);
    for (record_writer *writer : writers) writer->add_h2(record.http2);
    if (tls) record.tls = tls->extract(flow);
    for (record_writer *writer : writers) writer->add_tls(record);
    if (record.tls.has_plaintext && record.tls.plaintext.opened) carve_decrypted(record, &sink);
    for (record_writer *writer : writers) {
        if (record.tls.seen) {
            writer->end_carving(record.decrypted_http.carving);
            writer->add_h2(record.decrypted_http2);
        }
        writer->finish();
    }
}

// A decrypted connection is carved as HTTP/2 or as HTTP/1, never both: an
// h2 stream holds no HTTP/1 message, and HTTP/1 bytes no frames.
void flow_end_steps::carve_decrypted(flow_record &record, const http_object_sink *sink) {
    const tls_facts &t = record.tls;
    if (http2 && http2->decrypted_is_h2(client_plaintext(t), negotiated_h2(t))) {
        record.decrypted_http2 =
            http2->extract_decrypted(t.plaintext.name, t.peer_plaintext, t.direction.from_client, negotiated_h2(t));
    } else if (http) {
        record.decrypted_http = http->extract_decrypted(t.plaintext.name, t.peer_plaintext, sink);
    }
}
