// HTTP/3 carving over the streams of one QUIC connection: the entry point
// the QUIC stage calls once the connection's streams are reassembled. Each
// request stream's request and response (and each push) become files named
// after the side that sent them and the stream id, as HTTP/2's are; their
// facts become values for the connection's record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/http_objects.h"
#include "http/http_settings.h"
#include "http3/h3_connection.h"

class file_ring;

// What the carver is given for one connection.
struct h3_connection_input {
    std::vector<h3_stream_bytes> streams;  // every stream direction the transport has
    std::string client_name_base;          // requests are <client_name_base>-H3-<stream id>...
    std::string server_name_base;          // responses and pushes, the same way
    bool carve_client = true;
    bool carve_server = true;
};

// How a stream's half ended, as the records name it.
enum class h3_stream_outcome : uint8_t {
    complete,   // every frame read up to the sender's FIN, every DATA byte captured
    truncated,  // the stream's bytes end before its FIN, or inside a frame
    gap,        // DATA, or a frame header, in bytes the capture never had
    capped,     // decoding past the bounds was not kept
};
const char *h3_stream_outcome_name(h3_stream_outcome outcome);

// One stream as one side sent it, with the objects made of it.
struct h3_stream_record {
    uint64_t id = 0;
    bool push = false;
    uint64_t push_id = 0;      // a push stream's
    uint64_t promised_on = 0;  // a push: the request stream whose PUSH_PROMISE made it
    // The request, from the client's head or the PUSH_PROMISE.
    std::string method, scheme, authority, path;
    int status = 0;                     // the final response's :status; 0 when unknown
    std::vector<int> interim_statuses;  // 1xx heads before it
    // This side's head.
    std::string content_type;
    bool has_content_length = false;
    uint64_t content_length = 0;
    bool length_mismatch = false;      // DATA bytes differ from content-length at the FIN
    std::vector<std::string> codings;  // content-encoding, in the order applied
    uint64_t body_bytes = 0;           // DATA payload bytes
    uint64_t gap_bytes = 0;            // of them in holes
    uint64_t decoded_bytes = 0;
    body_decoding decoding = body_decoding::not_tried;
    // The first field section of this half that could not be decoded, and why.
    qpack_outcome headers = qpack_outcome::decoded;
    bool headers_capped = false;  // fields past the bounds were not kept
    bool body_capped = false;     // DATA past the side's bound was not kept
    h3_stream_outcome outcome = h3_stream_outcome::complete;
    h3_walk_stop stop = h3_walk_stop::end_of_stream;
    uint64_t stop_offset = 0;
    uint64_t skipped_frames = 0;
    url_parts url;  // from :scheme, :authority and :path
    std::vector<carved_object> objects;
};

// What HTTP/3 carving made of one side of a connection.
struct h3_carving {
    bool found = false;  // the side sent HTTP/3 streams
    bool server = false;
    std::vector<h3_stream_record> streams;  // by id
    h3_side_walk facts;                     // its control and QPACK streams (streams left empty)
    bool interrupted = false;               // a termination request cut the carving short
};

struct h3_connection_carving {
    h3_carving client;
    h3_carving server;
};

// Walks the connection and writes the objects of the sides asked for
// through ring.
h3_connection_carving carve_h3_connection(file_ring &ring, const http_settings &options,
                                          const h3_connection_input &input);

// The object file names of a stream: "" for the head, "-BODY",
// "-BODY-DECODED", "-TRAILERS"; a promise is "-PROMISE-<push id>".
std::string h3_object_name(const std::string &name_base, uint64_t stream_id, const std::string &suffix);

// A field section as the head files hold it: one line per field, as
// HTTP/2's head files (append_field_line).
std::string h3_head_text(const h3_field_list &fields);
