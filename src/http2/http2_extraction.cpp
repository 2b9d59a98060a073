#include "http2/http2_extraction.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "flow/tcpip.h"
#include "output/object_file.h"

http2_extraction::http2_extraction(const http_settings &options_, file_ring &ring_, const open_flows &open_)
    : options(options_), ring(ring_), other_directions(open_) {}

bool http2_extraction::end_touches_other_flows(const ended_flow &flow) const {
    if (!options.carve_messages) return false;
    const flow_output &o = flow.output;
    if (o.head_image_lost || o.file_extent == 0) return true;  // nothing to judge by: as if it might
    if (!o.head_image) return false;                           // zeros start no connection
    byte_view start{o.head_image.get(), size_t(std::min<uint64_t>(o.file_extent, flow_output::head_image_bytes))};
    bool whole = o.file_extent <= flow_output::head_image_bytes;
    return may_begin_h2_client(start, whole) || may_begin_h2_server(start, whole);
}

static h2_stream_bytes stream_bytes(const mapped_flow &mapped, const std::string &path) {
    h2_stream_bytes bytes;
    bytes.bytes = mapped.bytes;
    bytes.holes = mapped.holes;
    bytes.name_base = path;
    return bytes;
}

// The flow is the client's side when its bytes begin the connection; else
// it is the server's, and the other direction must begin it.
h2_carving http2_extraction::extract(const ended_flow &flow, const h2_stream_sink &sink) {
    const flow_output &o = flow.output;
    if (!options.carve_messages || !o.file.created || !end_touches_other_flows(flow)) return h2_carving();
    mapped_flow own;
    if (!own.map(ring, o.flow_pathname)) return h2_carving();
    // Most flows that get here are HTTP/1 requests: their own bytes rule
    // HTTP/2 out without waiting for the other direction's writes.
    if (!begins_as_h2_client(own.bytes) && !begins_as_h2_server(own.bytes)) return h2_carving();
    return carve_own(flow, own, other_directions.take(flow.facts), nullptr, sink);
}

paired_end http2_extraction::prepare_pairing(const ended_flow &flow) { return other_directions.end_as_it_stands(flow); }

h2_carving http2_extraction::extract_paired(const ended_flow &flow, const paired_end &pairing,
                                            const h2_stream_sink &sink) {
    h2_carving carving;
    mapped_flow own;
    if (flow.output.file.created && own.map(ring, flow.output.flow_pathname) &&
        (begins_as_h2_client(own.bytes) || begins_as_h2_server(own.bytes)))
        carving = carve_own(flow, own, pairing.other.usable(), &pairing, sink);
    end_verdict unknown = end_verdict::unknown;
    pairing.own->compare_exchange_strong(unknown, end_verdict::no);
    return carving;
}

h2_carving http2_extraction::carve_own(const ended_flow &flow, mapped_flow &own, const std::string &other_path,
                                       const paired_end *pairing, const h2_stream_sink &sink) {
    own.note_holes(flow.output.coverage.holes_below(own.bytes.len));
    const flow_output &o = flow.output;
    mapped_flow other;
    if (!other_path.empty()) other.map(ring, other_path);
    h2_start how = find_h2_layout(own.bytes, other.bytes, false).how;
    bool own_is_client = how != h2_start::none;
    bool own_is_server = !own_is_client && find_h2_layout(other.bytes, own.bytes, false).how != h2_start::none;
    // Met in its middle, the bytes do not tell the sides: the client's is
    // taken to be the higher port, the one a client's system picks.
    if (how == h2_start::mid_connection) {
        own_is_client = flow.facts.sport > flow.facts.dport;
        own_is_server = !own_is_client;
    }
    if (!own_is_client && !own_is_server) return h2_carving();
    if (pairing) pairing->own->store(end_verdict::yes);
    else other_directions.ended(flow.facts, o.flow_pathname, true);
    h2_connection_input input;
    input.client = own_is_client ? stream_bytes(own, o.flow_pathname) : stream_bytes(other, other_path);
    input.server = own_is_client ? stream_bytes(other, other_path) : stream_bytes(own, o.flow_pathname);
    input.carve_client = own_is_client;
    input.carve_server = own_is_server;
    h2_connection_carving carving = carve_h2_connection(ring, options, input, sink);
    return own_is_client ? carving.client : carving.server;
}

bool http2_extraction::decrypted_is_h2(const std::string &client_plaintext, bool alpn_h2) {
    if (alpn_h2) return true;
    if (!options.carve_messages || client_plaintext.empty()) return false;
    mapped_flow client;
    if (!client.open(ring, client_plaintext)) return false;
    uint8_t start[h2_client_preface_bytes];
    return starts_with_preface(byte_view{start, client.read_start(start, sizeof start)});
}

// The TLS stage names the sides, so no guess from the bytes is needed
// which one is the client's.
h2_carving http2_extraction::extract_decrypted(const std::string &own_plaintext, const std::string &peer_plaintext,
                                               bool own_is_client, bool alpn_h2, const h2_stream_sink &sink) {
    h2_carving none;
    if (!options.carve_messages) return none;
    mapped_flow own, peer;
    if (!own.map(ring, own_plaintext)) return none;
    if (!peer_plaintext.empty()) peer.map(ring, peer_plaintext);
    h2_connection_input input;
    input.client = own_is_client ? stream_bytes(own, own_plaintext) : stream_bytes(peer, peer_plaintext);
    input.server = own_is_client ? stream_bytes(peer, peer_plaintext) : stream_bytes(own, own_plaintext);
    input.alpn_h2 = alpn_h2;
    input.carve_client = own_is_client;
    input.carve_server = !own_is_client;
    h2_connection_carving carving = carve_h2_connection(ring, options, input, sink);
    return own_is_client ? carving.client : carving.server;
}
