// The decapsulation chain: each step's verdict on named byte arrays, every
// cut of them a named drop within the bytes, and whole frames through the
// chain into flows with their inner addresses and the tag nearest IP.
#include "decode/decap_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/byte_view.h"
#include "decode/datalink.h"
#include "segment_recorder.h"
#include "test_util.h"

namespace {

bytes concat(std::initializer_list<bytes> parts) {
    bytes joined;
    for (const bytes &part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

const bytes inner_ipv4 = ipv4_tcp_packet("10.9.0.1", "10.9.0.2", 40000, 80, 5000, TH_SYN, "");
const bytes inner_ipv6 = ipv6_tcp_packet("fd00::9", "fd00::10", 40000, 80, 5000, TH_SYN, "");
const bytes macs = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};

bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

bytes outer_ipv4(uint8_t protocol, const bytes &payload) {
    bytes header = {0x45, 0, 0, 0, 0, 1, 0, 0, 64, protocol, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
    uint16_t total = uint16_t(header.size() + payload.size());
    header[2] = uint8_t(total >> 8);
    header[3] = uint8_t(total);
    return concat({header, payload});
}

bytes udp(uint16_t sport, uint16_t dport, const bytes &payload) {
    return concat({be16(sport), be16(dport), be16(uint16_t(8 + payload.size())), {0, 0}, payload});
}

// Named encapsulations, each of inner_ipv4 unless its name says otherwise.
const bytes qinq = concat({macs, {0x88, 0xA8, 0x00, 0x64, 0x81, 0x00, 0x20, 0x05, 0x08, 0x00}, inner_ipv4});
const bytes tags_9100_9200 =
    concat({macs, {0x91, 0x00, 0x00, 0x01, 0x92, 0x00, 0x00, 0x02, 0x81, 0x00, 0x00, 0x03, 0x86, 0xDD}, inner_ipv6});
const bytes mpls_two_labels = concat({macs, {0x88, 0x47, 0x00, 0x01, 0x00, 0x40, 0x00, 0x01, 0x11, 0x40}, inner_ipv4});
const bytes mpls_pseudowire =
    concat({macs, {0x88, 0x47, 0x00, 0x01, 0x21, 0x40, 0, 0, 0, 0}, macs, {0x08, 0x00}, inner_ipv4});
const bytes pppoe_ipv6 = concat(
    {macs, {0x88, 0x64, 0x11, 0x00, 0x00, 0x03}, be16(uint16_t(inner_ipv6.size() + 2)), {0x00, 0x57}, inner_ipv6});
const bytes ipip = concat({macs, {0x08, 0x00}, outer_ipv4(4, inner_ipv4)});
const bytes six_in_four = concat({macs, {0x08, 0x00}, outer_ipv4(41, inner_ipv6)});
const bytes gre_all_fields =
    concat({macs, {0x08, 0x00}, outer_ipv4(47, concat({{0xB0, 0x00, 0x08, 0x00}, bytes(12, 0x5A), inner_ipv4}))});
const bytes gre_ether = concat(
    {macs,
     {0x08, 0x00},
     outer_ipv4(47, concat({{0x00, 0x00, 0x65, 0x58}, macs, {0x81, 0x00, 0x00, 0x0B, 0x08, 0x00}, inner_ipv4}))});
const bytes gre_enhanced_ppp = concat({macs,
                                       {0x08, 0x00},
                                       outer_ipv4(47, concat({{0x30, 0x81, 0x88, 0x0B, 0x00, 0x00, 0x00, 0x01},
                                                              bytes(8, 0),
                                                              {0xFF, 0x03, 0x00, 0x21},
                                                              inner_ipv4}))});
const bytes l2tp_ppp = concat({macs,
                               {0x08, 0x00},
                               outer_ipv4(17, udp(1701, 1701,
                                                  concat({{0x4A, 0x02, 0x00, 0x00, 0x00, 0x07, 0x00, 0x09, 0,    1,
                                                           0,    2,    0x00, 0x02, 0xAA, 0xBB, 0xFF, 0x03, 0x00, 0x21},
                                                          inner_ipv4})))});
const bytes vxlan = concat(
    {macs,
     {0x08, 0x00},
     outer_ipv4(17, udp(50000, 4789, concat({{0x08, 0, 0, 0, 0, 0, 0x2A, 0}, macs, {0x08, 0x00}, inner_ipv4})))});

struct step_case {
    const char *name;
    decap_step (*decode)(byte_view);
    bytes frame;
    bool ok;
    layer_kind kind;  // when ok
    size_t offset;    // where the next layer starts, when ok
    int32_t vlan;
    drop_reason reason;  // when not ok
};

decap_step ethernet(byte_view b) { return decode_ethernet_header(b); }
decap_step ppp(byte_view b) { return decode_ppp_or_hdlc_frame(b); }
decap_step hdlc(byte_view b) { return decode_cisco_hdlc_frame(b); }
decap_step mpls(byte_view b) { return decode_mpls_stack(b); }
decap_step gre(byte_view b) { return decode_gre(b); }
decap_step udp_tunnel(byte_view b) { return decode_udp_tunnel(b); }

constexpr int32_t none = no_vlan;
constexpr drop_reason ok_reason = drop_reason::link_truncated;

const step_case step_cases[] = {
    {"QinQ: the customer tag", ethernet, qinq, true, layer_kind::ip, 22, 0x2005, ok_reason},
    {"0x9100, 0x9200, 802.1Q", ethernet, tags_9100_9200, true, layer_kind::ip, 26, 3, ok_reason},
    {"MPLS two labels", ethernet, mpls_two_labels, true, layer_kind::mpls, 14, none, ok_reason},
    {"PPPoE session", ethernet, pppoe_ipv6, true, layer_kind::ppp, 20, none, ok_reason},
    {"PPPoE discovery", ethernet, concat({macs, {0x88, 0x63}, bytes(20, 0)}), false, layer_kind::ip, 0, none,
     drop_reason::not_ip},
    {"PPPoE of another version", ethernet, concat({macs, {0x88, 0x64, 0x21, 0x00, 0, 3, 0, 2, 0, 0x21}}), false,
     layer_kind::ip, 0, none, drop_reason::not_ip},
    {"MPLS stack", mpls, bytes(mpls_two_labels.begin() + 14, mpls_two_labels.end()), true, layer_kind::ip, 8, none,
     ok_reason},
    {"MPLS pseudowire", mpls, bytes(mpls_pseudowire.begin() + 14, mpls_pseudowire.end()), true, layer_kind::ethernet, 8,
     none, ok_reason},
    {"MPLS of version 5", mpls, {0, 1, 1, 64, 0x50, 0, 0, 0}, false, layer_kind::ip, 0, none, drop_reason::not_ip},
    {"PPP FF 03 0021", ppp, concat({{0xFF, 0x03, 0x00, 0x21}, inner_ipv4}), true, layer_kind::ip, 4, none, ok_reason},
    {"PPP 0057 without FF 03", ppp, concat({{0x00, 0x57}, inner_ipv6}), true, layer_kind::ip, 2, none, ok_reason},
    {"PPP compressed 21", ppp, concat({{0x21}, inner_ipv4}), true, layer_kind::ip, 1, none, ok_reason},
    {"PPP FF 03 compressed 57", ppp, concat({{0xFF, 0x03, 0x57}, inner_ipv6}), true, layer_kind::ip, 3, none,
     ok_reason},
    {"PPP MPLS 0281", ppp, concat({{0xFF, 0x03, 0x02, 0x81}, {0, 1, 1, 64}, inner_ipv4}), true, layer_kind::mpls, 4,
     none, ok_reason},
    {"PPP LCP", ppp, {0xFF, 0x03, 0xC0, 0x21, 1, 1, 0, 4}, false, layer_kind::ip, 0, none, drop_reason::not_ip},
    {"link type 9 Cisco HDLC", ppp, concat({{0x0F, 0x00, 0x08, 0x00}, inner_ipv4}), true, layer_kind::ip, 4, none,
     ok_reason},
    {"link type 9 Cisco HDLC multicast", ppp, concat({{0x8F, 0x00, 0x86, 0xDD}, inner_ipv6}), true, layer_kind::ip, 4,
     none, ok_reason},
    {"Cisco HDLC MPLS", hdlc, concat({{0x0F, 0x00, 0x88, 0x47}, {0, 1, 1, 64}, inner_ipv4}), true, layer_kind::mpls, 4,
     none, ok_reason},
    {"Cisco SLARP", hdlc, concat({{0x8F, 0x00, 0x80, 0x35}, bytes(20, 0)}), false, layer_kind::ip, 0, none,
     drop_reason::not_ip},
    {"GRE checksum, key, sequence", gre, bytes(gre_all_fields.begin() + 34, gre_all_fields.end()), true, layer_kind::ip,
     16, none, ok_reason},
    {"GRE Ethernet", gre, bytes(gre_ether.begin() + 34, gre_ether.end()), true, layer_kind::ethernet, 4, none,
     ok_reason},
    {"GRE version 1 PPP", gre, bytes(gre_enhanced_ppp.begin() + 34, gre_enhanced_ppp.end()), true, layer_kind::ppp, 16,
     none, ok_reason},
    {"GRE routing",
     gre,
     {0x40, 0x00, 0x08, 0x00, 0, 0, 0, 0},
     false,
     layer_kind::ip,
     0,
     none,
     drop_reason::tunnel_unsupported},
    {"GRE version 2", gre, {0x00, 0x02, 0x08, 0x00}, false, layer_kind::ip, 0, none, drop_reason::tunnel_unsupported},
    {"GRE of ARP", gre, {0x00, 0x00, 0x08, 0x06, 0, 0}, false, layer_kind::ip, 0, none, drop_reason::not_tcp},
    {"L2TP data", udp_tunnel, bytes(l2tp_ppp.begin() + 34, l2tp_ppp.end()), true, layer_kind::ppp, 8 + 16, none,
     ok_reason},
    {"L2TP control", udp_tunnel, udp(1701, 1701, {0xC8, 0x02, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0}), false, layer_kind::ip, 0,
     none, drop_reason::not_tcp},
    {"L2TP version 3", udp_tunnel, udp(1701, 1701, {0x00, 0x03, 0, 0, 0, 0}), false, layer_kind::ip, 0, none,
     drop_reason::tunnel_unsupported},
    {"VXLAN", udp_tunnel, bytes(vxlan.begin() + 34, vxlan.end()), true, layer_kind::ethernet, 16, none, ok_reason},
    {"VXLAN without I flag", udp_tunnel, udp(1, 4789, bytes(8, 0)), false, layer_kind::ip, 0, none,
     drop_reason::tunnel_unsupported},
    {"DNS", udp_tunnel, udp(53, 1000, bytes(12, 0)), false, layer_kind::ip, 0, none, drop_reason::not_tcp},
};

TEST(decap_chain, each_step_names_the_next_layer_or_its_drop) {
    for (const step_case &test : step_cases) {
        SCOPED_TRACE(test.name);
        std::vector<uint8_t> exact(test.frame.begin(), test.frame.end());
        decap_step step = test.decode(byte_view{exact.data(), exact.size()});
        ASSERT_EQ(test.ok, step.ok) << drop_reason_name(step.reason);
        if (test.ok) {
            EXPECT_EQ(int(test.kind), int(step.kind));
            EXPECT_EQ(test.offset, size_t(step.bytes.data - exact.data()));
            EXPECT_EQ(exact.size() - test.offset, step.bytes.len);
            EXPECT_EQ(test.vlan, step.vlan);
        } else {
            EXPECT_EQ(drop_reason_name(test.reason), std::string(drop_reason_name(step.reason)));
        }
    }
}

// Every cut of every accepted case short of the next layer's start is a
// drop that names the truncation; only PPP's FF alone has another meaning,
// a one-byte protocol field that is no IP.
TEST(decap_chain, every_cut_is_a_named_truncation) {
    for (const step_case &test : step_cases) {
        if (!test.ok) continue;
        SCOPED_TRACE(test.name);
        for (size_t cut = 0; cut < test.offset; cut++) {
            std::vector<uint8_t> exact(test.frame.begin(), test.frame.begin() + cut);
            exact.reserve(1);
            decap_step step = test.decode(byte_view{exact.data(), exact.size()});
            ASSERT_FALSE(step.ok) << cut;
            std::string reason = drop_reason_name(step.reason);
            bool truncation = reason == "link_truncated" || reason == "ip_truncated";
            bool ppp_address_alone = test.decode == ppp && cut == 1 && reason == "not_ip";
            EXPECT_TRUE(truncation || ppp_address_alone) << cut << ": " << reason;
        }
    }
}

// Whole frames through the handlers: one flow with the inner addresses,
// the tag nearest IP, or one named drop.
struct frame_case {
    const char *name;
    frame_handler handler;
    bytes frame;
    uint16_t family;  // 0: dropped
    int32_t vlan;
    drop_reason reason;  // when dropped
};

bytes nested_ipip(int depth) {
    bytes datagram = inner_ipv4;
    for (int i = 0; i < depth; i++) datagram = outer_ipv4(4, datagram);
    return concat({macs, {0x08, 0x00}, datagram});
}

const frame_case frame_cases[] = {
    {"QinQ", dl_ethernet, qinq, family_ipv4, 0x2005, ok_reason},
    {"0x9100 stack", dl_ethernet, tags_9100_9200, family_ipv6, 3, ok_reason},
    {"MPLS", dl_ethernet, mpls_two_labels, family_ipv4, none, ok_reason},
    {"MPLS pseudowire", dl_ethernet, mpls_pseudowire, family_ipv4, none, ok_reason},
    {"PPPoE", dl_ethernet, pppoe_ipv6, family_ipv6, none, ok_reason},
    {"IP-in-IP", dl_ethernet, ipip, family_ipv4, none, ok_reason},
    {"6in4", dl_ethernet, six_in_four, family_ipv6, none, ok_reason},
    {"GRE", dl_ethernet, gre_all_fields, family_ipv4, none, ok_reason},
    {"GRE Ethernet with a tag", dl_ethernet, gre_ether, family_ipv4, 11, ok_reason},
    {"GRE version 1", dl_ethernet, gre_enhanced_ppp, family_ipv4, none, ok_reason},
    {"L2TP", dl_ethernet, l2tp_ppp, family_ipv4, none, ok_reason},
    {"VXLAN", dl_ethernet, vxlan, family_ipv4, none, ok_reason},
    {"Cisco HDLC", dl_cisco_hdlc, concat({{0x0F, 0x00, 0x08, 0x00}, inner_ipv4}), family_ipv4, none, ok_reason},
    {"PPP compressed", dl_ppp, concat({{0x57}, inner_ipv6}), family_ipv6, none, ok_reason},
    {"IP-in-IP 8 tunnels deep", dl_ethernet, nested_ipip(8), family_ipv4, none, ok_reason},
    {"IP-in-IP 9 tunnels deep", dl_ethernet, nested_ipip(9), 0, none, drop_reason::tunnel_too_deep},
    {"ARP", dl_ethernet, concat({macs, {0x08, 0x06}, bytes(28, 0)}), 0, none, drop_reason::not_ip},
    {"GRE cut", dl_ethernet, concat({macs, {0x08, 0x00}, outer_ipv4(47, {0x80, 0x00, 0x08, 0x00, 0})}), 0, none,
     drop_reason::link_truncated},
    {"UDP", dl_ethernet, concat({macs, {0x08, 0x00}, outer_ipv4(17, udp(53, 53, {1, 2}))}), 0, none,
     drop_reason::not_tcp},
};

TEST(decap_chain, frames_reach_their_flow_or_one_named_drop) {
    for (const frame_case &test : frame_cases) {
        SCOPED_TRACE(test.name);
        recording_decoder run;
        std::vector<uint8_t> exact(test.frame.begin(), test.frame.end());
        capture_frame frame;
        frame.time.seconds = 1700000000;
        frame.caplen = frame.wirelen = uint32_t(exact.size());
        frame.bytes = exact.data();
        test.handler(run.decoder, frame);
        const drop_counters &drops = run.decoder.drops;
        if (test.family) {
            ASSERT_EQ(1u, run.recorder.segments.size());
            const recorded_segment &made = run.recorder.segments.front();
            EXPECT_EQ(test.family, made.family);
            EXPECT_EQ(test.vlan, made.vlan);
            EXPECT_EQ(40000, made.sport);
            EXPECT_EQ(test.family == family_ipv4 ? 10 : 0xFD, made.src.addr[0]);
            EXPECT_EQ(0u, drops.total());
        } else {
            EXPECT_EQ(0u, run.recorder.segments.size());
            EXPECT_EQ(1u, drops[test.reason]) << drop_reason_name(test.reason);
            EXPECT_EQ(1u, drops.total());
        }
    }
}

// IPv4 pieces of datagram (header of 20 bytes) cut at the given payload
// offsets, each a datagram of its own.
std::vector<bytes> ipv4_pieces(const bytes &datagram, std::vector<size_t> cuts, uint16_t id) {
    std::vector<bytes> pieces;
    bytes payload(datagram.begin() + 20, datagram.end());
    cuts.push_back(payload.size());
    size_t begin = 0;
    for (size_t end : cuts) {
        bytes piece(datagram.begin(), datagram.begin() + 20);
        piece.insert(piece.end(), payload.begin() + begin, payload.begin() + end);
        uint16_t total = uint16_t(piece.size());
        uint16_t field = uint16_t(begin / 8) | (end < payload.size() ? 0x2000 : 0);
        piece[2] = uint8_t(total >> 8);
        piece[3] = uint8_t(total);
        piece[4] = uint8_t(id >> 8);
        piece[5] = uint8_t(id);
        piece[6] = uint8_t(field >> 8);
        piece[7] = uint8_t(field);
        pieces.push_back(piece);
        begin = end;
    }
    return pieces;
}

// IPv6 pieces: the fixed header, a fragment header, then a slice of
// fragmentable (which starts with the header named by first).
std::vector<bytes> ipv6_pieces(const bytes &fixed, uint8_t first, const bytes &fragmentable, std::vector<size_t> cuts) {
    std::vector<bytes> pieces;
    cuts.push_back(fragmentable.size());
    size_t begin = 0;
    for (size_t end : cuts) {
        bytes piece(fixed.begin(), fixed.begin() + 40);
        uint16_t field = uint16_t(begin) | (end < fragmentable.size() ? 1 : 0);
        bytes header = {first, 0, uint8_t(field >> 8), uint8_t(field), 0, 0, 0x12, 0x34};
        piece.insert(piece.end(), header.begin(), header.end());
        piece.insert(piece.end(), fragmentable.begin() + begin, fragmentable.begin() + end);
        piece[6] = 44;
        uint16_t payload_length = uint16_t(piece.size() - 40);
        piece[4] = uint8_t(payload_length >> 8);
        piece[5] = uint8_t(payload_length);
        pieces.push_back(piece);
        begin = end;
    }
    return pieces;
}

// Frames through the chain, in order; the payload of the one segment
// handed on, or what went wrong.
struct chain_run : recording_decoder {
    void send(const bytes &frame, int64_t second = 1700000000) {
        std::vector<uint8_t> exact(frame.begin(), frame.end());
        capture_frame captured;
        captured.time.seconds = second;
        captured.caplen = captured.wirelen = uint32_t(exact.size());
        captured.bytes = exact.data();
        dl_raw(decoder, captured);
    }
    std::string only_segment_payload() const {
        if (recorder.segments.size() != 1) return "segments: " + std::to_string(recorder.segments.size());
        return recorder.segments.front().payload;
    }
};

const std::string request = "GET /a-path-long-enough-to-be-cut-in-three HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(decap_chain, fragments_are_reassembled_on_the_way) {
    const bytes v4 = ipv4_tcp_packet("10.9.0.1", "10.9.0.2", 40000, 80, 5000, TH_ACK, request);
    const bytes v6 = ipv6_tcp_packet("fd00::9", "fd00::10", 40000, 80, 5000, TH_ACK, request);
    // Destination options inside the fragmentable part: walked after reassembly.
    bytes fragmentable = {6, 0, 1, 4, 0, 0, 0, 0};
    fragmentable.insert(fragmentable.end(), v6.begin() + 40, v6.end());
    struct order_case {
        const char *name;
        std::vector<bytes> pieces;
        std::vector<size_t> order;
    };
    const order_case cases[] = {
        {"IPv4 in order", ipv4_pieces(v4, {16, 48}, 7), {0, 1, 2}},
        {"IPv4 reversed", ipv4_pieces(v4, {16, 48}, 7), {2, 1, 0}},
        {"IPv4 duplicated", ipv4_pieces(v4, {16, 48}, 7), {1, 1, 0, 2}},
        {"IPv6 with destination options", ipv6_pieces(v6, 60, fragmentable, {24, 56}), {1, 2, 0}},
    };
    for (const order_case &test : cases) {
        SCOPED_TRACE(test.name);
        chain_run run;
        for (size_t index : test.order) {
            EXPECT_EQ(0u, run.recorder.segments.size()) << "a datagram handed on before it was whole";
            run.send(test.pieces[index]);
        }
        EXPECT_EQ(request, run.only_segment_payload());
    }
}

// A tunnel whose outer datagrams are fragmented, carrying an inner
// datagram fragmented too: each reassembled payload lives as long as the
// chain is inside it.
TEST(decap_chain, fragments_inside_reassembled_tunnels) {
    const bytes inner = ipv4_tcp_packet("10.9.0.1", "10.9.0.2", 40000, 80, 5000, TH_ACK, request);
    std::vector<bytes> inner_pieces = ipv4_pieces(inner, {40}, 21);
    chain_run run;
    uint16_t outer_id = 100;
    for (const bytes &piece : inner_pieces) {
        bytes gre = concat({{0x00, 0x00, 0x08, 0x00}, piece});
        for (const bytes &outer : ipv4_pieces(outer_ipv4(47, gre), {24}, outer_id++)) run.send(outer);
    }
    EXPECT_EQ(request, run.only_segment_payload());
    EXPECT_EQ(0u, run.decoder.drops.total());
}

TEST(decap_chain, a_lone_first_fragment_is_not_stored_and_times_out) {
    const bytes v4 = ipv4_tcp_packet("10.9.0.1", "10.9.0.2", 40000, 80, 5000, TH_ACK, request);
    std::vector<bytes> pieces = ipv4_pieces(v4, {32}, 9);
    chain_run run;
    run.send(pieces[0], 1000);
    run.send(ipv4_tcp_packet("10.9.0.3", "10.9.0.4", 1, 2, 3, TH_SYN, ""), 1031);
    EXPECT_EQ(1u, run.decoder.drops[drop_reason::fragment_timeout]);
    run.send(pieces[1], 1031);  // too late: a datagram of its own now
    EXPECT_EQ(1u, run.recorder.segments.size());
    run.decoder.fragments.drop_all(run.decoder.drops);
    EXPECT_EQ(1u, run.decoder.drops[drop_reason::fragment_incomplete_at_end]);
}

}  // namespace

// Keeps each UDP datagram it is handed.
struct datagram_recorder : datagram_sink {
    struct kept {
        uint16_t sport, dport;
        std::string payload;
        uint32_t uncaptured;
    };
    std::vector<kept> datagrams;
    void take_datagram(const udp_datagram &d) override {
        datagrams.push_back({d.sport, d.dport, std::string(d.payload.data, d.payload.data + d.payload.len),
                             d.uncaptured_bytes});
    }
};

TEST(decap_chain, udp_that_is_no_tunnel_goes_to_the_datagram_sink) {
    struct udp_case {
        const char *name;
        bytes datagram;  // an IPv4 datagram
        size_t handed_on;
        std::string payload;
        drop_reason reason;  // without a datagram handed on: its one drop
    };
    bytes padded = outer_ipv4(17, udp(40000, 443, {'q', 'u'}));
    padded.insert(padded.end(), {0, 0, 0, 0});  // past the UDP length: Ethernet padding, say
    bytes inner = ipv4_tcp_packet("10.9.0.1", "10.9.0.2", 40000, 80, 5000, TH_ACK, request);
    const udp_case cases[] = {
        {"QUIC or anything on a port of its own", outer_ipv4(17, udp(40000, 443, {1, 2, 3})), 1, "\x01\x02\x03",
         drop_reason::not_tcp},
        {"cut to the UDP length", padded, 1, "qu", drop_reason::not_tcp},
        {"a UDP header cut short is a drop", outer_ipv4(17, {0x9c, 0x40, 0x01}), 0, "", drop_reason::ip_truncated},
        {"VXLAN stays a tunnel", outer_ipv4(17, udp(40000, 4789, concat({{0x08, 0, 0, 0, 0, 0, 1, 0}, macs,
                                                                           {0x08, 0x00}, inner}))),
         0, "", drop_reason::not_tcp},
    };
    for (const udp_case &test : cases) {
        SCOPED_TRACE(test.name);
        chain_run run;
        datagram_recorder datagrams;
        run.decoder.datagrams = &datagrams;
        run.send(test.datagram);
        ASSERT_EQ(test.handed_on, datagrams.datagrams.size());
        if (test.handed_on) {
            EXPECT_EQ(test.payload, datagrams.datagrams[0].payload);
            EXPECT_EQ(443, datagrams.datagrams[0].dport);
            EXPECT_EQ(0u, run.decoder.drops.total());
        } else if (std::string(test.name).find("VXLAN") != std::string::npos) {
            EXPECT_EQ(request, run.only_segment_payload());
        } else {
            EXPECT_EQ(1u, run.decoder.drops[test.reason]);
        }
    }
}
