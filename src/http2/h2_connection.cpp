#include "http2/h2_connection.h"

#include <algorithm>

const char *h2_walk_stop_name(h2_walk_stop stop) {
    switch (stop) {
    case h2_walk_stop::end_of_data: return "end_of_flow";
    case h2_walk_stop::frame_cut: return "frame_cut";
    case h2_walk_stop::no_settings: return "no_settings";
    case h2_walk_stop::protocol_error: return "protocol_error";
    case h2_walk_stop::lost_framing: return "lost_framing";
    }
    return "end_of_flow";
}

std::string field_value(const h2_header_block &block, const char *name) {
    for (const h2_header_field &field : block.fields.fields)
        if (field.name == name) return field.value;
    return "";
}

namespace {

bool is_type(const h2_frame_header &header, h2_frame_type type) { return header.type == uint8_t(type); }

// Frames that belong to a stream, and those that belong to the connection
// (RFC 9113 section 6): one on the wrong side of that line is no frame a
// sender may send, as zeros read from a hole are not.
bool stream_id_fits_type(const h2_frame_header &header) {
    switch (h2_frame_type(header.type)) {
    case h2_frame_type::settings:
    case h2_frame_type::ping:
    case h2_frame_type::goaway: return header.stream_id == 0;
    case h2_frame_type::window_update: return true;
    case h2_frame_type::data:
    case h2_frame_type::headers:
    case h2_frame_type::priority:
    case h2_frame_type::rst_stream:
    case h2_frame_type::push_promise:
    case h2_frame_type::continuation: return header.stream_id != 0;
    }
    return true;
}

bool is_known_type(uint8_t type) { return type <= uint8_t(h2_frame_type::continuation); }

class direction_walker {
public:
    direction_walker(byte_view bytes_, const std::vector<byte_span> &holes_, const h2_walk_options &options_)
        : bytes(bytes_), holes(holes_), options(options_) {}

