// IP datagram decoding: tells IPv4 from IPv6, walks IPv6 extension headers
// and finds the upper-layer payload. Header fields are read through
// byte_view, so nothing past the captured bytes is ever touched.
#include "decode/ip_decode.h"

#include "base/diagnostics.h"

namespace {

const size_t ip4_header_min_bytes = 20;  // RFC 791, no options
const size_t ip6_header_bytes = 40;      // RFC 8200 fixed header
const uint16_t ip4_more_fragments = 0x2000;
const uint16_t ip4_offset_mask = 0x1FFF;  // in units of 8 bytes
const size_t ip6_fragment_header_bytes = 8;

// IPv6 extension headers (RFC 8200 4, RFC 4302).
const uint8_t ip6_hop_by_hop = 0;
const uint8_t ip6_routing = 43;
const uint8_t ip6_fragment = 44;
const uint8_t ip6_auth = 51;
const uint8_t ip6_destination = 60;

// Extension headers that exist but are not walked: what follows them
// cannot be found (ESP encrypts it) or is not a transport.
bool is_unwalked_extension(uint8_t next_header) {
    switch (next_header) {
    case 50:   // ESP
    case 135:  // mobility
    case 139:  // HIP
    case 140:  // shim6
    case 253:  // experiments
    case 254: return true;
    default: return false;
    }
}

ip_result dropped(ip_outcome outcome) {
    ip_result result;
    result.outcome = outcome;
    return result;
}

void set_payload(ip_result &result, byte_view payload, uint8_t protocol) {
    result.segment = payload.data;
    result.length = uint32_t(payload.len);
    result.protocol = protocol;
    result.outcome = protocol == ip_proto_tcp ? ip_outcome::tcp_segment : ip_outcome::non_tcp;
}

void note_non_tcp(const ip_result &result) {
    if (result.outcome == ip_outcome::non_tcp && debug_level >= diagnostics::segments)
        debug_real("got non-TCP frame -- IP proto %d", result.protocol);
}

// The length of the extension header at offset, or 0 when it is cut short.
// The fragment header has a fixed length; AH counts 4-byte words less 2
// (RFC 4302), the others 8-byte words less 1 (RFC 8200).
size_t extension_length(byte_view bytes, size_t offset, uint8_t type) {
    if (!bytes.has(offset, 2)) return 0;
    size_t length = type == ip6_fragment ? ip6_fragment_header_bytes
                    : type == ip6_auth   ? (size_t(bytes.u8(offset + 1)) + 2) * 4
                                         : (size_t(bytes.u8(offset + 1)) + 1) * 8;
    return bytes.has(offset, length) ? length : 0;
}

// The Jumbo Payload option (type 0xC2, 4 bytes of length) of a hop-by-hop
// header right after the fixed header (RFC 2675); 0 when there is none or
// it is malformed (a length of 65535 or less is not a jumbogram's).
size_t jumbo_payload_length(byte_view datagram) {
    constexpr uint8_t jumbo_option = 0xC2;
    constexpr uint32_t smallest_jumbo_bytes = 65536;
    if (datagram.u8(6) != ip6_hop_by_hop || !datagram.has(ip6_header_bytes, 2)) return 0;
    size_t header_end = ip6_header_bytes + (size_t(datagram.u8(ip6_header_bytes + 1)) + 1) * 8;
    for (size_t at = ip6_header_bytes + 2; at < header_end && datagram.has(at, 1);) {
        uint8_t type = datagram.u8(at);
        if (type == 0) {  // Pad1
            at++;
            continue;
        }
        if (!datagram.has(at, 2)) return 0;
        uint8_t length = datagram.u8(at + 1);
        if (at + 2 + length > header_end) return 0;  // runs past its header
        if (type == jumbo_option && length == 4 && datagram.has(at + 2, 4)) {
            uint32_t jumbo = datagram.be32(at + 2);
            return jumbo >= smallest_jumbo_bytes ? jumbo : 0;
        }
        at += 2 + size_t(length);
    }
    return 0;
}

// Walks from next_header at offset. The first walk starts right after the
// fixed header: only there may a hop-by-hop header stand, first of all
// (RFC 8200 4.1), and a fragment header at all.
void walk(uint8_t next_header, byte_view bytes, size_t offset, bool first_walk, ip_result &result) {
    bool at_start = true;
    for (;;) {
        if (is_unwalked_extension(next_header)) {
            if (debug_level >= diagnostics::malformed_packets)
                debug_real("IPv6 extension header %d not followed", next_header);
            result.outcome = ip_outcome::unknown_extension;
            return;
        }
        bool extension = next_header == ip6_hop_by_hop || next_header == ip6_routing ||
                         next_header == ip6_destination || next_header == ip6_auth || next_header == ip6_fragment;
        if (!extension) {
            set_payload(result, bytes.from(offset), next_header);
            return;
        }
        bool misplaced = (next_header == ip6_hop_by_hop && !(first_walk && at_start)) ||
                         (next_header == ip6_fragment && !first_walk);
        size_t length = extension_length(bytes, offset, next_header);
        if (misplaced || length == 0) {
            if (debug_level >= diagnostics::malformed_packets)
                debug_real("received IPv6 datagram with bad extension header %d", next_header);
            result.outcome = ip_outcome::bad_extension;
            return;
        }
        uint8_t following = bytes.u8(offset);
        if (next_header == ip6_fragment) {
            uint16_t offset_field = bytes.be16(offset + 2);
            uint32_t fragment_offset = offset_field & 0xFFF8u;
            bool more = offset_field & 1;
            if (fragment_offset != 0 || more) {
                result.header_bytes = uint32_t(ip6_header_bytes + offset);
                result.fragment_id = bytes.be32(offset + 4);
                result.fragment_offset = fragment_offset;
                result.more_fragments = more;
                set_payload(result, bytes.from(offset + length), following);
                result.outcome = ip_outcome::fragment;
                return;
            }
            // An atomic fragment (RFC 6946) is the whole datagram.
        }
        next_header = following;
        offset += length;
        at_start = false;
    }
}

}  // namespace

