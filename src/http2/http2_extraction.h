// The HTTP/2 stage at a flow's end (-AO, -a): a flow that begins as one
// direction of an HTTP/2 connection is read together with its other
// direction, and the streams it sent become objects and facts for its
// record. Decrypted connections reach the same carving through
// carve_h2_connection (h2_objects.h), called by the TLS stage.
#pragma once

#include <string>

#include "flow/flow_end.h"
#include "flow/opposite_flow_files.h"
#include "http/http_settings.h"
#include "http2/h2_objects.h"

class file_ring;
class mapped_flow;

class http2_extraction {
public:
    // Object files open through ring; the other direction is looked up
    // among the open flows.
    http2_extraction(const http_settings &options_, file_ring &ring_, const open_flows &open_);

    // Whether the flow may be a direction of an HTTP/2 connection, so that
    // its end reads the other direction's file; false only when its first
    // bytes rule that out.
    bool end_touches_other_flows(const ended_flow &flow) const;
    // What HTTP/2 carving made of the ended flow's direction. With a sink,
    // each stream goes there as it finishes (carve_h2_connection), not into
    // the carving's streams; so for the other two as well.
    h2_carving extract(const ended_flow &flow, const h2_stream_sink &sink = nullptr);
    // For an end made on a writer thread: its other direction, and its own
    // file kept for that direction's end, as extract() would take them now
    // (reading thread); then extract() there, once the flow's writes and
    // the pairing's open file are in their files.
    paired_end prepare_pairing(const ended_flow &flow);
    h2_carving extract_paired(const ended_flow &flow, const paired_end &pairing, const h2_stream_sink &sink = nullptr);
    // Whether a decrypted connection is HTTP/2: the TLS handshake chose h2,
    // or the client's plaintext (a -TLS file; "" when there is none) begins
    // with the connection preface.
    bool decrypted_is_h2(const std::string &client_plaintext, bool alpn_h2);
    // What HTTP/2 carving made of a decrypted direction: own_plaintext is
    // its -TLS file, peer_plaintext the other direction's ("" when there is
    // none); objects are named <own_plaintext>-H2-<stream id>...
    h2_carving extract_decrypted(const std::string &own_plaintext, const std::string &peer_plaintext,
                                 bool own_is_client, bool alpn_h2, const h2_stream_sink &sink = nullptr);
    // Flow files kept for their other direction: at most one per open flow.
    size_t ended_flow_files_kept() const { return other_directions.kept(); }

private:
    http2_extraction(const http2_extraction &) = delete;
    http2_extraction &operator=(const http2_extraction &) = delete;

    // The carving of a flow that begins as HTTP/2; other_path: the other
    // direction's file as found, verdict: whether this one is a direction
    // of HTTP/2 (null to keep the file at once when it is).
    h2_carving carve_own(const ended_flow &flow, mapped_flow &own, const std::string &other_path,
                         const paired_end *pairing, const h2_stream_sink &sink);

    const http_settings &options;
    file_ring &ring;
    // Files of ended HTTP/2 directions whose other direction was still open.
    opposite_flow_files other_directions;
};
