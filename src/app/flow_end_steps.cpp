#include "app/flow_end_steps.h"

#include <functional>
#include <memory>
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

// What an end made on a writer thread was told of its other direction, by
// the stage that pairs directions.
struct end_pairings {
    paired_end http;
    bool h2 = false;  // the HTTP/2 stage paired it
    paired_end http2;
};

// A record as the reports see it, and their writers of it.
struct record_in_writing {
    flow_record own;             // the record, when it is made elsewhere
    flow_record *record = &own;  // what the writers read
    std::optional<flow_record_writer> xml_writer;
    std::optional<json_record_writer> json_writer;
    std::vector<record_writer *> writers;
};

// Where a record's parts go as the stages make them: to the reports at
// once, or, made on a writer thread, each part copied into the delivery
// that hands it to the reports on the reading thread in end order.
class record_parts {
public:
    // Made at once, the writers read the record the stages make, and
    // nothing is kept beyond this object; delivered, what the writers read
    // lives until the last part has run.
    explicit record_parts(end_delivery *delivery_) : delivery(delivery_) {
        if (delivery)
            delivered = std::make_shared<record_in_writing>();
        else
            here.record = &made;
    }
    flow_record made;  // as the stages make it
    // apply(state, part) now, or in its turn on the reading thread.
    template <class Part, class Apply> void send(const Part &part, Apply apply) {
        if (!delivery) {
            apply(here, part);
            return;
        }
        std::shared_ptr<record_in_writing> kept = delivered;
        delivery->post([kept, part, apply] { apply(*kept, part); });
    }

private:
    record_parts(const record_parts &) = delete;  // here points into it
    record_parts &operator=(const record_parts &) = delete;
    end_delivery *delivery;
    record_in_writing here;                       // made at once
    std::shared_ptr<record_in_writing> delivered;  // made on a writer
};

namespace {

// Assigning a part of the record made at once to itself leaves it as it is.
template <class Member> void set_part(Member &member, const Member &part) {
    if (&member != &part) member = part;
}

void each_writer(record_in_writing &s, const std::function<void(record_writer &)> &write) {
    for (record_writer *writer : s.writers) write(*writer);
}

// The HTTP stage's entries, each handed to every writer as it is made.
http_object_sink entries_to(record_parts &parts) {
    http_object_sink sink;
    sink.split = [&parts](const std::vector<object_entry> &entries) {
        parts.send(entries, [](record_in_writing &s, const std::vector<object_entry> &e) {
            each_writer(s, [&](record_writer &w) { w.add_split(e); });
        });
    };
    sink.message = [&parts](const carved_message &message) {
        parts.send(message, [](record_in_writing &s, const carved_message &m) {
            each_writer(s, [&](record_writer &w) { w.add_message(m); });
        });
    };
    return sink;
}

}  // namespace

flow_end_steps::flow_end_steps(tcpdemux &demux_, xml *report_, const http_settings &http_,
                               const tls_key_store *tls_keys)
    : demux(demux_), http_wanted(http_), report(report_) {
    if (extracts_http(http_wanted)) http.reset(new http_extraction(http_wanted, demux.ring, demux.flow_map));
    if (http_wanted.carve_messages) http2.reset(new http2_extraction(http_wanted, demux.ring, demux.flow_map));
    tls.reset(new tls_extraction(demux.ring, demux.flow_map, tls_keys));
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

flow_end_handler flow_end_steps::handler() {
    flow_end_handler steps;
    steps.touches_other_flows = [this](const ended_flow &flow) { return may_touch_other_flows(flow); };
    steps.queued = [this](const ended_flow &flow) { note_queued_end(flow); };
    steps.ended = [this](const ended_flow &flow) { finish_flow(flow); };
    if (http) steps.prepare_on_writer = [this](const ended_flow &flow) { return work_on_writer(flow); };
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

// What extract() would take of other flows at this moment is taken now,
// so the end made later on a writer thread finds what it would have found
// here; a flow whose end could have waited for its writes tells its other
// direction of its end as such a flow always has.
flow_end_handler::writer_work flow_end_steps::work_on_writer(const ended_flow &flow) {
    if (tls && tls->end_touches_other_flows(flow)) return flow_end_handler::writer_work();
    std::shared_ptr<end_pairings> pairings = std::make_shared<end_pairings>();
    pairings->h2 = http2 && http2->end_touches_other_flows(flow);
    if (pairings->h2) pairings->http2 = http2->prepare_pairing(flow);
    if (pairings->h2 || http->end_touches_other_flows(flow)) {
        pairings->http = http->prepare_pairing(flow);
    } else {
        note_queued_end(flow);
        pairings->http.own = std::make_shared<std::atomic<end_verdict>>(end_verdict::unknown);  // told to none
    }
    return [this, pairings](const ended_flow &ended, end_delivery *delivery) {
        record_parts parts(delivery);
        make_record(ended, parts, pairings.get());
    };
}

void flow_end_steps::finish_flow(const ended_flow &flow) {
    record_parts parts(nullptr);
    make_record(flow, parts, nullptr);
}

// The HTTP stage hands its entries to every report as it carves them, so
// a flow of a million messages is never held in memory whole; the record's
// parts go out in its order, the decrypted stream's objects after the TLS
// facts.
void flow_end_steps::make_record(const ended_flow &flow, record_parts &parts, const end_pairings *pairings) {
    flow_record &record = parts.made;
    record = record_of(flow, demux.ring.directory);
    record.community_id = community_id(flow.facts, community_id_seed);
    record.with_end_order = record_end_order;
    parts.send(record, [this](record_in_writing &s, const flow_record &made) {
        set_part(*s.record, made);
        if (report) s.writers.push_back(&s.xml_writer.emplace(*report, *s.record));
        if (json) s.writers.push_back(&s.json_writer.emplace(json, *s.record));
        if (html_page) s.writers.push_back(html_page);
    });
    http_object_sink sink = entries_to(parts);
    if (http) record.http = pairings ? http->extract_paired(flow, pairings->http, &sink) : http->extract(flow, &sink);
    parts.send(record.http, [](record_in_writing &s, const flow_objects &part) {
        set_part(s.record->http, part);
        each_writer(s, [&](record_writer &w) { w.end_carving(s.record->http.carving); });
    });
    if (http2 && pairings && pairings->h2)
        record.http2 = http2->extract_paired(flow, pairings->http2);
    else if (http2 && !pairings)
        record.http2 = http2->extract(flow);
    parts.send(record.http2, [](record_in_writing &s, const h2_carving &part) {
        set_part(s.record->http2, part);
        each_writer(s, [&](record_writer &w) { w.add_h2(s.record->http2); });
    });
    if (tls) record.tls = tls->extract(flow);
    parts.send(record.tls, [](record_in_writing &s, const tls_facts &part) {
        set_part(s.record->tls, part);
        each_writer(s, [&](record_writer &w) { w.add_tls(*s.record); });
    });
    if (record.tls.has_plaintext && record.tls.plaintext.opened) carve_decrypted(record, &sink);
    parts.send(record.decrypted_http, [](record_in_writing &s, const flow_objects &part) {
        set_part(s.record->decrypted_http, part);
    });
    parts.send(record.decrypted_http2, [](record_in_writing &s, const h2_carving &part) {
        set_part(s.record->decrypted_http2, part);
        each_writer(s, [&](record_writer &w) {
            if (s.record->tls.seen) {
                w.end_carving(s.record->decrypted_http.carving);
                w.add_h2(s.record->decrypted_http2);
            }
            w.finish();
        });
    });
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
