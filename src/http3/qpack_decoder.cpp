#include "http3/qpack_decoder.h"

#include <nghttp3/nghttp3.h>

#include <algorithm>

namespace {

// The library gives up on its whole decoder after one section it cannot
// decode; carving remakes it from the encoder stream read so far, this many
// times, so one bad section does not take the connection's later ones.
const unsigned max_restores = 64;

// Streams a peer may leave blocked in the library; carving reads the
// encoder stream before each section, so none should block.
const size_t max_blocked_streams = 100;

void keep_field(const nghttp3_qpack_nv &nv, h3_field_list *fields) {
    nghttp3_vec name = nghttp3_rcbuf_get_buf(nv.name);
    nghttp3_vec value = nghttp3_rcbuf_get_buf(nv.value);
    if (fields->capped || fields->kept_bytes + name.len + value.len > qpack_max_kept_section_bytes) {
        fields->capped = true;
        return;
    }
    fields->kept_bytes += name.len + value.len;
    fields->fields.push_back(h3_header_field{std::string(reinterpret_cast<const char *>(name.base), name.len),
                                             std::string(reinterpret_cast<const char *>(value.base), value.len)});
}

}  // namespace

const char *qpack_outcome_name(qpack_outcome outcome) {
    switch (outcome) {
    case qpack_outcome::decoded: return "decoded";
    case qpack_outcome::encoder_stream_lost: return "qpack_encoder_stream_lost";
    case qpack_outcome::encoder_stream_ended: return "qpack_encoder_stream_ended";
    case qpack_outcome::encoder_stream_invalid: return "qpack_encoder_stream_invalid";
    case qpack_outcome::section_invalid: return "qpack_section_invalid";
    case qpack_outcome::section_too_large: return "qpack_section_too_large";
    case qpack_outcome::section_lost: return "qpack_section_lost";
    case qpack_outcome::no_memory: return "no_memory";
    }
    return "";
}

bool read_prefixed_integer(byte_view data, size_t offset, unsigned prefix_bits, uint64_t *value, size_t *bytes) {
    if (!data.has(offset, 1) || prefix_bits < 1 || prefix_bits > 8) return false;
    const uint64_t prefix_max = (uint64_t(1) << prefix_bits) - 1;
    uint64_t result = data.u8(offset) & prefix_max;
    size_t at = offset + 1;
    if (result == prefix_max) {
        unsigned shift = 0;
        for (;;) {
            if (!data.has(at, 1) || shift > 56) return false;
            const uint8_t next = data.u8(at++);
            result += uint64_t(next & 0x7f) << shift;
            shift += 7;
            if (!(next & 0x80)) break;
        }
        if (result >> 62) return false;
    }
    *value = result;
    *bytes = at - offset;
    return true;
}

bool required_insert_count(uint64_t encoded, uint64_t max_entries, uint64_t total_inserts, uint64_t *required) {
    if (encoded == 0) {
        *required = 0;
        return true;
    }
    const uint64_t full_range = 2 * max_entries;
    if (encoded > full_range) return false;
    const uint64_t max_value = total_inserts + max_entries;
    const uint64_t max_wrapped = max_value / full_range * full_range;
    uint64_t count = max_wrapped + encoded - 1;
    if (count > max_value) {
        if (count <= full_range) return false;
        count -= full_range;
    }
    if (count == 0) return false;
    *required = count;
    return true;
}

qpack_decoder::qpack_decoder(uint64_t max_table_bytes) : capacity(std::min(max_table_bytes, qpack_max_table_bytes)) {
    max_entries = capacity / 32;
    make_library_decoder();
}

bool qpack_decoder::make_library_decoder() {
    if (nghttp3_qpack_decoder_new(&decoder, size_t(capacity), max_blocked_streams, nghttp3_mem_default()) == 0)
        return true;
    decoder = nullptr;
    return false;
}

