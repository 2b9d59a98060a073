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

}  // namespace

h2_direction_walker::h2_direction_walker(byte_view bytes_, const std::vector<byte_span> &holes_,
                                         const h2_walk_options &options_)
    : bytes(bytes_), holes(holes_), options(options_), at(options_.start), first_frame_seen(options_.mid_connection) {
    if (!options.settings_only && !inflater.set_table_limit(options.peer.header_table_bytes)) {
        state.hpack_failure = inflater.failure() ? inflater.failure() : "";
        decoding = false;
    }
    if (at >= bytes.len) end_walk();
}

bool h2_direction_walker::overlaps_hole(uint64_t from, uint64_t len) const { return hole_bytes(from, len) > 0; }

uint64_t h2_direction_walker::hole_bytes(uint64_t from, uint64_t len) const {
    uint64_t total = 0;
    auto hole = std::lower_bound(holes.begin(), holes.end(), from,
                                 [](const byte_span &h, uint64_t offset) { return h.end() <= offset; });
    for (; hole != holes.end() && hole->offset < from + len; ++hole)
        total += std::min(hole->end(), from + len) - std::max(hole->offset, from);
    return total;
}

bool h2_direction_walker::plausible_header_at(uint64_t at) const {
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
// fewer that end exactly where the bytes do, or that run into the next
// loss on streams the walk knows (a stream id picked by chance from a
// body is hardly one of them): losses a frame apart lose no more frames
// than they cover.
bool h2_direction_walker::frames_fit_from(uint64_t at) const {
    bool known_streams = true;
    for (unsigned i = 0; i < frames_to_resynchronise; i++) {
        if (at == bytes.len) return i > 0;
        if (i > 0 && at < bytes.len && (overlaps_hole(at, h2_frame_header_bytes) || zeros_at(at))) return known_streams;
        if (at > bytes.len || !plausible_header_at(at)) return false;
        h2_frame_header header;
        read_frame_header(bytes.from(size_t(at)), &header);
        known_streams &= stream_known(header.stream_id);
        at += h2_frame_header_bytes + header.length;
    }
    return true;
}

// The connection, a stream the walk holds or handed on, or the next a
// client may open after the newest it saw.
bool h2_direction_walker::stream_known(uint32_t id) const {
    return id == 0 || state.streams.count(id) != 0 || gone(id) || (id <= frontier() + 2 && id > 0);
}

// After lost bytes took a frame header the frame boundaries are lost: the
// walk goes on at the first offset from which frames fit in a row. Each
// offset costs a few looks, so the search is linear in the bytes it passes.
bool h2_direction_walker::find_frame_after_hole(uint64_t *at) {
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
bool h2_direction_walker::zeros_at(uint64_t at) const {
    if (at + h2_frame_header_bytes > bytes.len) return false;
    for (size_t i = 0; i < h2_frame_header_bytes; i++)
        if (bytes.data[at + i] != 0) return false;
    return true;
}

// The header blocks the lost bytes held are gone with the table's state;
// the frames after them are looked for, so that bodies are still carved.
bool h2_direction_walker::resynchronise(uint64_t *at) {
    if (block_open) finish_block();
    lose_hpack(*at);
    if (!find_frame_after_hole(at)) {
        state.stop = h2_walk_stop::lost_framing;
        state.stop_offset = *at;
        return false;
    }
    state.resyncs++;
    first_frame_seen = true;
    return true;
}

// A stream released or not kept is gone: what still comes for it opens
// no stream without its head.
h2_half_stream *h2_direction_walker::stream(uint32_t id) {
    auto found = state.streams.find(id);
    if (found != state.streams.end()) return &found->second;
    if (gone(id)) return nullptr;
    if (state.streams.size() >= h2_max_streams_kept) return nullptr;
    h2_half_stream &made = state.streams[id];
    made.id = id;
    return &made;
}

h2_header_block *h2_direction_walker::open_block() {
    if (!block_open || block_index == SIZE_MAX) return nullptr;
    auto found = state.streams.find(block_stream);
    return found == state.streams.end() ? nullptr : &found->second.blocks[block_index];
}

void h2_direction_walker::lose_hpack(uint64_t at) {
    if (!decoding) return;
    decoding = false;
    state.hpack_desync = true;
    state.hpack_desync_offset = at;
}

bool h2_direction_walker::step() {
    if (finished) return false;
    if ((overlaps_hole(at, h2_frame_header_bytes) || zeros_at(at)) && !resynchronise(&at)) {
        finished = true;  // the stop and its offset are the search's
        return false;
    }
    h2_frame_header header;
    if (!read_frame_header(bytes.from(size_t(at)), &header)) {
        state.stop = h2_walk_stop::frame_cut;
        end_walk();
        return false;
    }
    if (!take_frame(header, at)) {
        end_walk();
        return false;
    }
    at += h2_frame_header_bytes + header.length;
    if (frame_cut) {
        state.stop = h2_walk_stop::frame_cut;
        at = bytes.len;
    }
    if (at >= bytes.len) end_walk();
    return !finished;
}

void h2_direction_walker::end_walk() {
    if (block_open) finish_block();
    state.stop_offset = std::min<uint64_t>(at, bytes.len);
    finished = true;
}

void h2_direction_walker::release(uint32_t id) {
    auto found = state.streams.find(id);
    if (found == state.streams.end()) return;
    if (holds_open_block(id)) return;  // its block is still being decoded
    const h2_half_stream &half = found->second;
    data_pieces -= std::min(data_pieces, half.data.size());
    for (const h2_header_block &block : half.blocks)
        kept_header_bytes -= std::min(kept_header_bytes, block.fields.kept_bytes);
    state.streams.erase(found);
    remember_gone(id);
}

void h2_direction_walker::remember_gone(uint32_t id) {
    if (!gone_ids.insert(id).second) return;
    gone_order.push_back(id);
    if (gone_order.size() <= h2_gone_streams_remembered) return;
    gone_ids.erase(gone_order.front());
    gone_order.pop_front();
}

bool h2_direction_walker::take_frame(const h2_frame_header &header, uint64_t at) {
    // RFC 9113 section 3.4: each side's connection preface is a SETTINGS frame.
    state.frames++;
    if (!first_frame_seen &&
        !(is_type(header, h2_frame_type::settings) && header.stream_id == 0 && !(header.flags & h2_flag_ack))) {
        state.stop = h2_walk_stop::no_settings;
        return false;
    }
    first_frame_seen = true;
    if (!stream_id_fits_type(header) ||
        (block_open && (!is_type(header, h2_frame_type::continuation) || header.stream_id != block_stream))) {
        state.stop = h2_walk_stop::protocol_error;
        return false;
    }
    if (header.length > options.peer.max_frame_bytes) state.oversize_frames++;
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
    case h2_frame_type::window_update: state.window_updates++; break;
    case h2_frame_type::priority:  // RFC 9113 section 5.3.2: read and ignored
    case h2_frame_type::ping: break;
    default: state.unknown_frames++; break;
    }
    return state.stop != h2_walk_stop::protocol_error;
}

void h2_direction_walker::take_data(const h2_frame_header &header, uint64_t payload_at, byte_view payload) {
    h2_half_stream *s = stream(header.stream_id);
    if (!s) return;
    h2_payload_content content;
    if (payload_content(header, payload, &content) != h2_payload_outcome::ok) {
        // A pad length that does not fit: the payload is kept whole, padding and all.
        content.content = byte_span{0, payload.len};
    }
    byte_span piece{payload_at + content.content.offset, content.content.len};
    if (s->blocks.empty() && s->data_bytes == 0 && (state.resyncs > 0 || options.mid_connection)) s->start_lost = true;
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

void h2_direction_walker::take_header_frame(const h2_frame_header &header, uint64_t at, byte_view payload) {
    h2_payload_content content;
    if (payload_content(header, payload, &content) != h2_payload_outcome::ok) {
        state.stop = h2_walk_stop::protocol_error;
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

void h2_direction_walker::take_continuation(const h2_frame_header &header, byte_view payload, uint64_t payload_at) {
    if (!block_open) {
        // A CONTINUATION that follows no open block (RFC 9113 section 6.10).
        state.stop = h2_walk_stop::protocol_error;
        return;
    }
    if (h2_header_block *block = open_block()) block->continuations++;
    feed_block(payload, payload_at, (header.flags & h2_flag_end_headers) && !frame_cut);
}

void h2_direction_walker::start_block(uint32_t stream_id, h2_block_kind kind, uint64_t at, uint32_t promised_by) {
    block_open = true;
    block_stream = stream_id;
    block_index = SIZE_MAX;
    discarded = h2_header_list();
    bool was_gone = gone(stream_id);
    h2_half_stream *s = stream(stream_id);
    if (kind == h2_block_kind::head || kind == h2_block_kind::promise)
        highest_opened[stream_id & 1] = std::max(highest_opened[stream_id & 1], stream_id);
    if (!s) {
        if (!was_gone && (kind == h2_block_kind::head || kind == h2_block_kind::promise)) {
            state.streams_not_kept++;
            remember_gone(stream_id);
        }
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

void h2_direction_walker::feed_block(byte_view fragment, uint64_t fragment_at, bool end_headers) {
    if (overlaps_hole(fragment_at, fragment.len)) lose_hpack(fragment_at);
    h2_header_block *block = open_block();
    bool keep = block && kept_header_bytes < h2_max_kept_header_bytes;
    h2_header_list *fields = keep ? &block->fields : &discarded;
    if (decoding && !inflater.feed(fragment, end_headers, fields)) {
        state.hpack_failure = inflater.failure() ? inflater.failure() : "decoding failed";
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
void h2_direction_walker::finish_block() {
    h2_header_block *block = open_block();
    block_open = false;
    if (!block) return;
    if (!decoding) {
        block->decoded = false;
        block->fields = h2_header_list();
    }
    kept_header_bytes += block->fields.kept_bytes;
    h2_half_stream &s = state.streams[block_stream];
    if (block->kind != h2_block_kind::head || !options.server) return;
    std::string status = field_value(*block, ":status");
    if (status.size() == 3 && status[0] == '1') {
        block->kind = h2_block_kind::interim;
    } else {
        s.final_head_seen = true;
    }
}

void h2_direction_walker::take_settings(const h2_frame_header &header, byte_view payload) {
    if (header.flags & h2_flag_ack) return;
    h2_setting settings[64];
    for (size_t at = 0; at < payload.len; at += 6 * 64) {
        size_t count = read_settings(payload.from(at), settings, 64);
        for (size_t i = 0; i < count; i++) {
            if (settings[i].id == h2_setting_max_frame_size)
                state.announced.max_frame_bytes = std::max(state.announced.max_frame_bytes, settings[i].value);
            if (settings[i].id == h2_setting_header_table_size)
                state.announced.header_table_bytes = std::max(state.announced.header_table_bytes, settings[i].value);
        }
    }
}

void h2_direction_walker::take_rst_stream(const h2_frame_header &header, byte_view payload) {
    h2_half_stream *s = stream(header.stream_id);
    if (!s) return;
    s->reset = true;
    s->reset_code = payload.be32(0);
}

void h2_direction_walker::take_goaway(byte_view payload) {
    state.goaway = true;
    state.goaway_last_stream = payload.be32(0) & 0x7fffffffu;
    state.goaway_code = payload.be32(4);
}

const char *h2_stream_drop_name(h2_stream_drop reason) {
    switch (reason) {
    case h2_stream_drop::open_streams_bound: return "open_streams_bound";
    }
    return "open_streams_bound";
}

h2_direction_walk walk_h2_direction(byte_view bytes, const std::vector<byte_span> &holes,
                                    const h2_walk_options &options) {
    h2_direction_walker walker(bytes, holes, options);
    while (walker.step()) {
    }
    return walker.walk();
}
