// HTTP/2 carving over a pair of plaintext streams: the entry point that
// cleartext h2c flows and decrypted TLS connections (ALPN h2) both use.
// Each stream's request and response become files named after the
// direction that sent them and the stream id; their facts become values
// for that direction's flow record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/byte_span.h"
#include "base/byte_view.h"
#include "http/http_objects.h"
#include "http/http_settings.h"
#include "http2/h2_connection.h"
#include "http2/h2_detection.h"

class file_ring;

// One direction's plaintext as the carver reads it.
struct h2_stream_bytes {
    byte_view bytes{nullptr, 0};   // the whole direction; empty when it is not there
    std::vector<byte_span> holes;  // stretches the capture never had, sorted
    std::string name_base;         // objects are <name_base>-H2-<stream id>...
};

// What the carver is given for one connection.
struct h2_connection_input {
    h2_stream_bytes client;
    h2_stream_bytes server;
    bool alpn_h2 = false;      // the TLS handshake negotiated h2
    bool carve_client = true;  // write the client's objects (requests)
    bool carve_server = true;  // write the server's objects (responses, pushes)
};

// How a stream's half ended, as the records name it.
enum class h2_stream_outcome : uint8_t {
    complete,   // END_STREAM reached, every DATA byte captured
    reset,      // RST_STREAM before END_STREAM
    truncated,  // the flow ends before the stream does
    gap,        // DATA in bytes the capture never had
    capped,     // DATA or its decoding past the bounds was not kept
};
const char *h2_stream_outcome_name(h2_stream_outcome outcome);

// One stream as one direction sent it, with the objects made of it.
struct h2_stream_record {
    uint32_t id = 0;
    uint32_t promised_by = 0;  // a pushed stream: the stream whose PUSH_PROMISE made it
    // The request, from the client's head, the upgraded HTTP/1.1 request
    // or the PUSH_PROMISE.
    std::string method, scheme, authority, path;
    int status = 0;                     // the final response's :status; 0 when unknown
    std::vector<int> interim_statuses;  // 1xx heads before it
    // This direction's head.
    std::string content_type;
    std::string content_range;    // a 206's content-range, as sent
    multipart_summary multipart;  // of a multipart body's walk
    bool has_content_length = false;
    uint64_t content_length = 0;
    bool length_mismatch = false;      // DATA bytes differ from content-length at END_STREAM
    std::vector<std::string> codings;  // content-encoding, in the order applied
    uint64_t body_bytes = 0;           // DATA bytes without padding
    uint64_t gap_bytes = 0;            // of them in holes
    uint64_t decoded_bytes = 0;
    body_decoding decoding = body_decoding::not_tried;
    bool headers_unknown = false;  // a header block could not be decoded (HPACK state lost)
    bool headers_capped = false;   // fields past the bounds were not kept
    bool body_capped = false;      // DATA past the bounds was not kept
    bool start_lost = false;       // its first frames went with lost bytes: the body may lack its start
    h2_stream_outcome outcome = h2_stream_outcome::complete;
    uint32_t reset_code = 0;         // RST_STREAM's error code
    const char *reset_by = nullptr;  // "client" or "server"
    bool refused_by_goaway = false;  // above the last stream id of the peer's GOAWAY
    url_parts url;                   // from :scheme, :authority and :path
    std::vector<carved_object> objects;
};

// What HTTP/2 carving made of one direction of a connection.
struct h2_carving {
    bool found = false;  // the direction is one of an HTTP/2 connection
    h2_start how = h2_start::none;
    bool server = false;                    // the server's direction
    std::vector<h2_stream_record> streams;  // by id
    uint64_t frames = 0;
    uint64_t oversize_frames = 0;
    uint64_t unknown_frames = 0;
    uint64_t window_updates = 0;
    uint64_t streams_not_kept = 0;
    h2_stream_drop not_kept_reason = h2_stream_drop::open_streams_bound;
    // Streams handed on one by one as they finished (h2_stream_sink), and
    // not kept in streams; of them, those h2_stream_damaged names.
    uint64_t streams_handed_on = 0;
    uint64_t damaged_streams_handed_on = 0;
    bool hpack_desync = false;
    uint64_t hpack_desync_offset = 0;
    std::string hpack_failure;
    unsigned resyncs = 0;
    bool goaway = false;
    uint32_t goaway_last_stream = 0;
    uint32_t goaway_code = 0;
    h2_walk_stop stop = h2_walk_stop::end_of_data;
    uint64_t stop_offset = 0;
    bool interrupted = false;  // a termination request cut the carving short
};

struct h2_connection_carving {
    h2_carving client;
    h2_carving server;
};

// A stream the capture lost bytes of: its body fell in a hole, or the
// flow ended before it did.
bool h2_stream_damaged(const h2_stream_record &stream);

// The streams in a carving: those kept and those handed on.
uint64_t h2_stream_count(const h2_carving &carving);

// Where each stream goes once it is finished in both directions and its
// objects are written, so that a carving holds only the streams open at
// once. server: the stream is the server direction's.
using h2_stream_sink = std::function<void(const h2_stream_record &stream, bool server)>;

// Carves the connection: both directions are walked side by side, each
// one's header blocks decoded in order; the objects of the directions
// asked for are written through ring. Without a sink every stream is kept
// in its direction's streams, by id; with one, each goes to the sink as it
// finishes, by id while fewer than h2_streams_held_in_order wait behind an
// open one, and the carvings' streams stay empty.
h2_connection_carving carve_h2_connection(file_ring &ring, const http_settings &options,
                                          const h2_connection_input &input, const h2_stream_sink &sink = nullptr);

// Finished streams that may wait behind an open stream of a lower id
// before they are handed on out of that order.
const size_t h2_streams_held_in_order = 1024;

// The object file names of a stream: "" for the head, "-BODY",
// "-BODY-DECODED", "-TRAILERS", "-PROMISE".
std::string h2_object_name(const std::string &name_base, uint32_t stream_id, const char *suffix);

// A header block as the head files hold it: one "name: value" line per
// field, ended by CR LF; CR, LF, NUL and the backslash inside a name or
// value are written as \xNN, so every line is one field and reads back to
// its bytes.
std::string head_text(const h2_header_block &block);

// Removes the HTTP/2 objects an earlier run derived from a file whose
// objects are named <name_base>-H2-...: the directory is listed only when
// the file's first bytes show it may have held HTTP/2.
void remove_stale_h2_objects(const output_directory &directory, const std::string &name_base);
