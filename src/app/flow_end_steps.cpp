#include "app/flow_end_steps.h"

#include <memory>

#include "flow/community_id.h"
#include "flow/tcpdemux.h"
#include "ftp/ftp_extraction.h"
#include "http/http_extraction.h"
#include "http2/h2_objects.h"
#include "http2/http2_extraction.h"
#include "mail/mail_objects.h"
#include "report/connection_writer.h"
#include "report/html_index.h"
#include "report/json_lines.h"
#include "smb/smb_extraction.h"
#include "stages/end_stages.h"
#include "stages/record_parts.h"
#include "tls/tls_extraction.h"

namespace {

// Everything an earlier run derived from a flow file: HTTP objects of the
// flow, its decrypted streams, and the HTTP objects of those.
void remove_files_an_earlier_run_derived(const output_directory &directory, const std::string &flow_path) {
    remove_stale_http_objects(directory, flow_path);
    remove_stale_h2_objects(directory, flow_path);
    remove_stale_smb_objects(directory, flow_path);
    remove_stale_mail_objects(directory, flow_path);
    // The decrypted stream's first bytes tell whether it held HTTP/2, so
    // its objects go before it does.
    remove_stale_h2_objects(directory, tls_plaintext_name(flow_path));
    remove_stale_tls_files(directory, flow_path);
    remove_stale_http_objects(directory, tls_plaintext_name(flow_path));
    remove_stale_losing_copies(directory, flow_path);
    remove_stale_ftp_objects(directory, flow_path);
}

bool negotiated_h2(const tls_facts &t) { return t.handshake.alpn == "h2"; }

}  // namespace

flow_end_steps::flow_end_steps(tcpdemux &demux_, xml *report_, const http_settings &http_,
                               const tls_key_store *tls_keys, const tls_rsa_keys *tls_rsa)
    : demux(demux_), http_wanted(http_), report(report_), sides(demux_.flow_map) {
    if (extracts_http(http_wanted)) http.reset(new http_extraction(http_wanted, demux.ring, demux.flow_map));
    if (http_wanted.carve_messages) http2.reset(new http2_extraction(http_wanted, demux.ring, demux.flow_map));
    if (http_wanted.carve_messages) smb.reset(new smb_extraction(http_wanted, demux.ring, demux.flow_map));
    tls.reset(new tls_extraction(demux.ring, demux.flow_map, tls_keys, tls_rsa));
    if (http_wanted.carve_messages) {
        ftp_settings transfers;
        transfers.carve = true;
        transfers.identify_objects = http_wanted.identify_objects;
        ftp.reset(new ftp_extraction(transfers, demux.ring, demux.flow_map));
    }
    // Both sides of an HTTP/2 connection read each other's frames: the
    // settings each announced, the resets and GOAWAY each sent.
    if (http2) {
        http2_extraction *h2 = http2.get();
        tls->client_needs_peer_plaintext = [h2](const tls_facts &t) {
            return t.has_plaintext && h2->decrypted_is_h2(t.plaintext.name, negotiated_h2(t));
        };
    }
    register_stages();
    // The TLS stage tells a TLS flow by its first bytes.
    demux.keep_head_bytes = true;
    // Called by the writer threads too: it only unlinks names the stages make.
    demux.ring.remove_derived_files = remove_files_an_earlier_run_derived;
    demux.ends.handler = handler();
}

// Ends still under way read the stages and write the reports this owns.
flow_end_steps::~flow_end_steps() {
    demux.ends.settle(0);
    demux.ends.handler = flow_end_handler();
}

void flow_end_steps::set_reports(json_lines *json_, html_index *html_, uint16_t community_id_seed_) {
    json = json_;
    html_page = html_;
    community_id_seed = community_id_seed_;
}

// The stages in the order their parts stand in a record: one line each.
void flow_end_steps::register_stages() {
    stages.push_back(make_http1_end_stage(http.get()));
    stages.push_back(make_http2_end_stage(http2.get()));
    stages.push_back(
        make_mail_end_stage(demux.ring, demux.flow_map, http_wanted.carve_messages ? &http_wanted : nullptr));
    stages.push_back(make_flow_scan_end_stage(demux.ring));
    stages.push_back(make_ftp_end_stage(ftp.get()));
    stages.push_back(make_smb_end_stage(smb.get()));
    stages.push_back(make_tls_end_stage(tls.get()));
    stages.push_back(make_decrypted_end_stage(http.get(), http2.get()));
}