void qpack_decoder::restore_after_failed_section() {
    if (restores >= max_restores || encoder_failed) return;
    ++restores;
    nghttp3_qpack_decoder_del(decoder);
    if (!make_library_decoder()) return;
    if (encoder_read > 0 && nghttp3_qpack_decoder_read_encoder(decoder, encoder.data, encoder_read) < 0)
        encoder_failed = true;
}

qpack_decoder::~qpack_decoder() {
    if (decoder) nghttp3_qpack_decoder_del(decoder);
}

void qpack_decoder::set_encoder_stream(byte_view instructions, size_t usable_bytes) {
    encoder = instructions;
    encoder_usable = std::min(usable_bytes, instructions.len);
    encoder_read = 0;
}

uint64_t qpack_decoder::insert_count() const { return decoder ? nghttp3_qpack_decoder_get_icnt(decoder) : 0; }

// A byte at a time, so the table holds no insert a later instruction made:
// an entry this section names may be evicted by the ones after it.
qpack_outcome qpack_decoder::read_encoder_to(uint64_t inserts) {
    while (nghttp3_qpack_decoder_get_icnt(decoder) < inserts) {
        if (encoder_failed) return qpack_outcome::encoder_stream_invalid;
        if (encoder_read >= encoder_usable)
            return encoder_usable < encoder.len ? qpack_outcome::encoder_stream_lost
                                                : qpack_outcome::encoder_stream_ended;
        nghttp3_ssize taken = nghttp3_qpack_decoder_read_encoder(decoder, encoder.data + encoder_read, 1);
        if (taken < 0) {
            encoder_failed = true;
            failure_text = nghttp3_strerror(int(taken));
            return taken == NGHTTP3_ERR_NOMEM ? qpack_outcome::no_memory : qpack_outcome::encoder_stream_invalid;
        }
        encoder_read += size_t(taken);
    }
    return qpack_outcome::decoded;
}

qpack_outcome qpack_decoder::decode(int64_t stream_id, byte_view section, h3_field_list *fields) {
    if (!decoder) return qpack_outcome::no_memory;
    uint64_t encoded = 0, required = 0;
    size_t prefix_bytes = 0;
    if (!read_prefixed_integer(section, 0, 8, &encoded, &prefix_bytes) ||
        !required_insert_count(encoded, max_entries, insert_count(), &required))
        return qpack_outcome::section_invalid;
    qpack_outcome ready_for = read_encoder_to(required);
    if (ready_for != qpack_outcome::decoded) return ready_for;
    return read_section(stream_id, section, fields);
}

qpack_outcome qpack_decoder::read_section(int64_t stream_id, byte_view section, h3_field_list *fields) {
    nghttp3_qpack_stream_context *context = nullptr;
    if (nghttp3_qpack_stream_context_new(&context, stream_id, nghttp3_mem_default()) != 0)
        return qpack_outcome::no_memory;
    qpack_outcome outcome = qpack_outcome::section_invalid;
    size_t at = 0;
    for (;;) {
        nghttp3_qpack_nv nv;
        uint8_t flags = NGHTTP3_QPACK_DECODE_FLAG_NONE;
        nghttp3_ssize taken =
            nghttp3_qpack_decoder_read_request(decoder, context, &nv, &flags, section.data + at, section.len - at, 1);
        if (taken < 0) {
            failure_text = nghttp3_strerror(int(taken));
            if (taken == NGHTTP3_ERR_NOMEM) outcome = qpack_outcome::no_memory;
            if (taken == NGHTTP3_ERR_QPACK_HEADER_TOO_LARGE) outcome = qpack_outcome::section_too_large;
            break;
        }
        at += size_t(taken);
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
            keep_field(nv, fields);
            nghttp3_rcbuf_decref(nv.name);
            nghttp3_rcbuf_decref(nv.value);
        }
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) {
            outcome = qpack_outcome::decoded;
            break;
        }
        // Blocked although its inserts were read, or no progress: the
        // section's prefix and the library disagree.
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) break;
        if (taken == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) break;
    }
    nghttp3_qpack_stream_context_del(context);
    if (outcome != qpack_outcome::decoded) restore_after_failed_section();
    return outcome;
}
