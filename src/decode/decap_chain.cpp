// The decapsulation chain. Every step reads through a byte_view bounded by
// the bytes the layer below handed it, so a header cut anywhere is a named
// drop, never a read past the capture.
#include "decode/decap_chain.h"

#include <cstring>
#include <vector>

#include "base/diagnostics.h"
#include "decode/ip_decode.h"
#include "decode/ip_fragments.h"

namespace {

constexpr uint16_t ethertype_ipv4 = 0x0800;
constexpr uint16_t ethertype_ipv6 = 0x86DD;
constexpr uint16_t ethertype_arp = 0x0806;
constexpr uint16_t ethertype_rarp = 0x8035;
constexpr uint16_t ethertype_loopback = 0x9000;
constexpr uint16_t ethertype_vlan = 0x8100;       // IEEE 802.1Q
constexpr uint16_t ethertype_qinq = 0x88A8;       // IEEE 802.1ad service tag
constexpr uint16_t ethertype_qinq_old1 = 0x9100;  // pre-standard QinQ
constexpr uint16_t ethertype_qinq_old2 = 0x9200;
constexpr uint16_t ethertype_mpls = 0x8847;
constexpr uint16_t ethertype_mpls_multicast = 0x8848;
constexpr uint16_t ethertype_pppoe_discovery = 0x8863;
constexpr uint16_t ethertype_pppoe_session = 0x8864;
constexpr uint16_t ethertype_bridging = 0x6558;  // transparent Ethernet bridging (GRE)
constexpr uint16_t ethertype_ppp = 0x880B;       // enhanced GRE (PPTP, RFC 2637)

constexpr size_t ether_header_bytes = 14;
constexpr size_t vlan_tag_bytes = 4;
constexpr size_t mpls_label_bytes = 4;
constexpr size_t pw_control_word_bytes = 4;  // RFC 4385
constexpr size_t pppoe_header_bytes = 6;     // RFC 2516
constexpr size_t cisco_hdlc_header_bytes = 4;
constexpr size_t udp_header_bytes = 8;
constexpr size_t vxlan_header_bytes = 8;  // RFC 7348

constexpr uint16_t ppp_ipv4 = 0x0021;
constexpr uint16_t ppp_ipv6 = 0x0057;
constexpr uint16_t ppp_mpls = 0x0281;
constexpr uint16_t ppp_mpls_multicast = 0x0283;

constexpr uint16_t udp_port_l2tp = 1701;
constexpr uint16_t udp_port_vxlan = 4789;

decap_step dropped(drop_reason reason) {
    decap_step step;
    step.reason = reason;
    return step;
}

decap_step next_layer(layer_kind kind, byte_view bytes) {
    decap_step step;
    step.ok = true;
    step.kind = kind;
    step.bytes = bytes;
    return step;
}

bool is_tag_type(uint16_t type) {
    return type == ethertype_vlan || type == ethertype_qinq || type == ethertype_qinq_old1 ||
           type == ethertype_qinq_old2;
}

// A PPPoE session frame: version and type 1, code 0, then PPP up to the
// header's length.
decap_step decode_pppoe_session(byte_view frame) {
    if (!frame.has(0, pppoe_header_bytes)) return dropped(drop_reason::link_truncated);
    if (frame.u8(0) != 0x11 || frame.u8(1) != 0) return dropped(drop_reason::not_ip);
    return next_layer(layer_kind::ppp, frame.from(pppoe_header_bytes).first(frame.be16(4)));
}

decap_step decode_vxlan(byte_view packet) {
    if (!packet.has(0, vxlan_header_bytes)) return dropped(drop_reason::link_truncated);
    // Without the I flag the VNI is not valid (RFC 7348 5).
    if (!(packet.u8(0) & 0x08)) return dropped(drop_reason::tunnel_unsupported);
    return next_layer(layer_kind::ethernet, packet.from(vxlan_header_bytes));
}

// L2TPv2 (RFC 2661 3.1): only data messages carry PPP.
decap_step decode_l2tp(byte_view packet) {
    if (!packet.has(0, 2)) return dropped(drop_reason::link_truncated);
    uint16_t flags = packet.be16(0);
    if ((flags & 0x000F) != 2) return dropped(drop_reason::tunnel_unsupported);
    if (flags & 0x8000) return dropped(drop_reason::not_tcp);  // a control message
    size_t offset = 2;
    if (flags & 0x4000) offset += 2;  // length
    offset += 4;                      // tunnel and session identifiers
    if (flags & 0x0800) offset += 4;  // Ns and Nr
    if (flags & 0x0200) {
        if (!packet.has(offset, 2)) return dropped(drop_reason::link_truncated);
        offset += 2 + size_t(packet.be16(offset));  // offset size, then the padding
    }
    if (!packet.has(offset, 0)) return dropped(drop_reason::link_truncated);
    return next_layer(layer_kind::ppp, packet.from(offset));
}

// GRE version 1 (RFC 2637): the key field is always there, the
// acknowledgment number when its flag is set; it carries only PPP.
decap_step decode_enhanced_gre(byte_view packet, uint16_t flags) {
    if (packet.be16(2) != ethertype_ppp || !(flags & 0x2000)) return dropped(drop_reason::tunnel_unsupported);
    size_t offset = 8;
    if (flags & 0x1000) offset += 4;  // sequence number
    if (flags & 0x0080) offset += 4;  // acknowledgment number
    if (!packet.has(offset, 0)) return dropped(drop_reason::link_truncated);
    return next_layer(layer_kind::ppp, packet.from(offset));
}

}  // namespace

