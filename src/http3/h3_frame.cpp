#include "http3/h3_frame.h"

bool read_quic_varint(byte_view data, size_t offset, quic_varint *result) {
    if (!data.has(offset, 1)) return false;
    const uint8_t first = data.u8(offset);
    const size_t bytes = size_t(1) << (first >> 6);
    if (!data.has(offset, bytes)) return false;
    uint64_t value = first & 0x3f;
    for (size_t i = 1; i < bytes; ++i) value = value << 8 | data.u8(offset + i);
    result->value = value;
    result->bytes = bytes;
    return true;
}

h3_frame_kind h3_frame_kind_of(uint64_t type) {
    switch (type) {
    case 0x00: return h3_frame_kind::data;
    case 0x01: return h3_frame_kind::headers;
    case 0x03: return h3_frame_kind::cancel_push;
    case 0x04: return h3_frame_kind::settings;
    case 0x05: return h3_frame_kind::push_promise;
    case 0x07: return h3_frame_kind::goaway;
    case 0x0d: return h3_frame_kind::max_push_id;
    // PRIORITY, PING, WINDOW_UPDATE and CONTINUATION of HTTP/2.
    case 0x02:
    case 0x06:
    case 0x08:
    case 0x09: return h3_frame_kind::http2_only;
    default: break;
    }
    return type >= 0x21 && (type - 0x21) % 0x1f == 0 ? h3_frame_kind::reserved : h3_frame_kind::unknown;
}

bool read_h3_frame_header(byte_view data, size_t offset, h3_frame_header *header) {
    quic_varint type, length;
    if (!read_quic_varint(data, offset, &type)) return false;
    if (!read_quic_varint(data, offset + type.bytes, &length)) return false;
    header->type = type.value;
    header->length = length.value;
    header->header_bytes = type.bytes + length.bytes;
    return true;
}

namespace {

h3_stream_kind stream_kind_of(uint64_t type) {
    switch (type) {
    case 0x00: return h3_stream_kind::control;
    case 0x01: return h3_stream_kind::push;
    case 0x02: return h3_stream_kind::qpack_encoder;
    case 0x03: return h3_stream_kind::qpack_decoder;
    default: break;
    }
    return type >= 0x21 && (type - 0x21) % 0x1f == 0 ? h3_stream_kind::reserved : h3_stream_kind::unknown;
}

}  // namespace

h3_stream_start_outcome read_h3_stream_start(byte_view stream, h3_stream_start *start) {
    quic_varint type;
    if (!read_quic_varint(stream, 0, &type)) return h3_stream_start_outcome::too_short;
    start->type = type.value;
    start->kind = stream_kind_of(type.value);
    start->header_bytes = type.bytes;
    if (start->kind != h3_stream_kind::push) return h3_stream_start_outcome::ok;
    quic_varint push_id;
    if (!read_quic_varint(stream, type.bytes, &push_id)) return h3_stream_start_outcome::too_short;
    start->push_id = push_id.value;
    start->header_bytes += push_id.bytes;
    return h3_stream_start_outcome::ok;
}

h3_payload_outcome read_h3_settings(byte_view payload, h3_setting *settings, size_t max_count, size_t *count) {
    *count = 0;
    size_t at = 0;
    while (at < payload.len) {
        quic_varint id, value;
        if (!read_quic_varint(payload, at, &id) || !read_quic_varint(payload, at + id.bytes, &value))
            return h3_payload_outcome::malformed;
        if (*count < max_count) settings[*count] = h3_setting{id.value, value.value};
        ++*count;
        at += id.bytes + value.bytes;
    }
    return h3_payload_outcome::ok;
}

h3_payload_outcome read_h3_single_integer(byte_view payload, uint64_t *value) {
    quic_varint integer;
    if (!read_quic_varint(payload, 0, &integer) || integer.bytes != payload.len) return h3_payload_outcome::malformed;
    *value = integer.value;
    return h3_payload_outcome::ok;
}

h3_payload_outcome read_h3_push_promise(byte_view payload, h3_push_promise *promise) {
    quic_varint push_id;
    if (!read_quic_varint(payload, 0, &push_id)) return h3_payload_outcome::malformed;
    promise->push_id = push_id.value;
    promise->field_section = byte_span{push_id.bytes, payload.len - push_id.bytes};
    return h3_payload_outcome::ok;
}
