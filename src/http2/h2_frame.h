// HTTP/2 frames (RFC 9113 section 4 and 6): the nine-byte frame header, and
// the part of a payload that carries data or a header block fragment once
// padding and priority fields are taken off. Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_span.h"
#include "base/byte_view.h"

const size_t h2_frame_header_bytes = 9;
const uint32_t h2_default_max_frame_bytes = 16384;    // SETTINGS_MAX_FRAME_SIZE before any SETTINGS
const uint32_t h2_default_header_table_bytes = 4096;  // SETTINGS_HEADER_TABLE_SIZE before any SETTINGS

// The frame types of RFC 9113 section 6; any other value is unknown and
// is ignored (section 4.1).
enum class h2_frame_type : uint8_t {
    data = 0,
    headers = 1,
    priority = 2,
    rst_stream = 3,
    settings = 4,
    push_promise = 5,
    ping = 6,
    goaway = 7,
    window_update = 8,
    continuation = 9,
};

const uint8_t h2_flag_end_stream = 0x1;   // DATA, HEADERS
const uint8_t h2_flag_ack = 0x1;          // SETTINGS, PING
const uint8_t h2_flag_end_headers = 0x4;  // HEADERS, PUSH_PROMISE, CONTINUATION
const uint8_t h2_flag_padded = 0x8;       // DATA, HEADERS, PUSH_PROMISE
const uint8_t h2_flag_priority = 0x20;    // HEADERS

const uint16_t h2_setting_header_table_size = 0x1;
const uint16_t h2_setting_max_frame_size = 0x5;

struct h2_frame_header {
    uint32_t length = 0;  // payload bytes (24 bits)
    uint8_t type = 0;     // an h2_frame_type, or unknown
    uint8_t flags = 0;
    uint32_t stream_id = 0;  // 31 bits; the reserved bit is dropped
};

// The header at the start of data; false when fewer than nine bytes are there.
bool read_frame_header(byte_view data, h2_frame_header *header);

enum class h2_payload_outcome {
    ok,
    bad_padding,  // the pad length (with the fields before it) exceeds the payload
    too_short,    // shorter than the fixed fields its type requires
};

// What a DATA, HEADERS or PUSH_PROMISE payload carries, as a span within
// the payload: data or the header block fragment, without the pad length,
// the padding, a HEADERS frame's priority fields or a PUSH_PROMISE's
// promised stream id.
struct h2_payload_content {
    byte_span content;             // offsets from the payload's start
    uint32_t promised_stream = 0;  // PUSH_PROMISE only
    uint8_t pad_bytes = 0;         // padding taken off
};

h2_payload_outcome payload_content(const h2_frame_header &header, byte_view payload, h2_payload_content *content);

// One SETTINGS parameter (RFC 9113 section 6.5.1).
struct h2_setting {
    uint16_t id = 0;
    uint32_t value = 0;
};

// The parameters of a SETTINGS payload (or of an HTTP2-Settings field,
// which carries the same bytes), in order, at most max_count of them;
// a trailing part shorter than six bytes is ignored.
size_t read_settings(byte_view payload, h2_setting *settings, size_t max_count);

// The 24 bytes a client starts an HTTP/2 connection with (section 3.4).
extern const char h2_client_preface[];
const size_t h2_client_preface_bytes = 24;

bool starts_with_preface(byte_view data);