decap_step decode_ethertype(uint16_t type, byte_view payload) {
    int32_t vlan = no_vlan;
    // Tags stack to any depth; each costs 4 bytes, so the walk is bounded
    // by the frame. The last one is the customer tag, nearest the IP layer.
    while (is_tag_type(type)) {
        if (!payload.has(0, vlan_tag_bytes)) return dropped(drop_reason::link_truncated);
        // The whole tag control field, priority bits included: flows on
        // the same VLAN with different priorities stay apart.
        vlan = payload.be16(0);
        type = payload.be16(2);
        payload = payload.from(vlan_tag_bytes);
    }
    decap_step step;
    switch (type) {
    case ethertype_ipv4:
    case ethertype_ipv6: step = next_layer(layer_kind::ip, payload); break;
    case ethertype_mpls:
    case ethertype_mpls_multicast: step = next_layer(layer_kind::mpls, payload); break;
    case ethertype_pppoe_session: step = decode_pppoe_session(payload); break;
    case ethertype_bridging: step = next_layer(layer_kind::ethernet, payload); break;
    case ethertype_arp:
    case ethertype_rarp:
    case ethertype_loopback:
    case ethertype_pppoe_discovery: step = dropped(drop_reason::not_ip); break;
    default: step = dropped(drop_reason::not_ip); step.unknown_type = type;
    }
    step.vlan = vlan;
    return step;
}

decap_step decode_ethernet_header(byte_view frame) {
    if (!frame.has(0, ether_header_bytes)) return dropped(drop_reason::link_truncated);
    return decode_ethertype(frame.be16(12), frame.from(ether_header_bytes));
}

decap_step decode_ppp_frame(byte_view frame) {
    size_t offset = frame.u8(0) == 0xFF && frame.u8(1) == 0x03 ? 2 : 0;
    if (!frame.has(offset, 1)) return dropped(drop_reason::link_truncated);
    uint16_t protocol = frame.u8(offset);
    if (protocol & 1) {
        offset += 1;
    } else {
        if (!frame.has(offset, 2)) return dropped(drop_reason::link_truncated);
        protocol = frame.be16(offset);
        offset += 2;
    }
    switch (protocol) {
    case ppp_ipv4:
    case ppp_ipv6: return next_layer(layer_kind::ip, frame.from(offset));
    case ppp_mpls:
    case ppp_mpls_multicast: return next_layer(layer_kind::mpls, frame.from(offset));
    default: return dropped(drop_reason::not_ip);
    }
}

decap_step decode_cisco_hdlc_frame(byte_view frame) {
    if (!frame.has(0, cisco_hdlc_header_bytes)) return dropped(drop_reason::link_truncated);
    decap_step step = decode_ethertype(frame.be16(2), frame.from(cisco_hdlc_header_bytes));
    // Cisco's keepalives (SLARP, 0x8035) are no IP either, but have no
    // Ethernet meaning: no unknown-type message for them.
    step.unknown_type = 0;
    return step;
}

decap_step decode_ppp_or_hdlc_frame(byte_view frame) {
    uint8_t address = frame.u8(0);
    if (address == 0x0F || address == 0x8F) return decode_cisco_hdlc_frame(frame);
    return decode_ppp_frame(frame);
}

