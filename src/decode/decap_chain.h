// The decapsulation chain between the link layer and TCP: each step a pure
// decoder over bounded bytes that names the next layer (its kind and bytes)
// or a drop reason; decapsulate drives them in order, with IP fragment
// reassembly on the way, until a TCP segment reaches the demultiplexer.
#pragma once

#include <cstdint>

#include "base/byte_view.h"
#include "base/capture_time.h"
#include "decode/drop_counters.h"
#include "decode/ip_fragments.h"
#include "decode/segment_sink.h"

enum class layer_kind : uint8_t {
    ip,          // an IP datagram, its version from the first nibble
    ethernet,    // an Ethernet header (inside VXLAN, GRE 0x6558, an MPLS pseudowire)
    ppp,         // a PPP frame; the FF 03 address and control bytes optional
    cisco_hdlc,  // address, control, then an Ethernet type
    mpls,        // an MPLS label stack
};

// What one step made of its bytes.
struct decap_step {
    bool ok = false;  // false: dropped for reason
    drop_reason reason = drop_reason::link_truncated;
    layer_kind kind = layer_kind::ip;  // the next layer
    byte_view bytes{nullptr, 0};       // the next layer's bytes
    int32_t vlan = no_vlan;            // innermost tag removed here, or no_vlan
    uint16_t unknown_type = 0;         // an Ethernet type not handled, for messages
};

// Nested layers the chain follows beyond the link layer's own, against
// hostile nesting: each inner IP, Ethernet, PPP or MPLS layer counts.
constexpr int max_decap_depth = 8;

// The bytes of one Ethernet type: stacked 802.1Q / 802.1ad / 0x9100 /
// 0x9200 tags first, then IP, MPLS, a PPPoE session or inner Ethernet.
decap_step decode_ethertype(uint16_t type, byte_view payload);
decap_step decode_ethernet_header(byte_view frame);
// PPP (RFC 1661): address and control bytes optional, and a protocol field
// compressed to one byte (a protocol's low byte is odd, its high byte even).
decap_step decode_ppp_frame(byte_view frame);
decap_step decode_cisco_hdlc_frame(byte_view frame);
// Link type 9 carries Cisco HDLC as well: its address byte is 0x0F or 0x8F.
decap_step decode_ppp_or_hdlc_frame(byte_view frame);
decap_step decode_mpls_stack(byte_view stack);
decap_step decode_gre(byte_view packet);
// VXLAN (UDP 4789) and L2TPv2 data (UDP 1701); other UDP is not TCP.
decap_step decode_udp_tunnel(byte_view datagram);
// The payload of an IP datagram whose protocol is not TCP.
decap_step decode_ip_payload(uint8_t protocol, byte_view payload);

// What decoding needs beyond a frame's bytes: the datagrams being
// reassembled and the count of what was dropped, both its own, and the
// stage the segments go to.
struct packet_decoder {
    explicit packet_decoder(segment_sink &segments_) : segments(segments_) {}

    segment_sink &segments;
    ip_fragments fragments;     // cap set by -M
    drop_counters drops;        // frames and datagrams not handed on, by reason
    uint64_t frame_number = 0;  // of the frame being decoded, set by whoever hands it in
};

// Runs the chain from first (a link decoder's result) to the TCP segment,
// counting every drop in decoder.drops; the segment carries the frame's time.
void decapsulate(packet_decoder &decoder, const capture_time &time, const decap_step &first);

// An IP datagram of caplen captured bytes, from a frame tagged vlan, through
// the chain.
void process_ip(packet_decoder &decoder, const capture_time &time, const uint8_t *data, uint32_t caplen, int32_t vlan);
