// Finding the TCP segment inside an IP datagram, apart from the flow
// table, so that it can be checked on bytes alone.
#pragma once

#include <cstdint>

#include "brisand.h"
#include "tcpdemux.h"

enum class ip_outcome {
    tcp_segment,        // a TCP segment to hand on
    version_unknown,    // fewer than 20 bytes: too short to trust the version
    truncated,          // the header or its length fields do not fit the datagram
    bad_header_length,  // IPv4 header length below the 20 bytes of RFC 791
    non_tcp,            // another protocol, or an IPv6 extension header first
    later_fragment,     // a fragment with offset above 0: nothing to reassemble it with
};

// What the IP layer found; segment, length, src, dst and family are set
// only for ip_outcome::tcp_segment.
struct ip_result {
    ip_outcome outcome = ip_outcome::truncated;
    const uint8_t *segment = nullptr;  // first byte of the TCP header
    uint32_t length = 0;               // TCP header and payload, within the captured bytes
    ipaddr src;
    ipaddr dst;
    uint16_t family = 0;  // family_ipv4 or family_ipv6
};

// Each shows its message (gated on debug_level) for a dropped datagram.
// vlan is used only in the trace message.
ip_result decode_ip(byte_view datagram, int32_t vlan);
ip_result decode_ip4(byte_view datagram, int32_t vlan);
ip_result decode_ip6(byte_view datagram);