    h2_direction_walk run();

private:
    bool overlaps_hole(uint64_t from, uint64_t len) const;
    uint64_t hole_bytes(uint64_t from, uint64_t len) const;
    bool plausible_header_at(uint64_t at) const;
    bool frames_fit_from(uint64_t at) const;
    bool find_frame_after_hole(uint64_t *at);
    bool zeros_at(uint64_t at) const;
    bool resynchronise(uint64_t *at);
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
    h2_direction_walk walk;
    hpack_inflater inflater;
    bool decoding = true;       // the HPACK state is known
    bool block_open = false;    // a header block waits for CONTINUATION
    uint32_t block_stream = 0;  // the stream whose block is open
    size_t block_index = 0;     // in that stream's blocks; SIZE_MAX when not kept
    h2_header_list discarded;   // fields of blocks nobody keeps
    size_t kept_header_bytes = 0;
    size_t data_pieces = 0;
    bool frame_cut = false;         // the frame being taken runs past the bytes
    bool first_frame_seen = false;  // or lost in a hole: no SETTINGS is then looked for
};

bool direction_walker::overlaps_hole(uint64_t from, uint64_t len) const { return hole_bytes(from, len) > 0; }

uint64_t direction_walker::hole_bytes(uint64_t from, uint64_t len) const {
    uint64_t total = 0;
    auto hole = std::lower_bound(holes.begin(), holes.end(), from,
                                 [](const byte_span &h, uint64_t offset) { return h.end() <= offset; });
    for (; hole != holes.end() && hole->offset < from + len; ++hole)
        total += std::min(hole->end(), from + len) - std::max(hole->offset, from);
    return total;
}

bool direction_walker::plausible_header_at(uint64_t at) const {
    h2_frame_header header;
    if (overlaps_hole(at, h2_frame_header_bytes) || !read_frame_header(bytes.from(size_t(at)), &header)) return false;
    return is_known_type(header.type) && stream_id_fits_type(header) &&
           header.length <= std::max(options.peer.max_frame_bytes, h2_default_max_frame_bytes);
}

// Frames checked in a row before the walk takes an offset after lost bytes
// as a frame boundary: two short frames fit by chance in stretches of a
// body or of zeros, four hardly do.
const unsigned frames_to_resynchronise = 4;

// Whether frames fit in a row from at: frames_to_resynchronise of them, or
// fewer that end exactly where the bytes do.
bool direction_walker::frames_fit_from(uint64_t at) const {
    for (unsigned i = 0; i < frames_to_resynchronise; i++) {
        if (at == bytes.len) return i > 0;
        if (at > bytes.len || !plausible_header_at(at)) return false;
        h2_frame_header header;
        read_frame_header(bytes.from(size_t(at)), &header);
        at += h2_frame_header_bytes + header.length;
    }
    return true;
}

// After lost bytes took a frame header the frame boundaries are lost: the
// walk goes on at the first offset from which frames fit in a row. Each
// offset costs a few looks, so the search is linear in the bytes it passes.
bool direction_walker::find_frame_after_hole(uint64_t *at) {
    auto hole = std::lower_bound(holes.begin(), holes.end(), *at,
                                 [](const byte_span &h, uint64_t offset) { return h.end() <= offset; });
    uint64_t from = hole != holes.end() && hole->offset < *at + h2_frame_header_bytes ? hole->end() : *at;
    // Zeros read for lost bytes: a frame header may begin with up to eight
    // zero bytes (an empty DATA frame without flags), no more.
    uint64_t zeros_end = from;
    while (zeros_end < bytes.len && bytes.data[zeros_end] == 0 && !overlaps_hole(zeros_end, 1)) zeros_end++;
    if (zeros_end - from > h2_frame_header_bytes - 1) from = zeros_end - (h2_frame_header_bytes - 1);
    for (uint64_t candidate = from; candidate + h2_frame_header_bytes <= bytes.len; candidate++) {
        if (frames_fit_from(candidate)) {
            *at = candidate;
            return true;
        }
    }
    return false;
}

// A segment lost in a stretch shorter than a file system block is no hole
// of the flow file but zeros, and a frame header of zeros (DATA on stream
// 0) is none a sender may send: it is taken as such a loss.
bool direction_walker::zeros_at(uint64_t at) const {
    if (at + h2_frame_header_bytes > bytes.len) return false;
    for (size_t i = 0; i < h2_frame_header_bytes; i++)
        if (bytes.data[at + i] != 0) return false;
    return true;
}

// The header blocks the lost bytes held are gone with the table's state;
// the frames after them are looked for, so that bodies are still carved.
bool direction_walker::resynchronise(uint64_t *at) {
    if (block_open) finish_block();
    lose_hpack(*at);
    if (!find_frame_after_hole(at)) {
        walk.stop = h2_walk_stop::lost_framing;
        walk.stop_offset = *at;
        return false;
    }
    walk.resyncs++;
    first_frame_seen = true;
    return true;
}

h2_half_stream *direction_walker::stream(uint32_t id) {
    auto found = walk.streams.find(id);
    if (found != walk.streams.end()) return &found->second;
    if (walk.streams.size() >= h2_max_streams_kept) return nullptr;
    h2_half_stream &made = walk.streams[id];
    made.id = id;
    return &made;
}

h2_header_block *direction_walker::open_block() {
    if (!block_open || block_index == SIZE_MAX) return nullptr;
    auto found = walk.streams.find(block_stream);
    return found == walk.streams.end() ? nullptr : &found->second.blocks[block_index];
}

void direction_walker::lose_hpack(uint64_t at) {
    if (!decoding) return;
    decoding = false;
    walk.hpack_desync = true;
    walk.hpack_desync_offset = at;
}

h2_direction_walk direction_walker::run() {
    if (!options.settings_only && !inflater.set_table_limit(options.peer.header_table_bytes)) {
        walk.hpack_failure = inflater.failure() ? inflater.failure() : "";
        decoding = false;
    }
    uint64_t at = options.start;
    while (at < bytes.len) {
        if ((overlaps_hole(at, h2_frame_header_bytes) || zeros_at(at)) && !resynchronise(&at)) return walk;
        h2_frame_header header;
        if (!read_frame_header(bytes.from(size_t(at)), &header)) {
            walk.stop = h2_walk_stop::frame_cut;
            break;
        }
        if (!take_frame(header, at)) break;
        at += h2_frame_header_bytes + header.length;
        if (frame_cut) {
            walk.stop = h2_walk_stop::frame_cut;
            at = bytes.len;
        }
    }
    if (block_open) finish_block();
    walk.stop_offset = std::min<uint64_t>(at, bytes.len);
    return walk;
}

bool direction_walker::take_frame(const h2_frame_header &header, uint64_t at) {
    // RFC 9113 section 3.4: each side's connection preface is a SETTINGS frame.
    walk.frames++;
    if (!first_frame_seen &&
        !(is_type(header, h2_frame_type::settings) && header.stream_id == 0 && !(header.flags & h2_flag_ack))) {
        walk.stop = h2_walk_stop::no_settings;
        return false;
    }
    first_frame_seen = true;
    if (!stream_id_fits_type(header) ||
        (block_open && (!is_type(header, h2_frame_type::continuation) || header.stream_id != block_stream))) {
        walk.stop = h2_walk_stop::protocol_error;
        return false;
    }
    if (header.length > options.peer.max_frame_bytes) walk.oversize_frames++;
    uint64_t payload_at = at + h2_frame_header_bytes;
    frame_cut = payload_at + header.length > bytes.len;
    byte_view payload = bytes.from(size_t(std::min<uint64_t>(payload_at, bytes.len))).first(header.length);
    if (options.settings_only) {
        if (is_type(header, h2_frame_type::settings)) take_settings(header, payload);
        return true;
    }
    switch (h2_frame_type(header.type)) {
    case h2_frame_type::data: take_data(header, payload_at, payload); break;
    case h2_frame_type::headers:
    case h2_frame_type::push_promise: take_header_frame(header, at, payload); break;
    case h2_frame_type::continuation: take_continuation(header, payload, payload_at); break;
    case h2_frame_type::settings: take_settings(header, payload); break;
    case h2_frame_type::rst_stream: take_rst_stream(header, payload); break;
    case h2_frame_type::goaway: take_goaway(payload); break;
    case h2_frame_type::window_update: walk.window_updates++; break;
    case h2_frame_type::priority:  // RFC 9113 section 5.3.2: read and ignored
    case h2_frame_type::ping: break;
    default: walk.unknown_frames++; break;
    }
    return walk.stop != h2_walk_stop::protocol_error;
}

void direction_walker::take_data(const h2_frame_header &header, uint64_t payload_at, byte_view payload) {
    h2_half_stream *s = stream(header.stream_id);
    if (!s) return;
    h2_payload_content content;
    if (payload_content(header, payload, &content) != h2_payload_outcome::ok) {
        // A pad length that does not fit: the payload is kept whole, padding and all.
        content.content = byte_span{0, payload.len};
    }
    byte_span piece{payload_at + content.content.offset, content.content.len};
    s->data_cut |= frame_cut;
    if (header.flags & h2_flag_end_stream && !frame_cut) s->end_stream = true;
    if (piece.len == 0) return;
    s->data_bytes += piece.len;
    s->gap_bytes += hole_bytes(piece.offset, piece.len);
    if (!options.keep_data) return;
    if (data_pieces >= h2_max_data_pieces) {
        s->data_capped = true;
        return;
    }
    data_pieces++;
    s->data.push_back(piece);
}

void direction_walker::take_header_frame(const h2_frame_header &header, uint64_t at, byte_view payload) {
    h2_payload_content content;
    if (payload_content(header, payload, &content) != h2_payload_outcome::ok) {
        walk.stop = h2_walk_stop::protocol_error;
        lose_hpack(at);
        return;
    }
    if (is_type(header, h2_frame_type::push_promise)) {
        start_block(content.promised_stream, h2_block_kind::promise, at, header.stream_id);
    } else {
        h2_half_stream *s = stream(header.stream_id);
        bool has_head =
            s && (options.server ? s->final_head_seen
                                 : std::any_of(s->blocks.begin(), s->blocks.end(),
                                               [](const h2_header_block &b) { return b.kind == h2_block_kind::head; }));
        start_block(header.stream_id, has_head ? h2_block_kind::trailers : h2_block_kind::head, at, 0);
        if (s && (header.flags & h2_flag_end_stream) && !frame_cut) s->end_stream = true;
    }
    uint64_t fragment_at = at + h2_frame_header_bytes + content.content.offset;
    feed_block(payload.from(size_t(content.content.offset)).first(size_t(content.content.len)), fragment_at,
               (header.flags & h2_flag_end_headers) && !frame_cut);
}

void direction_walker::take_continuation(const h2_frame_header &header, byte_view payload, uint64_t payload_at) {
    if (!block_open) {
        // A CONTINUATION that follows no open block (RFC 9113 section 6.10).
        walk.stop = h2_walk_stop::protocol_error;
        return;
    }
    if (h2_header_block *block = open_block()) block->continuations++;
    feed_block(payload, payload_at, (header.flags & h2_flag_end_headers) && !frame_cut);
}

void direction_walker::start_block(uint32_t stream_id, h2_block_kind kind, uint64_t at, uint32_t promised_by) {
    block_open = true;
    block_stream = stream_id;
    block_index = SIZE_MAX;
    discarded = h2_header_list();
    h2_half_stream *s = stream(stream_id);
    if (!s) {
        if (kind == h2_block_kind::head || kind == h2_block_kind::promise) walk.streams_not_kept++;
        return;
    }
    h2_header_block block;
    block.kind = kind;
    block.offset = at;
    block.promised_by = promised_by;
    block.decoded = decoding;
    s->blocks.push_back(std::move(block));
    block_index = s->blocks.size() - 1;
}

void direction_walker::feed_block(byte_view fragment, uint64_t fragment_at, bool end_headers) {
    if (overlaps_hole(fragment_at, fragment.len)) lose_hpack(fragment_at);
    h2_header_block *block = open_block();
    bool keep = block && kept_header_bytes < h2_max_kept_header_bytes;
    h2_header_list *fields = keep ? &block->fields : &discarded;
    if (decoding && !inflater.feed(fragment, end_headers, fields)) {
        walk.hpack_failure = inflater.failure() ? inflater.failure() : "decoding failed";
        lose_hpack(fragment_at);
    }
    if (!keep) {
        if (block) block->fields.capped = true;
        discarded.fields.clear();
        discarded.kept_bytes = 0;
    }
    if (end_headers) {
        if (block) block->complete = true;
        finish_block();
    }
}

// A response's 1xx head is told from its final head by the status it
// decoded to; without the HPACK state, a block is taken as the head.
void direction_walker::finish_block() {
    h2_header_block *block = open_block();
    block_open = false;
    if (!block) return;
    if (!decoding) {
        block->decoded = false;
        block->fields = h2_header_list();
    }
    kept_header_bytes += block->fields.kept_bytes;
    h2_half_stream &s = walk.streams[block_stream];
    if (block->kind != h2_block_kind::head || !options.server) return;
    std::string status = field_value(*block, ":status");
    if (status.size() == 3 && status[0] == '1') {
        block->kind = h2_block_kind::interim;
    } else {
        s.final_head_seen = true;
    }
}

void direction_walker::take_settings(const h2_frame_header &header, byte_view payload) {
    if (header.flags & h2_flag_ack) return;
    h2_setting settings[64];
    for (size_t at = 0; at < payload.len; at += 6 * 64) {
        size_t count = read_settings(payload.from(at), settings, 64);
        for (size_t i = 0; i < count; i++) {
            if (settings[i].id == h2_setting_max_frame_size)
                walk.announced.max_frame_bytes = std::max(walk.announced.max_frame_bytes, settings[i].value);
            if (settings[i].id == h2_setting_header_table_size)
                walk.announced.header_table_bytes = std::max(walk.announced.header_table_bytes, settings[i].value);
        }
    }
}

void direction_walker::take_rst_stream(const h2_frame_header &header, byte_view payload) {
    h2_half_stream *s = stream(header.stream_id);
    if (!s) return;
    s->reset = true;
    s->reset_code = payload.be32(0);
}

void direction_walker::take_goaway(byte_view payload) {
    walk.goaway = true;
    walk.goaway_last_stream = payload.be32(0) & 0x7fffffffu;
    walk.goaway_code = payload.be32(4);
}

}  // namespace

h2_direction_walk walk_h2_direction(byte_view bytes, const std::vector<byte_span> &holes,
                                    const h2_walk_options &options) {
    direction_walker walker(bytes, holes, options);
    return walker.run();
}
