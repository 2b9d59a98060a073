// IP datagram decoding: tells IPv4 from IPv6, finds the TCP segment inside
// and drops what is not TCP or cannot be reassembled. Header fields are read
// through byte_view, so nothing past the captured bytes is ever touched.
#include "ip_decode.h"

#include "util.h"

static const size_t ip4_header_min_bytes = 20;  // RFC 791, no options
static const size_t ip6_header_bytes = 40;      // RFC 8200 fixed header
static const uint8_t ip_proto_tcp = 6;

static ip_result dropped(ip_outcome outcome) {
    ip_result result;
    result.outcome = outcome;
    return result;
}

static ip_result tcp_segment(byte_view segment, const ipaddr &src, const ipaddr &dst,
                             uint16_t family) {
    ip_result result;
    result.outcome = ip_outcome::tcp_segment;
    result.segment = segment.data;
    result.length = uint32_t(segment.len);
    result.src = src;
    result.dst = dst;
    result.family = family;
    return result;
}

ip_result decode_ip(byte_view datagram, int32_t vlan) {
    if (datagram.len < ip4_header_min_bytes) {
        if (debug_level >= 6) debug_real("can't determine IP datagram version!");
        return dropped(ip_outcome::version_unknown);
    }
    // Only 6 selects IPv6; every other version number is decoded as IPv4.
    if (datagram.u8(0) >> 4 == 6) return decode_ip6(datagram);
    return decode_ip4(datagram, vlan);
}

ip_result decode_ip4(byte_view datagram, int32_t vlan) {
    if (datagram.len < ip4_header_min_bytes) {
        if (debug_level >= 6) debug_real("received truncated IP datagram!");
        return dropped(ip_outcome::truncated);
    }
    uint8_t protocol = datagram.u8(9);
    if (debug_level >= 100)
        debug_real("process_ip4. caplen=%d vlan=%d  ip_p=%d", int(datagram.len), vlan, protocol);
    if (protocol != ip_proto_tcp) {
        if (debug_level >= 50) debug_real("got non-TCP frame -- IP proto %d", protocol);
        return dropped(ip_outcome::non_tcp);
    }

    size_t total_length = datagram.be16(2);
    if (datagram.len < total_length) {
        // Snapshot length cut the packet: keep what was captured.
        if (debug_level >= 6)
            debug_real("warning: captured only %ld bytes of %ld-byte IP datagram",
                       long(datagram.len), long(total_length));
        total_length = datagram.len;
    }
    if ((datagram.be16(6) & 0x1FFF) != 0) {
        if (debug_level >= 2) debug_real("warning: throwing away IP fragment from X to X");
        return dropped(ip_outcome::later_fragment);
    }

    size_t header_length = 4 * size_t(datagram.u8(0) & 0x0F);
    if (header_length < ip4_header_min_bytes) {
        // A shorter header would put the TCP ports inside the IP addresses.
        if (debug_level >= 6)
            debug_real("received IP datagram with bad header length %d!", int(header_length));
        return dropped(ip_outcome::bad_header_length);
    }
    if (total_length < header_length) {
        if (debug_level >= 6) debug_real("received truncated IP datagram!");
        return dropped(ip_outcome::truncated);
    }
    // Cutting at the total length drops the fill bytes of a minimum-size
    // Ethernet frame, which are not TCP payload.
    byte_view segment = datagram.first(total_length).from(header_length);
    return tcp_segment(segment, ipaddr::from_ipv4_bytes(datagram.data + 12),
                       ipaddr::from_ipv4_bytes(datagram.data + 16), family_ipv4);
}

ip_result decode_ip6(byte_view datagram) {
    if (datagram.len < ip6_header_bytes) {
        if (debug_level >= 6) debug_real("received truncated IPv6 datagram!");
        return dropped(ip_outcome::truncated);
    }
    // Extension headers are not followed: TCP must be the first next header.
    uint8_t next_header = datagram.u8(6);
    if (next_header != ip_proto_tcp) {
        if (debug_level >= 50) debug_real("got non-TCP frame -- IP proto %d", next_header);
        return dropped(ip_outcome::non_tcp);
    }
    // Payload length 0 also marks a jumbogram (RFC 2675), which is not supported.
    size_t payload_length = datagram.be16(4);
    if (payload_length == 0) {
        if (debug_level >= 6) debug_real("received truncated IP datagram!");
        return dropped(ip_outcome::truncated);
    }
    byte_view segment = datagram.from(ip6_header_bytes).first(payload_length);
    return tcp_segment(segment, ipaddr(datagram.data + 8), ipaddr(datagram.data + 24),
                       family_ipv6);
}

static void hand_on(tcpdemux &demux, const struct timeval *ts, const ip_result &found,
                    int32_t vlan) {
    if (found.outcome == ip_outcome::tcp_segment)
        demux.process_tcp(ts, found.segment, found.length, found.src, found.dst, vlan,
                          found.family);
}

void tcpdemux::process_ip(const struct timeval *ts, const uint8_t *data, uint32_t caplen,
                          int32_t vlan) {
    hand_on(*this, ts, decode_ip(byte_view{data, caplen}, vlan), vlan);
}

void tcpdemux::process_ip4(const struct timeval *ts, const uint8_t *data, uint32_t caplen,
                           int32_t vlan) {
    hand_on(*this, ts, decode_ip4(byte_view{data, caplen}, vlan), vlan);
}

void tcpdemux::process_ip6(const struct timeval *ts, const uint8_t *data, uint32_t caplen,
                           int32_t vlan) {
    hand_on(*this, ts, decode_ip6(byte_view{data, caplen}), vlan);
}