ip_result decode_ip(byte_view datagram, int32_t vlan) {
    if (datagram.len < ip4_header_min_bytes) {
        if (debug_level >= diagnostics::malformed_packets) debug_real("can't determine IP datagram version!");
        return dropped(ip_outcome::version_unknown);
    }
    // Only 6 selects IPv6; every other version number is decoded as IPv4.
    if (datagram.u8(0) >> 4 == 6) return decode_ip6(datagram);
    return decode_ip4(datagram, vlan);
}

ip_result decode_ip4(byte_view datagram, int32_t vlan) {
    if (datagram.len < ip4_header_min_bytes) {
        if (debug_level >= diagnostics::malformed_packets) debug_real("received truncated IP datagram!");
        return dropped(ip_outcome::truncated);
    }
    uint8_t protocol = datagram.u8(9);
    if (debug_level >= diagnostics::records)
        debug_real("process_ip4. caplen=%d vlan=%d  ip_p=%d", int(datagram.len), vlan, protocol);

    size_t total_length = datagram.be16(2);
    bool cut = false;
    size_t claimed_length = total_length;
    // Segmentation offload: the host hands the NIC one large datagram and
    // leaves its length 0 for the NIC to fill; tshark too takes the
    // captured length then.
    bool length_from_capture = total_length == 0;
    if (length_from_capture) total_length = datagram.len;
    if (datagram.len < total_length) {
        // Snapshot length cut the packet: keep what was captured.
        if (debug_level >= diagnostics::malformed_packets)
            debug_real("warning: captured only %ld bytes of %ld-byte IP datagram", long(datagram.len),
                       long(total_length));
        total_length = datagram.len;
        cut = true;
    }
    size_t header_length = 4 * size_t(datagram.u8(0) & 0x0F);
    if (header_length < ip4_header_min_bytes) {
        // A shorter header would put the TCP ports inside the IP addresses.
        if (debug_level >= diagnostics::malformed_packets)
            debug_real("received IP datagram with bad header length %d!", int(header_length));
        return dropped(ip_outcome::bad_header_length);
    }
    if (total_length < header_length) {
        if (debug_level >= diagnostics::malformed_packets) debug_real("received truncated IP datagram!");
        return dropped(ip_outcome::truncated);
    }
    ip_result result;
    result.length_from_capture = length_from_capture;
    if (cut) result.uncaptured_bytes = uint32_t(claimed_length - datagram.len);
    result.src = ipaddr::from_ipv4_bytes(datagram.data + 12);
    result.dst = ipaddr::from_ipv4_bytes(datagram.data + 16);
    result.family = family_ipv4;
    result.hop_limit = datagram.u8(8);
    result.has_ip_id = true;
    result.ip_id = datagram.be16(4);
    // Cutting at the total length drops the fill bytes of a minimum-size
    // Ethernet frame, which are not payload.
    set_payload(result, datagram.first(total_length).from(header_length), protocol);
    uint16_t fragment_field = datagram.be16(6);
    if (fragment_field & (ip4_more_fragments | ip4_offset_mask)) {
        result.outcome = ip_outcome::fragment;
        result.fragment_id = datagram.be16(4);
        result.fragment_offset = uint32_t(fragment_field & ip4_offset_mask) * 8;
        result.more_fragments = fragment_field & ip4_more_fragments;
        result.fragment_cut = cut;
        result.header_bytes = uint32_t(header_length);
        return result;
    }
    note_non_tcp(result);
    return result;
}

ip_result decode_ip6(byte_view datagram) {
    if (datagram.len < ip6_header_bytes) {
        if (debug_level >= diagnostics::malformed_packets) debug_real("received truncated IPv6 datagram!");
        return dropped(ip_outcome::truncated);
    }
    size_t payload_length = datagram.be16(4);
    // Payload length 0 marks a jumbogram (RFC 2675): the length is in the
    // hop-by-hop header's jumbo payload option.
    if (payload_length == 0) payload_length = jumbo_payload_length(datagram);
    if (payload_length == 0) {
        if (debug_level >= diagnostics::malformed_packets) debug_real("received truncated IP datagram!");
        return dropped(ip_outcome::truncated);
    }
    ip_result result;
    result.src = ipaddr(datagram.data + 8);
    result.dst = ipaddr(datagram.data + 24);
    result.family = family_ipv6;
    result.hop_limit = datagram.u8(7);
    byte_view payload = datagram.from(ip6_header_bytes).first(payload_length);
    walk(datagram.u8(6), payload, 0, true, result);
    if (payload.len < payload_length) result.uncaptured_bytes = uint32_t(payload_length - payload.len);
    if (result.outcome == ip_outcome::fragment) result.fragment_cut = payload.len < payload_length;
    note_non_tcp(result);
    return result;
}

void walk_ip6_extensions(uint8_t next_header, byte_view bytes, ip_result &result) {
    walk(next_header, bytes, 0, false, result);
    note_non_tcp(result);
}
