// The frames of one direction of an HTTP/2 connection, walked in order
// (RFC 9113): which stream each header block and each DATA payload belongs
// to, how each stream ended, and what the connection's control frames said.
// Pure over bytes: nothing here reads or writes a file. Objects are made
// from the result by h2_objects.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/byte_span.h"
#include "base/byte_view.h"
#include "http2/h2_frame.h"
#include "http2/hpack_inflater.h"

// Bounds on what one direction's walk keeps, against floods of streams and
// tiny frames; what passes them is still framed and decoded (the HPACK
// table must follow every block) and is counted, not kept.
// A walk that hands finished streams on (h2_direction_walker::release)
// frees what they held, so the bounds are on what is held at once.
const size_t h2_max_streams_kept = 1 << 14;        // streams held per direction
const size_t h2_max_data_pieces = 1 << 22;         // DATA payloads held per direction (16 bytes each)
const size_t h2_max_kept_header_bytes = 64 << 20;  // decoded header bytes held per direction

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
    // Its first frame came after lost bytes and was no head: every stream
    // begins with one, so its start (the head, and DATA, as much as the
    // loss held) went with them.
    bool start_lost = false;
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
    uint64_t streams_not_kept = 0;  // streams past the bound of those held, by their heads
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
    uint64_t start = 0;           // the first frame's offset (after the preface, after a 101)
    bool server = false;          // the server's direction: 1xx heads, pushes
    bool keep_data = true;        // false: DATA is counted, its pieces not kept
    bool settings_only = false;   // only the SETTINGS, for the other direction's limits
    bool mid_connection = false;  // the connection's start was not captured: no SETTINGS comes first
    h2_peer_settings peer;
};

// Streams released or not kept whose ids a walk remembers, so that a frame
// sent just after a stream ended (a RST_STREAM) opens no stream without its
// head: a late frame comes within a few streams, not thousands.
const size_t h2_gone_streams_remembered = 4096;

// Why streams were not kept; one reason for now, named so that a record
// says which bound a stream fell to.
enum class h2_stream_drop : uint8_t {
    open_streams_bound,  // the direction held h2_max_streams_kept streams not yet finished
};
const char *h2_stream_drop_name(h2_stream_drop reason);

// Walks the frames of one direction a frame at a time, so that a carver
// can walk both directions side by side and hand each stream on as it
// finishes: what the walk holds is then the streams open at once, not
// every stream seen. holes are the stretches of bytes the capture never
// had, sorted; bytes, holes and options outlive the walker.
class h2_direction_walker {
public:
    h2_direction_walker(byte_view bytes, const std::vector<byte_span> &holes, const h2_walk_options &options);

    // Takes the next frame; false once the walk has ended (walk().stop says why).
    bool step();
    bool done() const { return finished; }
    // A header block of the stream waits for its CONTINUATION: the stream
    // cannot be handed on yet.
    bool holds_open_block(uint32_t id) const { return block_open && block_stream == id && !finished; }
    // The walk so far: its streams are those held, not yet released.
    const h2_direction_walk &walk() const { return state; }
    h2_direction_walk &walk() { return state; }
    // The highest stream id of that parity (1 odd, 0 even) a header block
    // of this direction has opened or promised so far.
    uint32_t frontier(uint32_t parity) const { return highest_opened[parity & 1]; }
    uint32_t frontier() const { return std::max(highest_opened[0], highest_opened[1]); }
    // A stream released or not kept, among the last h2_gone_streams_remembered.
    bool gone(uint32_t id) const { return gone_ids.count(id) != 0; }
    // Frees what the walk holds of a stream handed on; frames that still
    // come for it (a late RST_STREAM, a WINDOW_UPDATE) open no new one.
    void release(uint32_t id);

private:
    bool overlaps_hole(uint64_t from, uint64_t len) const;
    uint64_t hole_bytes(uint64_t from, uint64_t len) const;
    bool plausible_header_at(uint64_t at) const;
    bool frames_fit_from(uint64_t at) const;
    bool stream_known(uint32_t id) const;
    bool find_frame_after_hole(uint64_t *at);
    bool zeros_at(uint64_t at) const;
    bool resynchronise(uint64_t *at);
    void end_walk();
    bool take_frame(const h2_frame_header &header, uint64_t at);
    void take_data(const h2_frame_header &header, uint64_t payload_at, byte_view payload);
    void take_header_frame(const h2_frame_header &header, uint64_t at, byte_view payload);
    void take_continuation(const h2_frame_header &header, byte_view payload, uint64_t payload_at);
    void take_settings(const h2_frame_header &header, byte_view payload);
    void take_rst_stream(const h2_frame_header &header, byte_view payload);
    void take_goaway(byte_view payload);
    void start_block(uint32_t stream_id, h2_block_kind kind, uint64_t at, uint32_t promised_by);
    void feed_block(byte_view fragment, uint64_t fragment_at, bool end_headers);
    void finish_block();
    void lose_hpack(uint64_t at);
    h2_half_stream *stream(uint32_t id);
    h2_header_block *open_block();

    const byte_view bytes;
    const std::vector<byte_span> &holes;
    const h2_walk_options &options;
    h2_direction_walk state;
    hpack_inflater inflater;
    uint64_t at = 0;            // the next frame's offset
    bool finished = false;      // the walk has ended
    bool decoding = true;       // the HPACK state is known
    bool block_open = false;    // a header block waits for CONTINUATION
    uint32_t block_stream = 0;  // the stream whose block is open
    size_t block_index = 0;     // in that stream's blocks; SIZE_MAX when not kept
    h2_header_list discarded;   // fields of blocks nobody keeps
    size_t kept_header_bytes = 0;
    size_t data_pieces = 0;
    uint32_t highest_opened[2] = {0, 0};    // by the id's parity
    std::unordered_set<uint32_t> gone_ids;  // released or not kept, the latest
    std::deque<uint32_t> gone_order;        // the same, oldest first
    void remember_gone(uint32_t id);
    bool frame_cut = false;         // the frame being taken runs past the bytes
    bool first_frame_seen = false;  // or lost in a hole: no SETTINGS is then looked for
};

// Walks the frames of one direction whole, every stream held.
h2_direction_walk walk_h2_direction(byte_view bytes, const std::vector<byte_span> &holes,
                                    const h2_walk_options &options);

// The value of the first field of that name in a header block; empty when
// there is none.
std::string field_value(const h2_header_block &block, const char *name);
