// The frames of one direction of an HTTP/2 connection, walked in order
// (RFC 9113): which stream each header block and each DATA payload belongs
// to, how each stream ended, and what the connection's control frames said.
// Pure over bytes: nothing here reads or writes a file. Objects are made
// from the result by h2_objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/byte_span.h"
#include "base/byte_view.h"
#include "http2/h2_frame.h"
#include "http2/hpack_inflater.h"

// Bounds on what one direction's walk keeps, against floods of streams and
// tiny frames; what passes them is still framed and decoded (the HPACK
// table must follow every block) and is counted, not kept.
const size_t h2_max_streams_kept = 1 << 17;        // streams per direction
const size_t h2_max_data_pieces = 1 << 22;         // DATA payloads per direction (16 bytes each)
const size_t h2_max_kept_header_bytes = 64 << 20;  // decoded header bytes per direction

enum class h2_block_kind {
    head,      // a request's header, or a final response's
    interim,   // a 1xx response
    trailers,  // a header block after the head
    promise,   // a PUSH_PROMISE: the request of the stream it promises
};

struct h2_header_block {
    h2_block_kind kind = h2_block_kind::head;
    uint64_t offset = 0;  // its first frame in the direction's bytes
    h2_header_list fields;
    bool decoded = false;        // false: the HPACK state was unknown, fields are empty
    bool complete = false;       // END_HEADERS was reached
    unsigned continuations = 0;  // CONTINUATION frames it took
    uint32_t promised_by = 0;    // promise: the stream that carried it
};

// What one direction sent on one stream.
struct h2_half_stream {
    uint32_t id = 0;
    std::vector<h2_header_block> blocks;
    std::vector<byte_span> data;  // DATA contents without padding, in order, as offsets in the bytes
    uint64_t data_bytes = 0;      // their sum, capped pieces included
    uint64_t gap_bytes = 0;       // DATA bytes in holes
    bool data_capped = false;     // pieces past h2_max_data_pieces were not kept
    bool data_cut = false;        // the bytes end inside a DATA frame
    bool end_stream = false;      // END_STREAM was seen
    bool reset = false;           // this direction sent RST_STREAM on it
    uint32_t reset_code = 0;
    bool final_head_seen = false;  // a head block (not 1xx) was seen
};

// Why the walk of a direction ended.
enum class h2_walk_stop {
    end_of_data,     // at a frame boundary at the end of the bytes
    frame_cut,       // the bytes end inside a frame
    no_settings,     // the first frame is no SETTINGS: not an HTTP/2 direction
    protocol_error,  // a frame no sender may send, which leaves the framing in doubt
    lost_framing,    // a hole covered a frame header and no frame was found after it
};
const char *h2_walk_stop_name(h2_walk_stop stop);

// What the peer announced in its SETTINGS, as far as reading this
// direction needs it: the largest values it ever gave.
struct h2_peer_settings {
    uint32_t max_frame_bytes = h2_default_max_frame_bytes;
    uint32_t header_table_bytes = h2_default_header_table_bytes;
};

struct h2_direction_walk {
    std::map<uint32_t, h2_half_stream> streams;  // by id
    uint64_t frames = 0;
    uint64_t oversize_frames = 0;  // longer than the peer's SETTINGS_MAX_FRAME_SIZE
    uint64_t unknown_frames = 0;
    uint64_t window_updates = 0;
    uint64_t streams_not_kept = 0;  // streams past h2_max_streams_kept, by their heads
    // Where the HPACK state was lost: the header block fragment, or the
    // frame header, that a hole took bytes of.
    h2_peer_settings announced;  // what this direction's SETTINGS said
    bool goaway = false;
    uint32_t goaway_last_stream = 0;
    uint32_t goaway_code = 0;
    bool hpack_desync = false;
    uint64_t hpack_desync_offset = 0;
    std::string hpack_failure;  // the decoder's reason, when it failed
    unsigned resyncs = 0;       // frames found again after a hole
    h2_walk_stop stop = h2_walk_stop::end_of_data;
    uint64_t stop_offset = 0;
};

struct h2_walk_options {
    uint64_t start = 0;          // the first frame's offset (after the preface, after a 101)
    bool server = false;         // the server's direction: 1xx heads, pushes
    bool keep_data = true;       // false: DATA is counted, its pieces not kept
    bool settings_only = false;  // only the SETTINGS, for the other direction's limits
    h2_peer_settings peer;
};

// Walks the frames of one direction. holes are the stretches of bytes the
// capture never had, sorted.
h2_direction_walk walk_h2_direction(byte_view bytes, const std::vector<byte_span> &holes,
                                    const h2_walk_options &options);

// The value of the first field of that name in a header block; empty when
// there is none.
std::string field_value(const h2_header_block &block, const char *name);