decap_step decode_mpls_stack(byte_view stack) {
    size_t offset = 0;
    for (;;) {
        if (!stack.has(offset, mpls_label_bytes)) return dropped(drop_reason::link_truncated);
        bool bottom = stack.u8(offset + 2) & 0x01;
        offset += mpls_label_bytes;
        if (bottom) break;
    }
    byte_view payload = stack.from(offset);
    if (!payload.has(0, 1)) return dropped(drop_reason::link_truncated);
    switch (payload.u8(0) >> 4) {
    case 4:
    case 6: return next_layer(layer_kind::ip, payload);
    case 0:  // a pseudowire control word, then Ethernet (RFC 4448)
        if (!payload.has(0, pw_control_word_bytes)) return dropped(drop_reason::link_truncated);
        return next_layer(layer_kind::ethernet, payload.from(pw_control_word_bytes));
    default: return dropped(drop_reason::not_ip);
    }
}

// RFC 2784 with the key and sequence fields of RFC 2890.
decap_step decode_gre(byte_view packet) {
    if (!packet.has(0, 4)) return dropped(drop_reason::link_truncated);
    uint16_t flags = packet.be16(0);
    uint16_t version = flags & 0x0007;
    if (version == 1) return decode_enhanced_gre(packet, flags);
    // Routing (RFC 1701) is obsolete and its length unbounded by the header.
    if (version != 0 || (flags & 0x4000)) return dropped(drop_reason::tunnel_unsupported);
    size_t offset = 4;
    if (flags & 0x8000) offset += 4;  // checksum and reserved
    if (flags & 0x2000) offset += 4;  // key
    if (flags & 0x1000) offset += 4;  // sequence number
    if (!packet.has(offset, 0)) return dropped(drop_reason::link_truncated);
    decap_step step = decode_ethertype(packet.be16(2), packet.from(offset));
    if (!step.ok && step.reason == drop_reason::not_ip) step.reason = drop_reason::not_tcp;
    return step;
}

decap_step decode_udp_tunnel(byte_view datagram) {
    if (!datagram.has(0, udp_header_bytes)) return dropped(drop_reason::ip_truncated);
    uint16_t sport = datagram.be16(0), dport = datagram.be16(2);
    size_t length = datagram.be16(4);
    // The UDP length drops Ethernet padding; a shorter one than the header is ignored.
    byte_view payload = datagram.first(length >= udp_header_bytes ? length : datagram.len).from(udp_header_bytes);
    if (dport == udp_port_vxlan || sport == udp_port_vxlan) return decode_vxlan(payload);
    if (dport == udp_port_l2tp || sport == udp_port_l2tp) return decode_l2tp(payload);
    return dropped(drop_reason::not_tcp);
}

decap_step decode_ip_payload(uint8_t protocol, byte_view payload) {
    switch (protocol) {
    case ip_proto_ipv4:
    case ip_proto_ipv6: return next_layer(layer_kind::ip, payload);
    case ip_proto_gre: return decode_gre(payload);
    case ip_proto_udp: return decode_udp_tunnel(payload);
    default: return dropped(drop_reason::not_tcp);
    }
}

