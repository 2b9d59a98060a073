// HTTP/3 over an ended QUIC connection: its stream files carved by the
// http3 stage, and what that made as parts of the connection's record.
#pragma once

#include <vector>

#include "http/http_settings.h"
#include "http3/h3_objects.h"
#include "quic/quic_facts.h"

class file_ring;
class record_writer;

// Whether the connection's handshake chose HTTP/3 ("h3", or a draft's "h3-NN").
bool negotiated_http3(const quic_connection_facts &facts);

// Carves the connection's stream files: objects are named after each
// side's stream files, <stem>-H3-<stream id>..., beside them.
h3_connection_carving carve_quic_http3(file_ring &ring, const http_settings &options,
                                       const quic_connection_facts &facts);

// The carving's parts, to follow the connection's streams: each side's
// facts ("http3"), then every object ("http3_object"), then every
// stream's facts ("http3_stream").
void add_http3_parts(const h3_connection_carving &carving, const std::vector<record_writer *> &writers);
