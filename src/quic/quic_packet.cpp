#include "quic/quic_packet.h"

#include <algorithm>

namespace {

// Long packet types by their two bits (RFC 9000 section 17.2, RFC 9369
// section 3.2: v2 turns them around so a middlebox cannot ossify on v1's).
quic_packet_type long_type(uint32_t version, uint8_t bits) {
    static const quic_packet_type v1_types[4] = {quic_packet_type::initial, quic_packet_type::zero_rtt,
                                                 quic_packet_type::handshake, quic_packet_type::retry};
    static const quic_packet_type v2_types[4] = {quic_packet_type::retry, quic_packet_type::initial,
                                                 quic_packet_type::zero_rtt, quic_packet_type::handshake};
    return version == quic_version_2 ? v2_types[bits & 3] : v1_types[bits & 3];
}

// A length-prefixed connection ID at *offset; false when it runs past the
// bytes or above max_len.
quic_header_error read_cid(byte_view bytes, size_t *offset, size_t max_len, quic_cid *cid) {
    if (!bytes.has(*offset, 1)) return quic_header_error::truncated;
    size_t len = bytes.u8(*offset);
    if (len > max_len) return quic_header_error::cid_too_long;
    if (!bytes.has(*offset + 1, len)) return quic_header_error::truncated;
    *cid = quic_cid_of(byte_view{bytes.data + *offset + 1, len});
    *offset += 1 + len;
    return quic_header_error::none;
}

}  // namespace

bool is_known_quic_version(uint32_t version) { return version == quic_version_1 || version == quic_version_2; }

const char *quic_packet_type_name(quic_packet_type type) {
    switch (type) {
    case quic_packet_type::initial: return "initial";
    case quic_packet_type::zero_rtt: return "0rtt";
    case quic_packet_type::handshake: return "handshake";
    case quic_packet_type::retry: return "retry";
    case quic_packet_type::version_negotiation: return "version_negotiation";
    case quic_packet_type::one_rtt: return "1rtt";
    }
    return "?";
}

quic_cid quic_cid_of(byte_view bytes) {
    quic_cid cid;
    cid.len = uint8_t(std::min(bytes.len, quic_max_cid_bytes));
    std::copy(bytes.data, bytes.data + cid.len, cid.bytes.begin());
    return cid;
}

std::string quic_cid_hex(const quic_cid &cid) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < cid.len; i++) {
        text += digits[cid.bytes[i] >> 4];
        text += digits[cid.bytes[i] & 15];
    }
    return text;
}

const char *quic_header_error_name(quic_header_error error) {
    switch (error) {
    case quic_header_error::none: return "none";
    case quic_header_error::not_quic: return "not_quic";
    case quic_header_error::truncated: return "truncated";
    case quic_header_error::cid_too_long: return "cid_too_long";
    case quic_header_error::length_past_end: return "length_past_end";
    case quic_header_error::unknown_version: return "unknown_version";
    }
    return "?";
}

bool read_quic_varint(byte_view bytes, size_t offset, uint64_t *value, size_t *consumed) {
    if (!bytes.has(offset, 1)) return false;
    const size_t len = size_t(1) << (bytes.u8(offset) >> 6);
    if (!bytes.has(offset, len)) return false;
    uint64_t v = bytes.u8(offset) & 0x3f;
    for (size_t i = 1; i < len; i++) v = v << 8 | bytes.u8(offset + i);
    *value = v;
    *consumed = len;
    return true;
}

quic_header_error parse_quic_long_header(byte_view bytes, quic_long_header *header) {
    *header = quic_long_header();
    if (!bytes.has(0, 1) || !is_quic_long_header(bytes.u8(0))) return quic_header_error::not_quic;
    if (!bytes.has(0, 5)) return quic_header_error::truncated;
    const uint8_t first = bytes.u8(0);
    header->version = bytes.be32(1);
    size_t offset = 5;
    const bool known = is_known_quic_version(header->version);
    // The invariants allow IDs of up to 255 bytes in other versions.
    const size_t max_cid = known ? quic_max_cid_bytes : 255;
    quic_header_error error = read_cid(bytes, &offset, max_cid, &header->dcid);
    if (error == quic_header_error::none) error = read_cid(bytes, &offset, max_cid, &header->scid);
    if (error != quic_header_error::none) return error;
    if (header->version == quic_version_negotiation) {
        header->type = quic_packet_type::version_negotiation;
        header->packet_bytes = bytes.len;
        return quic_header_error::none;
    }
    if (!known) return quic_header_error::unknown_version;
    // The fixed bit (RFC 9000 section 17.2) is not checked: a peer that
    // announced grease_quic_bit may be sent packets with it clear (RFC 9287).
    header->type = long_type(header->version, uint8_t(first >> 4));
    if (header->type == quic_packet_type::retry) {
        header->token = bytes.from(offset);
        header->packet_bytes = bytes.len;
        return quic_header_error::none;
    }
    uint64_t value = 0;
    size_t used = 0;
    if (header->type == quic_packet_type::initial) {
        if (!read_quic_varint(bytes, offset, &value, &used)) return quic_header_error::truncated;
        offset += used;
        if (!bytes.has(offset, value)) return quic_header_error::truncated;
        header->token = byte_view{bytes.data + offset, size_t(value)};
        offset += size_t(value);
    }
    if (!read_quic_varint(bytes, offset, &value, &used)) return quic_header_error::truncated;
    offset += used;
    if (!bytes.has(offset, value)) return quic_header_error::length_past_end;
    header->pn_offset = offset;
    header->packet_bytes = offset + size_t(value);
    return quic_header_error::none;
}
