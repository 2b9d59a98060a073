// The walk of an HTTP/3 connection's streams (RFC 9114 section 6): each
// side's control stream and QPACK streams, and the frames of every request
// and push stream, their field sections decoded in stream order against
// the table the sender's encoder stream had made by then.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/byte_span.h"
#include "base/byte_view.h"
#include "http3/qpack_decoder.h"

// Bounds per side against hostile connections: decoded field bytes kept
// over all its sections (past it a section's fields are decoded, for the
// table, and not kept), and DATA payloads kept (16 bytes each: 64 MiB).
const uint64_t h3_max_kept_field_bytes_per_side = uint64_t(64) << 20;
const uint64_t h3_max_data_pieces_per_side = uint64_t(1) << 22;

// One direction of one QUIC stream, as the transport reassembled it.
struct h3_stream_bytes {
    uint64_t id = 0;
    bool from_server = false;
    byte_view bytes{nullptr, 0};   // from the stream's offset 0
    std::vector<byte_span> holes;  // stretches the capture never had, sorted
    bool fin = false;              // the sender's FIN ends bytes
};

enum class h3_block_kind : uint8_t {
    head,      // a request's, or a response's final head
    interim,   // a 1xx response head
    trailers,  // after the content
    promise,   // a PUSH_PROMISE's request
};

struct h3_header_block {
    h3_block_kind kind = h3_block_kind::head;
    uint64_t offset = 0;   // of its frame in the stream
    uint64_t push_id = 0;  // a promise's
    qpack_outcome outcome = qpack_outcome::decoded;
    h3_field_list fields;  // when decoded
};

// Why the walk of a stream ended.
enum class h3_walk_stop : uint8_t {
    end_of_stream,  // every frame read
    gap,            // a frame header in bytes the capture never had
    truncated,      // the captured bytes end inside a frame
    malformed,      // a control frame that cannot be read
};
const char *h3_walk_stop_name(h3_walk_stop stop);

// What one side sent on a request stream, or on one of its push streams.
struct h3_half_stream {
    uint64_t id = 0;
    bool push = false;
    uint64_t push_id = 0;  // a push stream's
    std::vector<h3_header_block> blocks;
    std::vector<byte_span> data;  // DATA payloads, offsets in the stream, as captured
    uint64_t data_bytes = 0;      // of the DATA frames, holes included
    uint64_t gap_bytes = 0;       // of them in holes
    bool data_cut = false;        // the captured bytes end inside a DATA frame
    bool data_capped = false;     // DATA past the side's bound was not kept
    bool fin = false;             // every frame read up to the sender's FIN
    h3_walk_stop stop = h3_walk_stop::end_of_stream;
    uint64_t stop_offset = 0;
    uint64_t frames = 0;
    uint64_t skipped_frames = 0;  // reserved, unknown, or not allowed on the stream
};

// The instructions of a side's QPACK decoder stream (RFC 9204 section 4.4).
struct qpack_decoder_stream_facts {
    bool seen = false;
    uint64_t section_acknowledgments = 0;
    uint64_t stream_cancellations = 0;
    uint64_t insert_count_increments = 0;
    bool invalid = false;  // an instruction that cannot be read, or in a hole
};

// What one side of a connection sent.
struct h3_side_walk {
    bool control_seen = false;
    bool settings_seen = false;
    uint64_t qpack_max_table_capacity = 0;  // SETTINGS: what this side decodes with
    uint64_t qpack_blocked_streams = 0;
    uint64_t max_field_section_size = 0;  // 0: not announced
    h3_walk_stop control_stop = h3_walk_stop::end_of_stream;
    bool goaway = false;
    uint64_t goaway_id = 0;  // a stream id from the server, a push id from the client
    bool max_push_id_seen = false;
    uint64_t max_push_id = 0;
    uint64_t cancelled_pushes = 0;
    bool encoder_seen = false;
    uint64_t encoder_bytes = 0;  // instruction bytes captured
    uint64_t encoder_read = 0;   // of them the sections needed
    bool encoder_lost = false;   // the encoder stream has a hole
    uint64_t table_inserts = 0;  // the table's entries once the sections were decoded
    qpack_decoder_stream_facts decoder_stream;
    uint64_t unknown_streams = 0;   // unidirectional streams of a type carving does not read
    uint64_t reserved_streams = 0;  // of a reserved type
    uint64_t undecoded_sections = 0;
    uint64_t kept_field_bytes = 0;               // of all its sections' fields
    uint64_t data_pieces = 0;                    // DATA payloads kept
    bool fields_capped = false;                  // sections past h3_max_kept_field_bytes_per_side kept no fields
    bool data_capped = false;                    // DATA past h3_max_data_pieces_per_side was not kept
    const char *qpack_failure = nullptr;         // the library's text of the last failure
    std::map<uint64_t, h3_half_stream> streams;  // request and push halves, by stream id
};

struct h3_connection_walk {
    h3_side_walk client;
    h3_side_walk server;
};

h3_connection_walk walk_h3_connection(const std::vector<h3_stream_bytes> &streams);