namespace {

drop_reason reason_for(ip_outcome outcome) {
    switch (outcome) {
    case ip_outcome::version_unknown: return drop_reason::ip_version_unknown;
    case ip_outcome::bad_header_length: return drop_reason::ip_bad_header_length;
    case ip_outcome::unknown_extension: return drop_reason::ipv6_unknown_extension;
    case ip_outcome::bad_extension: return drop_reason::ipv6_bad_extension;
    case ip_outcome::non_tcp: return drop_reason::not_tcp;
    default: return drop_reason::ip_truncated;
    }
}

fragment_piece piece_of(const ip_result &found) {
    fragment_piece piece;
    piece.data = found.segment;
    piece.length = found.length;
    memcpy(piece.src, found.src.addr, sizeof piece.src);
    memcpy(piece.dst, found.dst.addr, sizeof piece.dst);
    piece.family = found.family;
    piece.protocol = found.protocol;
    piece.id = found.fragment_id;
    piece.offset = found.fragment_offset;
    piece.more = found.more_fragments;
    piece.cut = found.fragment_cut;
    piece.header_bytes = found.header_bytes;
    return piece;
}

// Reassembles a fragment; true when found now holds a whole datagram's
// payload, which lives in held.
bool reassemble(packet_decoder &decoder, const capture_time &time, ip_result &found, std::vector<uint8_t> &held) {
    std::vector<uint8_t> whole;
    fragment_result pieced = decoder.fragments.add(piece_of(found), time.seconds, decoder.drops, whole);
    if (pieced.outcome == fragment_outcome::dropped) {
        if (debug_level >= diagnostics::summary) debug_real("dropped IP fragment: %s", drop_reason_name(pieced.reason));
        decoder.drops.add(pieced.reason);
        return false;
    }
    if (pieced.outcome == fragment_outcome::pending) return false;
    // The piece was copied before the datagram completed: the payload it
    // pointed into (an outer reassembly) may go now.
    held.swap(whole);
    found.uncaptured_bytes = 0;  // a cut piece is refused, so the datagram is whole
    byte_view payload{held.data(), held.size()};
    if (found.family == family_ipv6) {
        walk_ip6_extensions(pieced.protocol, payload, found);
    } else {
        found.segment = payload.data;
        found.length = uint32_t(payload.len);
        found.protocol = pieced.protocol;
        found.outcome = pieced.protocol == ip_proto_tcp ? ip_outcome::tcp_segment : ip_outcome::non_tcp;
    }
    return true;
}

void hand_on(packet_decoder &decoder, const capture_time &time, const ip_result &found, int32_t vlan) {
    tcp_segment segment;
    segment.time = time;
    segment.bytes = byte_view{found.segment, found.length};
    segment.src = found.src;
    segment.dst = found.dst;
    segment.family = found.family;
    segment.vlan = vlan;
    segment.uncaptured_bytes = found.uncaptured_bytes;
    segment.origin.frame_number = decoder.frame_number;
    segment.origin.hop_limit = found.hop_limit;
    segment.origin.has_ip_id = found.has_ip_id;
    segment.origin.ip_id = found.ip_id;
    decoder.segments.take_segment(segment);
}

// One IP layer: false when the chain ends here (the segment went on, or a
// fragment waits for the rest of its datagram); else next is the tunnel's
// next layer or a drop.
bool through_ip(packet_decoder &decoder, const capture_time &time, byte_view datagram, int32_t vlan,
                std::vector<uint8_t> &held, decap_step &next) {
    ip_result found = decode_ip(datagram, vlan);
    if (found.length_from_capture) decoder.drops.add(drop_reason::ip_length_from_capture);
    if (found.outcome == ip_outcome::fragment && !reassemble(decoder, time, found, held)) return false;
    switch (found.outcome) {
    case ip_outcome::tcp_segment: hand_on(decoder, time, found, vlan); return false;
    case ip_outcome::non_tcp:
        next = decode_ip_payload(found.protocol, byte_view{found.segment, found.length});
        return true;
    default: next = dropped(reason_for(found.outcome)); return true;
    }
}

decap_step decode_layer(const decap_step &layer) {
    switch (layer.kind) {
    case layer_kind::ethernet: return decode_ethernet_header(layer.bytes);
    case layer_kind::ppp: return decode_ppp_frame(layer.bytes);
    case layer_kind::cisco_hdlc: return decode_cisco_hdlc_frame(layer.bytes);
    case layer_kind::mpls: return decode_mpls_stack(layer.bytes);
    default: return dropped(drop_reason::not_ip);
    }
}

}  // namespace

void decapsulate(packet_decoder &decoder, const capture_time &time, const decap_step &first) {
    if (!decoder.fragments.empty()) decoder.fragments.expire(time.seconds, decoder.drops);
    // A reassembled payload the chain is inside; allocated only for fragments.
    std::vector<uint8_t> held;
    decap_step step = first;
    int32_t vlan = no_vlan;
    for (int depth = 0;; depth++) {
        if (!step.ok) {
            decoder.drops.add(step.reason);
            return;
        }
        if (step.vlan != no_vlan) vlan = step.vlan;
        if (depth > max_decap_depth) {
            if (debug_level >= diagnostics::summary)
                debug_real("dropped frame: more than %d nested layers", max_decap_depth);
            decoder.drops.add(drop_reason::tunnel_too_deep);
            return;
        }
        if (step.kind == layer_kind::ip) {
            if (!through_ip(decoder, time, step.bytes, vlan, held, step)) return;
        } else {
            step = decode_layer(step);
        }
    }
}

void process_ip(packet_decoder &decoder, const capture_time &time, const uint8_t *data, uint32_t caplen, int32_t vlan) {
    decap_step first = next_layer(layer_kind::ip, byte_view{data, caplen});
    first.vlan = vlan;
    decapsulate(decoder, time, first);
}
