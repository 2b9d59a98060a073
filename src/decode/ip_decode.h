// Reading an IP datagram's header, apart from the flow table, so that it
// can be checked on bytes alone: where the upper-layer payload lies, which
// protocol it is, and whether it is a fragment to reassemble first.
#pragma once

#include <cstdint>

#include "base/byte_view.h"
#include "base/diagnostics.h"
#include "decode/ip_address.h"

constexpr uint8_t ip_proto_ipv4 = 4;  // IP-in-IP (RFC 2003)
constexpr uint8_t ip_proto_tcp = 6;
constexpr uint8_t ip_proto_udp = 17;
constexpr uint8_t ip_proto_ipv6 = 41;  // IPv6 in IP (RFC 4213)
constexpr uint8_t ip_proto_gre = 47;

enum class ip_outcome {
    tcp_segment,        // a TCP segment to hand on
    non_tcp,            // another protocol (maybe a tunnel): protocol and payload set
    fragment,           // a piece of a datagram: protocol, payload and the fragment fields set
    version_unknown,    // fewer than 20 bytes: too short to trust the version
    truncated,          // the header or its length fields do not fit the datagram
    bad_header_length,  // IPv4 header length below the 20 bytes of RFC 791
    unknown_extension,  // an IPv6 extension header that is not walked (ESP, mobility, ...)
    bad_extension,      // an IPv6 extension header cut short, or out of its place
};

// What the IP layer found; segment, length, protocol, src, dst and family
// are set for tcp_segment, non_tcp and fragment.
struct ip_result {
    ip_outcome outcome = ip_outcome::truncated;
    const uint8_t *segment = nullptr;  // first byte of the upper-layer payload
    uint32_t length = 0;               // payload bytes, within the captured bytes
    uint8_t protocol = 0;              // IPv4 protocol or IPv6 upper-layer next header
    ipaddr src;
    ipaddr dst;
    uint16_t family = 0;  // family_ipv4 or family_ipv6
    // IPv4 total length 0, as a sending host captures a segment its NIC
    // will cut (TCP segmentation offload): the length is the captured one.
    bool length_from_capture = false;
    // The bytes the header claims past the captured ones (a snapshot length
    // cut); 0 for a whole datagram.
    uint32_t uncaptured_bytes = 0;
    // What a retransmission's copies are told apart by: the IPv4 TTL or the
    // IPv6 hop limit, and the IPv4 identification (IPv6 has none outside a
    // fragment header).
    uint8_t hop_limit = 0;
    bool has_ip_id = false;
    uint16_t ip_id = 0;

    // Fragments only.
    uint32_t fragment_id = 0;      // identification: 16 bits in IPv4, 32 in IPv6
    uint32_t fragment_offset = 0;  // bytes from the start of the fragmentable part
    bool more_fragments = false;   // the MF / M flag
    bool fragment_cut = false;     // the capture holds less than the header says
    // The IPv4 header, or the IPv6 header and the extensions before the
    // fragment header.
    uint32_t header_bytes = 0;
};

// Each shows its message (gated on debug_level) for a dropped datagram.
// vlan is used only in the trace message.
ip_result decode_ip(byte_view datagram, int32_t vlan);
ip_result decode_ip4(byte_view datagram, int32_t vlan);
ip_result decode_ip6(byte_view datagram);

// The extension headers from next_header on, over bytes that follow them:
// for a reassembled IPv6 payload, whose fragmentable part can carry more
// (RFC 8200 4.5). A fragment header there is out of place. Fills segment,
// length, protocol and outcome of result.
void walk_ip6_extensions(uint8_t next_header, byte_view bytes, ip_result &result);
