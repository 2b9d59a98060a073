// QUIC packet headers as they stand before header protection is removed
// (RFC 8999 for what every version shares, RFC 9000 section 17 for v1,
// RFC 9369 section 3 for v2): pure functions over a datagram's bytes that
// return a header or a named error and never read past their input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/byte_view.h"

constexpr uint32_t quic_version_negotiation = 0x00000000;
constexpr uint32_t quic_version_1 = 0x00000001;
constexpr uint32_t quic_version_2 = 0x6b3343cf;

// RFC 9000 section 17.2: a connection ID is at most 20 bytes in v1 and v2.
constexpr size_t quic_max_cid_bytes = 20;

// Whether this program reads packets of the version (v1 or v2).
bool is_known_quic_version(uint32_t version);

enum class quic_packet_type : uint8_t {
    initial,
    zero_rtt,
    handshake,
    retry,
    version_negotiation,
    one_rtt,  // a short header
};

// "initial", "0rtt", "handshake", "retry", "version_negotiation", "1rtt".
const char *quic_packet_type_name(quic_packet_type type);

struct quic_cid {
    uint8_t len = 0;
    std::array<uint8_t, quic_max_cid_bytes> bytes{};

    byte_view view() const { return byte_view{bytes.data(), len}; }
    bool operator==(const quic_cid &other) const {
        return len == other.len && std::equal(bytes.begin(), bytes.begin() + len, other.bytes.begin());
    }
    bool operator!=(const quic_cid &other) const { return !(*this == other); }
};

// The connection ID of view's bytes (at most quic_max_cid_bytes of them).
quic_cid quic_cid_of(byte_view bytes);
// Lower-case hex; "" for an empty ID.
std::string quic_cid_hex(const quic_cid &cid);

enum class quic_header_error : uint8_t {
    none,
    not_quic,         // empty, or the fixed bit is clear (RFC 9000 section 17.2)
    truncated,        // a field of the header runs past the datagram
    cid_too_long,     // a connection ID length above 20 in a known version
    length_past_end,  // the Length field claims more bytes than the datagram has
    unknown_version,  // a long header of a version this program does not read
};

// A stable snake_case name: "length_past_end".
const char *quic_header_error_name(quic_header_error error);

// A long header, up to the protected packet number.
struct quic_long_header {
    uint32_t version = 0;
    quic_packet_type type = quic_packet_type::initial;
    quic_cid dcid;
    quic_cid scid;
    byte_view token{nullptr, 0};  // Initial only; a Retry's token runs to its integrity tag
    size_t pn_offset = 0;         // where the packet number starts, from the packet's first byte
    // The packet's bytes, header and protected payload: up to the end of
    // its Length field, where a coalesced packet may follow (RFC 9000
    // section 12.2); the whole datagram for a Retry or a Version Negotiation.
    size_t packet_bytes = 0;
};

// Whether the first byte starts a long header (its form bit set).
inline bool is_quic_long_header(uint8_t first_byte) { return (first_byte & 0x80) != 0; }

// The long header at the front of bytes (one packet of a datagram, maybe
// followed by coalesced ones). A version this program does not read gives
// unknown_version with version and the connection IDs filled when they fit
// the invariants (RFC 8999 section 5.1).
quic_header_error parse_quic_long_header(byte_view bytes, quic_long_header *header);

// RFC 9000 section 16: a variable-length integer at offset; false when it
// runs past the bytes. *consumed is its size (1, 2, 4 or 8).
bool read_quic_varint(byte_view bytes, size_t offset, uint64_t *value, size_t *consumed);
