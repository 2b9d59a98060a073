// What a run does at each flow's end, in order: the flow's own facts, then
// each registered stage adds its own (stages/flow_end_stage.h), each
// report's record writer (the XML, the JSON line, the HTML index) writing
// its part as it is made. A new stage is a file of its own and one line in
// register_stages(); the names of the files it derives go into the removal
// of an earlier run's. The demultiplexer and the end scheduler do not change.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "flow/connection_sides.h"
#include "flow/end_delivery.h"
#include "flow/flow_end.h"
#include "http/http_objects.h"
#include "http/http_settings.h"
#include "stages/flow_end_stage.h"

class connection_reports;
class ftp_extraction;
class http_extraction;
class html_index;
class http2_extraction;
class smb_extraction;
class json_lines;
class tcpdemux;
class tls_extraction;
class tls_key_store;
class tls_rsa_keys;
class xml;
class record_parts;
class record_writer;

class flow_end_steps {
public:
    // Wires demux for as long as the steps live: its end handler, the image
    // of the files' first bytes when a stage reads them, and the removal of
    // the files an earlier run derived from a flow file it empties. HTTP
    // extraction as http asks (none when it asks for nothing); records into
    // report, null for none. Every TLS flow's handshake is described, and
    // decrypted with tls_keys when given (null for none); HTTP extraction
    // then carves the decrypted streams too.
    flow_end_steps(tcpdemux &demux_, xml *report_, const http_settings &http = http_settings(),
                   const tls_key_store *tls_keys = nullptr, const tls_rsa_keys *tls_rsa = nullptr);
    ~flow_end_steps();

    // Every record also goes to json and to the HTML index (null for
    // none); the records' Community ID is made with seed.
    void set_reports(json_lines *json_, html_index *html_, uint16_t community_id_seed_);
    // Every record's half of its connection also goes to connections
    // (null for none): the connection lines and the Zeek logs.
    void set_connection_reports(connection_reports *connections_) { connections = connections_; }
    // One more writer of every record, after the reports (the tree of
    // objects by name); it outlives the steps' ends.
    void add_writer(record_writer *writer) { more_writers.push_back(writer); }

    // A stage after the run's own: its parts come last in each record.
    void add_stage(std::unique_ptr<flow_end_stage> stage);
    // The demultiplexer's handler, calling these steps.
    flow_end_handler handler();
    // The HTTP stage; null when there is none.
    http_extraction *extraction() { return http.get(); }
    // The HTTP/2 stage; null when there is none.
    http2_extraction *h2_extraction() { return http2.get(); }
    tls_extraction *decryption() { return tls.get(); }
    // The FTP stage, made with -AO's carving; null when there is none.
    ftp_extraction *ftp_transfers() { return ftp.get(); }
    const tls_extraction *decryption() const { return tls.get(); }

    // A shard's records carry their place among a single run's ends.
    bool record_end_order = false;

    bool may_touch_other_flows(const ended_flow &flow) const;
    void note_queued_end(const ended_flow &flow);
    // With a stage that carves on writers, every end but those that only
    // the reading thread can make (TLS) is made on a writer thread.
    flow_end_handler::writer_work work_on_writer(const ended_flow &flow);
    void finish_flow(const ended_flow &flow);
    // What each stage took at an end for the end made on a writer, in the
    // order of the stages.
    using stage_pairings = std::vector<std::unique_ptr<stage_pairing>>;
    // The stages and the record's parts, handed to parts: at once, or on
    // their way from a writer thread. pairings: what a writer's end's
    // stages took, null for an end made here.
    void make_record(const ended_flow &flow, record_parts &parts, const stage_pairings *pairings,
                     const connection_place &place);

private:
    flow_end_steps(const flow_end_steps &) = delete;
    flow_end_steps &operator=(const flow_end_steps &) = delete;

    tcpdemux &demux;
    const http_settings http_wanted;  // the HTTP stage keeps a reference to it
    std::unique_ptr<http_extraction> http;
    std::unique_ptr<http2_extraction> http2;  // with the carving of every message (-AO)
    std::unique_ptr<smb_extraction> smb;      // the same: SMB files
    std::unique_ptr<tls_extraction> tls;
    std::unique_ptr<ftp_extraction> ftp;  // with the carving of every message (-AO)
    // Every stage, in the order of their parts in the record.
    std::vector<std::unique_ptr<flow_end_stage>> stages;
    void register_stages();
    xml *report;
    json_lines *json = nullptr;
    html_index *html_page = nullptr;
    std::vector<record_writer *> more_writers;
    uint16_t community_id_seed = 0;
    connection_reports *connections = nullptr;
    // Each flow's side of its connection, taken at its end in reading order.
    connection_sides sides;
    // Those of ends queued for their writes, by flow id, until they are made.
    std::unordered_map<uint64_t, connection_place> queued_places;
};
