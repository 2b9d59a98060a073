#include "http3/h3_connection.h"

#include <algorithm>

#include "http3/h3_frame.h"
#include "output/object_file.h"

const char *h3_walk_stop_name(h3_walk_stop stop) {
    switch (stop) {
    case h3_walk_stop::end_of_stream: return "end_of_stream";
    case h3_walk_stop::gap: return "gap";
    case h3_walk_stop::truncated: return "truncated";
    case h3_walk_stop::malformed: return "malformed";
    }
    return "";
}

namespace {

bool meets_hole(const std::vector<byte_span> &holes, uint64_t offset, uint64_t len) {
    return bytes_in_holes(holes, byte_span{offset, len}) > 0;
}

bool unidirectional(uint64_t id) { return (id & 0x2) != 0; }
bool client_request_stream(uint64_t id) { return (id & 0x3) == 0; }

uint64_t first_hole_at(const std::vector<byte_span> &holes, uint64_t len) {
    return holes.empty() ? len : std::min(holes.front().offset, len);
}

// One frame of a stream, its header read where the capture has it.
struct frame_at {
    h3_frame_header header;
    uint64_t offset = 0;  // of the header
    uint64_t payload_offset() const { return offset + header.header_bytes; }
};

// The frame at offset, or why none can be read there.
bool next_frame(const h3_stream_bytes &in, uint64_t offset, frame_at *frame, h3_walk_stop *stop) {
    if (meets_hole(in.holes, offset, 1)) {
        *stop = h3_walk_stop::gap;
        return false;
    }
    if (!read_h3_frame_header(in.bytes, size_t(offset), &frame->header)) {
        *stop = h3_walk_stop::truncated;
        return false;
    }
    if (meets_hole(in.holes, offset, frame->header.header_bytes)) {
        *stop = h3_walk_stop::gap;
        return false;
    }
    frame->offset = offset;
    return true;
}

bool payload_whole(const h3_stream_bytes &in, const frame_at &frame) {
    return frame.header.length <= in.bytes.len - frame.payload_offset();
}

byte_view payload_of(const h3_stream_bytes &in, const frame_at &frame) {
    return in.bytes.from(size_t(frame.payload_offset())).first(size_t(frame.header.length));
}

void read_settings(byte_view payload, h3_side_walk &side) {
    h3_setting settings[32];
    size_t count = 0;
    if (read_h3_settings(payload, settings, 32, &count) != h3_payload_outcome::ok)
        side.control_stop = h3_walk_stop::malformed;
    side.settings_seen = true;
    for (size_t i = 0; i < std::min(count, size_t(32)); ++i) {
        if (settings[i].id == h3_setting_qpack_max_table_capacity) side.qpack_max_table_capacity = settings[i].value;
        if (settings[i].id == h3_setting_qpack_blocked_streams) side.qpack_blocked_streams = settings[i].value;
        if (settings[i].id == h3_setting_max_field_section_size) side.max_field_section_size = settings[i].value;
    }
}

void read_control_frame(h3_frame_kind kind, byte_view payload, h3_side_walk &side) {
    uint64_t value = 0;
    bool single = read_h3_single_integer(payload, &value) == h3_payload_outcome::ok;
    switch (kind) {
    case h3_frame_kind::settings: read_settings(payload, side); return;
    case h3_frame_kind::goaway:
        if (!single) break;
        side.goaway = true;
        side.goaway_id = value;
        break;
    case h3_frame_kind::max_push_id:
        if (!single) break;
        side.max_push_id_seen = true;
        side.max_push_id = value;
        break;
    case h3_frame_kind::cancel_push: side.cancelled_pushes += single; break;
    default: return;
    }
    if (!single) side.control_stop = h3_walk_stop::malformed;
}

void walk_control(const h3_stream_bytes &in, size_t start, h3_side_walk &side) {
    side.control_seen = true;
    uint64_t at = start;
    while (at < in.bytes.len && side.control_stop == h3_walk_stop::end_of_stream) {
        frame_at frame;
        if (!next_frame(in, at, &frame, &side.control_stop)) return;
        if (!payload_whole(in, frame)) {
            side.control_stop = h3_walk_stop::truncated;
            return;
        }
        if (meets_hole(in.holes, frame.payload_offset(), frame.header.length)) side.control_stop = h3_walk_stop::gap;
        else read_control_frame(h3_frame_kind_of(frame.header.type), payload_of(in, frame), side);
        at = frame.payload_offset() + frame.header.length;
    }
}

// Section Acknowledgment (1xxxxxxx), Stream Cancellation (01xxxxxx) and
// Insert Count Increment (00xxxxxx, never 0).
void walk_decoder_stream(const h3_stream_bytes &in, size_t start, qpack_decoder_stream_facts &facts) {
    facts.seen = true;
    const size_t usable = size_t(first_hole_at(in.holes, in.bytes.len));
    const byte_view bytes = in.bytes.first(usable);
    size_t at = start;
    while (at < bytes.len) {
        const uint8_t first = bytes.u8(at);
        const unsigned prefix_bits = first & 0x80 ? 7 : 6;
        uint64_t value = 0;
        size_t taken = 0;
        if (!read_prefixed_integer(bytes, at, prefix_bits, &value, &taken)) break;
        if (first & 0x80) ++facts.section_acknowledgments;
        else if (first & 0x40) ++facts.stream_cancellations;
        else if (value == 0) break;
        else ++facts.insert_count_increments;
        at += taken;
    }
    facts.invalid = at < in.bytes.len;
}

// The SETTINGS of each side come first: a side's encoder writes for the
// table the other side announced.
void walk_unidirectional(const std::vector<h3_stream_bytes> &streams, h3_connection_walk &walk,
                         const h3_stream_bytes *encoders[2]) {
    for (const h3_stream_bytes &in : streams) {
        if (!unidirectional(in.id)) continue;
        h3_side_walk &side = in.from_server ? walk.server : walk.client;
        h3_stream_start start;
        if (meets_hole(in.holes, 0, 1) || read_h3_stream_start(in.bytes, &start) != h3_stream_start_outcome::ok)
            continue;
        switch (start.kind) {
        case h3_stream_kind::control: walk_control(in, start.header_bytes, side); break;
        case h3_stream_kind::qpack_encoder: encoders[in.from_server] = &in; break;
        case h3_stream_kind::qpack_decoder: walk_decoder_stream(in, start.header_bytes, side.decoder_stream); break;
        case h3_stream_kind::push: break;  // walked with the request streams
        case h3_stream_kind::reserved: ++side.reserved_streams; break;
        case h3_stream_kind::unknown: ++side.unknown_streams; break;
        }
    }
}

void set_encoder(const h3_stream_bytes *in, qpack_decoder &decoder, h3_side_walk &side) {
    if (!in) return;
    h3_stream_start start;
    read_h3_stream_start(in->bytes, &start);
    const byte_view instructions = in->bytes.from(start.header_bytes);
    const uint64_t usable = first_hole_at(in->holes, in->bytes.len);
    decoder.set_encoder_stream(instructions, size_t(usable > start.header_bytes ? usable - start.header_bytes : 0));
    side.encoder_seen = true;
    side.encoder_bytes = instructions.len - bytes_in_holes(in->holes, byte_span{start.header_bytes, instructions.len});
    side.encoder_lost = !in->holes.empty();
}

// What a side's streams need while their frames are walked.
struct side_walker {
    h3_side_walk &side;
    qpack_decoder &decoder;
    bool server;
};

h3_block_kind kind_of_block(const h3_half_stream &half, const h3_header_block &block, bool server) {
    bool head_seen = false;
    for (const h3_header_block &earlier : half.blocks)
        if (earlier.kind == h3_block_kind::head) head_seen = true;
    if (head_seen) return h3_block_kind::trailers;
    if (!server || block.outcome != qpack_outcome::decoded) return h3_block_kind::head;
    for (const h3_header_field &field : block.fields.fields)
        if (field.name == ":status" && field.value.size() == 3 && field.value[0] == '1') return h3_block_kind::interim;
    return h3_block_kind::head;
}

h3_header_block decoded_block(side_walker &walker, const h3_stream_bytes &in, uint64_t section_offset,
                              uint64_t section_len, uint64_t frame_offset) {
    h3_header_block block;
    block.offset = frame_offset;
    if (meets_hole(in.holes, section_offset, section_len)) {
        block.outcome = qpack_outcome::section_lost;
    } else {
        const byte_view section = in.bytes.from(size_t(section_offset)).first(size_t(section_len));
        block.outcome = walker.decoder.decode(int64_t(in.id), section, &block.fields);
    }
    if (block.outcome != qpack_outcome::decoded) {
        ++walker.side.undecoded_sections;
        if (walker.decoder.failure()) walker.side.qpack_failure = walker.decoder.failure();
    }
    h3_side_walk &side = walker.side;
    if (side.kept_field_bytes + block.fields.kept_bytes > h3_max_kept_field_bytes_per_side) {
        block.fields = h3_field_list();
        block.fields.capped = true;
        side.fields_capped = true;
    }
    side.kept_field_bytes += block.fields.kept_bytes;
    return block;
}

void take_data(h3_side_walk &side, const h3_stream_bytes &in, const frame_at &frame, h3_half_stream &half) {
    const uint64_t from = frame.payload_offset();
    const uint64_t captured = std::min<uint64_t>(frame.header.length, in.bytes.len - from);
    half.data_bytes += captured;
    half.gap_bytes += bytes_in_holes(in.holes, byte_span{from, captured});
    if (captured < frame.header.length) half.data_cut = true;
    if (captured == 0) return;
    if (side.data_pieces >= h3_max_data_pieces_per_side) {
        half.data_capped = side.data_capped = true;
        return;
    }
    ++side.data_pieces;
    half.data.push_back(byte_span{from, captured});
}

void take_frame(side_walker &walker, const h3_stream_bytes &in, const frame_at &frame, h3_half_stream &half) {
    const h3_frame_kind kind = h3_frame_kind_of(frame.header.type);
    if (kind == h3_frame_kind::data) {
        take_data(walker.side, in, frame, half);
    } else if (kind == h3_frame_kind::headers) {
        h3_header_block block = decoded_block(walker, in, frame.payload_offset(), frame.header.length, frame.offset);
        block.kind = kind_of_block(half, block, walker.server);
        half.blocks.push_back(std::move(block));
    } else if (kind == h3_frame_kind::push_promise && walker.server &&
               !meets_hole(in.holes, frame.payload_offset(), std::min<uint64_t>(frame.header.length, 8))) {
        h3_push_promise promise;
        if (read_h3_push_promise(payload_of(in, frame), &promise) != h3_payload_outcome::ok) {
            ++half.skipped_frames;
            return;
        }
        h3_header_block block = decoded_block(walker, in, frame.payload_offset() + promise.field_section.offset,
                                              promise.field_section.len, frame.offset);
        block.kind = h3_block_kind::promise;
        block.push_id = promise.push_id;
        half.blocks.push_back(std::move(block));
    } else {
        ++half.skipped_frames;
    }
}

void walk_message_stream(side_walker &walker, const h3_stream_bytes &in, size_t start, h3_half_stream &half) {
    uint64_t at = start;
    while (at < in.bytes.len) {
        frame_at frame;
        if (!next_frame(in, at, &frame, &half.stop)) break;
        ++half.frames;
        const bool whole = payload_whole(in, frame);
        // A DATA frame cut short still gives what it has; any other is lost.
        if (whole || h3_frame_kind_of(frame.header.type) == h3_frame_kind::data) take_frame(walker, in, frame, half);
        if (!whole) {
            half.stop = h3_walk_stop::truncated;
            break;
        }
        at = frame.payload_offset() + frame.header.length;
    }
    half.stop_offset = std::min<uint64_t>(at, in.bytes.len);
    half.fin = in.fin && half.stop == h3_walk_stop::end_of_stream;
}

void walk_half(side_walker &walker, const h3_stream_bytes &in) {
    h3_half_stream &half = walker.side.streams[in.id];
    half.id = in.id;
    size_t start = 0;
    if (unidirectional(in.id)) {
        h3_stream_start stream_start;
        read_h3_stream_start(in.bytes, &stream_start);
        half.push = true;
        half.push_id = stream_start.push_id;
        start = stream_start.header_bytes;
    }
    walk_message_stream(walker, in, start, half);
}

bool is_push_stream(const h3_stream_bytes &in) {
    h3_stream_start start;
    return unidirectional(in.id) && in.from_server && !meets_hole(in.holes, 0, 1) &&
           read_h3_stream_start(in.bytes, &start) == h3_stream_start_outcome::ok && start.kind == h3_stream_kind::push;
}

// Requests in stream order, each side's half after the request's: the order
// the field sections were encoded in, as near as the streams tell it.
std::vector<const h3_stream_bytes *> message_streams_in_order(const std::vector<h3_stream_bytes> &streams) {
    std::vector<const h3_stream_bytes *> ordered;
    for (const h3_stream_bytes &in : streams)
        if (client_request_stream(in.id) || is_push_stream(in)) ordered.push_back(&in);
    std::stable_sort(ordered.begin(), ordered.end(), [](const h3_stream_bytes *a, const h3_stream_bytes *b) {
        const bool a_push = unidirectional(a->id), b_push = unidirectional(b->id);
        if (a_push != b_push) return b_push;
        if (a->id != b->id) return a->id < b->id;
        return !a->from_server && b->from_server;
    });
    return ordered;
}

// Without the decoding side's SETTINGS (its control stream lost) the
// encoder may have been allowed any table: the largest carving keeps.
uint64_t table_capacity_allowed_by(const h3_side_walk &decoding_side) {
    return decoding_side.settings_seen ? decoding_side.qpack_max_table_capacity : qpack_max_table_bytes;
}

}  // namespace

h3_connection_walk walk_h3_connection(const std::vector<h3_stream_bytes> &streams) {
    h3_connection_walk walk;
    const h3_stream_bytes *encoders[2] = {nullptr, nullptr};
    walk_unidirectional(streams, walk, encoders);
    // The client's sections are decoded with the table the server allowed.
    qpack_decoder client_sections(table_capacity_allowed_by(walk.server));
    qpack_decoder server_sections(table_capacity_allowed_by(walk.client));
    set_encoder(encoders[0], client_sections, walk.client);
    set_encoder(encoders[1], server_sections, walk.server);
    side_walker client{walk.client, client_sections, false};
    side_walker server{walk.server, server_sections, true};
    for (const h3_stream_bytes *in : message_streams_in_order(streams))
        walk_half(in->from_server ? server : client, *in);
    walk.client.encoder_read = client_sections.encoder_bytes_read();
    walk.server.encoder_read = server_sections.encoder_bytes_read();
    walk.client.table_inserts = client_sections.insert_count();
    walk.server.table_inserts = server_sections.insert_count();
    return walk;
}
