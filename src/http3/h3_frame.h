// HTTP/3 framing (RFC 9114 sections 6.2 and 7): QUIC's variable-length
// integers, the frame header, the type that opens a unidirectional stream,
// and the payloads of the frames carving reads. Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_span.h"
#include "base/byte_view.h"

// A variable-length integer (RFC 9000 section 16): the two high bits of
// the first byte give its length, 1, 2, 4 or 8 bytes.
struct quic_varint {
    uint64_t value = 0;
    size_t bytes = 0;  // bytes it took
};

// The integer at offset; false when the bytes end inside it.
bool read_quic_varint(byte_view data, size_t offset, quic_varint *result);

// The frame types of RFC 9114 section 7.2; any other value is ignored
// (section 9), as are the reserved ones (0x1f * N + 0x21).
enum class h3_frame_kind : uint8_t {
    data,
    headers,
    cancel_push,
    settings,
    push_promise,
    goaway,
    max_push_id,
    http2_only,  // an HTTP/2 frame type that HTTP/3 forbids (section 7.2.8)
    reserved,    // a greasing type
    unknown,
};

h3_frame_kind h3_frame_kind_of(uint64_t type);

struct h3_frame_header {
    uint64_t type = 0;
    uint64_t length = 0;      // payload bytes
    size_t header_bytes = 0;  // bytes of the type and length
};

// The type and length at offset; false when the bytes end inside them.
bool read_h3_frame_header(byte_view data, size_t offset, h3_frame_header *header);

// What opens a unidirectional stream (RFC 9114 section 6.2, RFC 9204
// section 4.2).
enum class h3_stream_kind : uint8_t {
    control,        // 0x00: SETTINGS, then GOAWAY, MAX_PUSH_ID, CANCEL_PUSH
    push,           // 0x01: a push id, then a response's frames
    qpack_encoder,  // 0x02
    qpack_decoder,  // 0x03
    reserved,       // a greasing type: its bytes mean nothing
    unknown,        // a type of an extension: ignored
};

enum class h3_stream_start_outcome : uint8_t {
    ok,
    too_short,  // the bytes end inside the type or the push id
};

struct h3_stream_start {
    h3_stream_kind kind = h3_stream_kind::unknown;
    uint64_t type = 0;
    uint64_t push_id = 0;     // push streams only
    size_t header_bytes = 0;  // bytes before the stream's content
};

h3_stream_start_outcome read_h3_stream_start(byte_view stream, h3_stream_start *start);

// SETTINGS identifiers carving uses (RFC 9114 section 7.2.4.1, RFC 9204
// section 5).
const uint64_t h3_setting_qpack_max_table_capacity = 0x01;
const uint64_t h3_setting_max_field_section_size = 0x06;
const uint64_t h3_setting_qpack_blocked_streams = 0x07;

struct h3_setting {
    uint64_t id = 0;
    uint64_t value = 0;
};

enum class h3_payload_outcome : uint8_t {
    ok,
    malformed,  // the payload ends inside a field, or has bytes after the last
};

// The parameters of a SETTINGS payload in order, at most max_count kept;
// *count is how many were read in all.
h3_payload_outcome read_h3_settings(byte_view payload, h3_setting *settings, size_t max_count, size_t *count);

// The one integer of a GOAWAY, CANCEL_PUSH or MAX_PUSH_ID payload.
h3_payload_outcome read_h3_single_integer(byte_view payload, uint64_t *value);

// A PUSH_PROMISE: its push id, then the field section.
struct h3_push_promise {
    uint64_t push_id = 0;
    byte_span field_section;  // offsets from the payload's start
};

h3_payload_outcome read_h3_push_promise(byte_view payload, h3_push_promise *promise);
