#include "http2/h2_frame.h"

#include <cstring>

const char h2_client_preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

bool read_frame_header(byte_view data, h2_frame_header *header) {
    if (!data.has(0, h2_frame_header_bytes)) return false;
    header->length = uint32_t(data.u8(0)) << 16 | uint32_t(data.be16(1));
    header->type = data.u8(3);
    header->flags = data.u8(4);
    header->stream_id = data.be32(5) & 0x7fffffffu;
    return true;
}

namespace {

// The pad length byte comes first; the padding is the payload's last bytes.
h2_payload_outcome strip_padding(const h2_frame_header &header, byte_view payload, size_t *from, size_t *to,
                                 uint8_t *pad_bytes) {
    *from = 0;
    *to = payload.len;
    *pad_bytes = 0;
    if (!(header.flags & h2_flag_padded)) return h2_payload_outcome::ok;
    if (!payload.has(0, 1)) return h2_payload_outcome::too_short;
    *pad_bytes = payload.u8(0);
    *from = 1;
    if (size_t(*pad_bytes) > payload.len - 1) return h2_payload_outcome::bad_padding;
    *to = payload.len - *pad_bytes;
    return h2_payload_outcome::ok;
}

}  // namespace

h2_payload_outcome payload_content(const h2_frame_header &header, byte_view payload, h2_payload_content *content) {
    size_t from = 0, to = payload.len;
    h2_payload_outcome outcome = strip_padding(header, payload, &from, &to, &content->pad_bytes);
    if (outcome != h2_payload_outcome::ok) return outcome;
    // Fixed fields sit between the pad length and the content; padding
    // that would cover them is the same error as padding past the end.
    size_t fixed = 0;
    if (header.type == uint8_t(h2_frame_type::headers) && (header.flags & h2_flag_priority)) fixed = 5;
    if (header.type == uint8_t(h2_frame_type::push_promise)) {
        fixed = 4;
        if (payload.has(from, 4)) content->promised_stream = payload.be32(from) & 0x7fffffffu;
    }
    if (to - from < fixed) {
        return header.flags & h2_flag_padded ? h2_payload_outcome::bad_padding : h2_payload_outcome::too_short;
    }
    content->content = byte_span{from + fixed, to - from - fixed};
    return h2_payload_outcome::ok;
}

size_t read_settings(byte_view payload, h2_setting *settings, size_t max_count) {
    size_t count = 0;
    for (size_t at = 0; payload.has(at, 6) && count < max_count; at += 6)
        settings[count++] = h2_setting{payload.be16(at), payload.be32(at + 2)};
    return count;
}

bool starts_with_preface(byte_view data) {
    return data.has(0, h2_client_preface_bytes) && memcmp(data.data, h2_client_preface, h2_client_preface_bytes) == 0;
}