void flow_end_steps::add_stage(std::unique_ptr<flow_end_stage> stage) {
    demux.ends.settle(0);  // the ends already made keep the stages they had
    stages.push_back(std::move(stage));
    demux.ends.handler = handler();
}

flow_end_handler flow_end_steps::handler() {
    flow_end_handler steps;
    steps.touches_other_flows = [this](const ended_flow &flow) { return may_touch_other_flows(flow); };
    steps.queued = [this](const ended_flow &flow) { note_queued_end(flow); };
    steps.ended = [this](const ended_flow &flow) { finish_flow(flow); };
    for (const std::unique_ptr<flow_end_stage> &stage : stages)
        if (stage->carves_on_writers())
            steps.prepare_on_writer = [this](const ended_flow &flow) { return work_on_writer(flow); };
    return steps;
}

bool flow_end_steps::may_touch_other_flows(const ended_flow &flow) const {
    for (const std::unique_ptr<flow_end_stage> &stage : stages)
        if (stage->touches_other_flows(flow)) return true;
    return false;
}

void flow_end_steps::note_queued_end(const ended_flow &flow) {
    for (const std::unique_ptr<flow_end_stage> &stage : stages) stage->queued(flow);
    queued_places[flow.facts.id] = sides.at_end(flow.facts, community_id_seed);
}

// What extract() would take of other flows at this moment is taken now,
// so the end made later on a writer thread finds what it would have found
// here.
flow_end_handler::writer_work flow_end_steps::work_on_writer(const ended_flow &flow) {
    for (const std::unique_ptr<flow_end_stage> &stage : stages)
        if (stage->needs_reading_thread(flow)) return flow_end_handler::writer_work();
    const bool paired = may_touch_other_flows(flow);
    std::shared_ptr<stage_pairings> pairings = std::make_shared<stage_pairings>();
    for (const std::unique_ptr<flow_end_stage> &stage : stages) pairings->push_back(stage->prepare(flow, paired));
    const connection_place place = sides.at_end(flow.facts, community_id_seed);
    return [this, pairings, place](const ended_flow &ended, end_delivery *delivery) {
        record_parts parts(delivery);
        make_record(ended, parts, pairings.get(), place);
    };
}

void flow_end_steps::finish_flow(const ended_flow &flow) {
    connection_place place;
    auto queued = flow.was_queued ? queued_places.find(flow.facts.id) : queued_places.end();
    if (queued != queued_places.end()) {
        place = std::move(queued->second);
        queued_places.erase(queued);
    } else {
        place = sides.at_end(flow.facts, community_id_seed);
    }
    record_parts parts(nullptr);
    make_record(flow, parts, nullptr, place);
}

// The stages hand their parts to every report as they make them, so a
// flow of a million messages is never held in memory whole; the record's
// parts go out in its order, the decrypted stream's objects after the TLS
// facts.
void flow_end_steps::make_record(const ended_flow &flow, record_parts &parts, const stage_pairings *pairings,
                                 const connection_place &place) {
    flow_record &record = parts.made;
    record = record_of(flow, demux.ring.directory);
    record.community_id = community_id(flow.facts, community_id_seed);
    record.connection = place;
    record.with_end_order = record_end_order;
    parts.send(record, [this](record_in_writing &s, const flow_record &made) {
        set_part(*s.record, made);
        if (report) s.writers.push_back(&s.xml_writer.emplace(*report, *s.record));
        if (json) s.writers.push_back(&s.json_writer.emplace(json, *s.record));
        if (html_page) s.writers.push_back(html_page);
        if (connections) s.writers.push_back(&s.connection_writer.emplace(*connections, *s.record));
        s.writers.insert(s.writers.end(), more_writers.begin(), more_writers.end());
    });
    for (size_t i = 0; i < stages.size(); i++)
        stages[i]->extract(flow, pairings ? (*pairings)[i].get() : nullptr, parts);
    parts.send(true, [](record_in_writing &s, bool) {
        for (record_writer *writer : s.writers) writer->finish();
    });
}
