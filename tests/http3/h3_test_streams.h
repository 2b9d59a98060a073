// Bytes of HTTP/3 streams for the tests: integers, frames, stream types,
// and QPACK field sections from libnghttp3's own encoder, so a section that
// uses the dynamic table is made as a real peer makes it.
#pragma once

#include <nghttp3/nghttp3.h>

#include <string>
#include <utility>
#include <vector>

#include "base/byte_view.h"

inline byte_view view_of(const std::string &bytes) {
    return byte_view{reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()};
}

// The shortest variable-length encoding of value (RFC 9000 section 16).
inline std::string varint(uint64_t value) {
    std::string out;
    if (value < 64) {
        out += char(value);
    } else if (value < 16384) {
        out += char(0x40 | value >> 8);
        out += char(value & 0xff);
    } else if (value < (1u << 30)) {
        for (int shift = 24; shift >= 0; shift -= 8) out += char((shift == 24 ? 0x80 : 0) | (value >> shift & 0xff));
    } else {
        for (int shift = 56; shift >= 0; shift -= 8) out += char((shift == 56 ? 0xc0 : 0) | (value >> shift & 0xff));
    }
    return out;
}

inline std::string h3_frame(uint64_t type, const std::string &payload) {
    return varint(type) + varint(payload.size()) + payload;
}

// An integer with an N-bit prefix after the instruction's own bits
// (RFC 7541 section 5.1).
inline std::string prefixed(uint8_t bits, unsigned prefix_bits, uint64_t value) {
    const uint64_t prefix_max = (uint64_t(1) << prefix_bits) - 1;
    if (value < prefix_max) return std::string(1, char(bits | value));
    std::string out(1, char(bits | prefix_max));
    for (value -= prefix_max; value >= 128; value >>= 7) out += char(0x80 | (value & 0x7f));
    return out + char(value);
}

// Encoder-stream instructions (RFC 9204 section 4.3), without Huffman.
inline std::string qpack_set_capacity(uint64_t bytes) { return prefixed(0x20, 5, bytes); }
inline std::string qpack_insert(const std::string &name, const std::string &value) {
    return prefixed(0x40, 5, name.size()) + name + prefixed(0x00, 7, value.size()) + value;
}

// A field section's prefix (RFC 9204 section 4.5.1) for a table of
// max_entries, Base equal to the Required Insert Count.
inline std::string qpack_prefix(uint64_t required, uint64_t max_entries) {
    const uint64_t encoded = required == 0 ? 0 : required % (2 * max_entries) + 1;
    return prefixed(0x00, 8, encoded) + std::string(1, '\0');
}
// Indexed field lines: a static entry, a dynamic one relative to Base.
inline std::string qpack_static(uint64_t index) { return prefixed(0xc0, 6, index); }
inline std::string qpack_dynamic(uint64_t relative) { return prefixed(0x80, 6, relative); }
// A literal with a literal name.
inline std::string qpack_literal(const std::string &name, const std::string &value) {
    return prefixed(0x20, 3, name.size()) + name + prefixed(0x00, 7, value.size()) + value;
}

typedef std::vector<std::pair<std::string, std::string>> field_pairs;

// One side's QPACK encoder: each section it encodes, and the encoder-stream
// instructions it wrote for them, as a peer that was allowed a table of
// table_bytes sends them.
class test_qpack_encoder {
public:
    explicit test_qpack_encoder(size_t table_bytes) {
        nghttp3_qpack_encoder_new(&encoder, table_bytes, nghttp3_mem_default());
        nghttp3_qpack_encoder_set_max_dtable_capacity(encoder, table_bytes);
        nghttp3_qpack_encoder_set_max_blocked_streams(encoder, 100);
    }
    ~test_qpack_encoder() { nghttp3_qpack_encoder_del(encoder); }
    // The field section; its encoder-stream bytes are added to instructions.
    std::string encode(int64_t stream_id, const field_pairs &fields) {
        std::vector<nghttp3_nv> nva;
        for (const auto &field : fields)
            nva.push_back(nghttp3_nv{(uint8_t *)field.first.data(), (uint8_t *)field.second.data(), field.first.size(),
                                     field.second.size(), NGHTTP3_NV_FLAG_NONE});
        nghttp3_buf prefix, rest, stream;
        nghttp3_buf_init(&prefix);
        nghttp3_buf_init(&rest);
        nghttp3_buf_init(&stream);
        nghttp3_qpack_encoder_encode(encoder, &prefix, &rest, &stream, stream_id, nva.data(), nva.size());
        std::string section = text_of(prefix) + text_of(rest);
        instructions += text_of(stream);
        for (nghttp3_buf *buf : {&prefix, &rest, &stream}) nghttp3_buf_free(buf, nghttp3_mem_default());
        return section;
    }
    std::string instructions;  // the encoder stream after its type

private:
    static std::string text_of(const nghttp3_buf &buf) {
        return buf.pos ? std::string(reinterpret_cast<const char *>(buf.pos), buf.last - buf.pos) : std::string();
    }
    nghttp3_qpack_encoder *encoder = nullptr;
};

// A control stream with SETTINGS announcing a QPACK table of table_bytes.
inline std::string control_stream(uint64_t table_bytes) {
    return varint(0x00) + h3_frame(0x04, varint(0x01) + varint(table_bytes) + varint(0x07) + varint(100));
}
