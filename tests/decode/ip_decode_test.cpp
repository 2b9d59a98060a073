// Finding the TCP segment in IPv4 and IPv6 datagrams, and what is dropped
// with which message.
#include "decode/ip_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_view.h"
#include "base/diagnostics.h"
#include "test_util.h"

namespace {

// A SYN without payload: a 20-byte IP header and a 20-byte TCP header.
bytes ipv4_syn() { return ipv4_tcp_packet("192.0.2.1", "198.51.100.7", 1025, 80, 1000, TH_SYN, ""); }
bytes ipv6_syn() { return ipv6_tcp_packet("2001:db8::1", "2001:db8::2", 1025, 80, 1000, TH_SYN, ""); }

bytes with_byte(bytes b, size_t offset, uint8_t value) {
    b[offset] = value;
    return b;
}

bytes with_be16(bytes b, size_t offset, uint16_t value) {
    b[offset] = uint8_t(value >> 8);
    b[offset + 1] = uint8_t(value);
    return b;
}

bytes first_bytes(bytes b, size_t count) {
    b.resize(count);
    return b;
}

bytes ipv4_version5 = with_byte(ipv4_syn(), 0, 0x55);
// Ethernet pads a 40-byte datagram to the 46 bytes of a minimum frame.
bytes ipv4_padded = [] {
    bytes b = ipv4_syn();
    b.insert(b.end(), 6, 0xEE);
    return b;
}();
// One 4-byte option (end of list) in front of the TCP header.
bytes ipv4_with_options = [] {
    bytes b = ipv4_syn();
    b[0] = 0x46;
    b.insert(b.begin() + 20, 4, 0);
    return with_be16(b, 2, 44);
}();
bytes ipv4_hl15_len40 = with_byte(ipv4_syn(), 0, 0x4F);
bytes ipv4_hl4 = with_byte(ipv4_syn(), 0, 0x44);
bytes ipv4_hl0 = with_byte(ipv4_syn(), 0, 0x40);
bytes ipv4_total_0 = with_be16(ipv4_syn(), 2, 0);
bytes ipv4_total_65535 = with_be16(ipv4_syn(), 2, 65535);
bytes ipv4_udp = with_byte(ipv4_syn(), 9, 17);
bytes ipv4_first_fragment = with_be16(ipv4_syn(), 6, 0x2000);         // MF, offset 0
bytes ipv4_second_fragment = with_be16(ipv4_syn(), 6, 0x2000 | 185);  // MF, offset 1480
bytes ipv4_last_fragment = with_be16(ipv4_syn(), 6, 185);
// A 1500-byte datagram under a 68-byte snapshot length.
bytes ipv4_snap68 =
    first_bytes(ipv4_tcp_packet("192.0.2.1", "198.51.100.7", 1025, 80, 1000, TH_ACK, std::string(1460, 'x')), 68);
bytes ipv6_hop_by_hop = with_byte(ipv6_syn(), 6, 0);
bytes ipv6_payload_0 = with_be16(ipv6_syn(), 4, 0);
bytes ipv6_payload_beyond_capture = with_be16(ipv6_syn(), 4, 1000);
bytes ipv6_padded = [] {
    bytes b = ipv6_syn();
    b.insert(b.end(), 6, 0xEE);
    return b;
}();

// ipv6_syn with extension headers between the fixed header and TCP: the
// fixed header's next header becomes first, and the payload length grows.
bytes ipv6_with(uint8_t first, const bytes &extensions) {
    bytes b = ipv6_syn();
    b.insert(b.begin() + 40, extensions.begin(), extensions.end());
    b[6] = first;
    return with_be16(b, 4, uint16_t(b.size() - 40));
}
const bytes hop_by_hop_to_tcp = {6, 0, 1, 4, 0, 0, 0, 0};                                            // PadN, 8 bytes
const bytes routing_to_destination = {60, 0, 4, 0, 0, 0, 0, 0};                                      // segments left 0
const bytes destination_to_tcp = {6, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};                  // 16 bytes
const bytes auth_to_tcp = {6, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // (4+2)*4
const bytes atomic_fragment_to_tcp = {6, 0, 0, 0, 0, 0, 0, 9};
const bytes first_fragment_to_tcp = {6, 0, 0, 1, 0, 0, 0, 9};     // M set, offset 0
const bytes later_fragment_to_tcp = {6, 0, 0, 0xB8, 0, 0, 0, 9};  // offset 184, last
const bytes hop_by_hop_after_destination = {0, 0, 0, 0, 0, 0, 0, 0};
bytes ipv6_hop_routing_destination = ipv6_with(0, [] {
    bytes chain = {43, 0, 1, 4, 0, 0, 0, 0};
    chain.insert(chain.end(), routing_to_destination.begin(), routing_to_destination.end());
    chain.insert(chain.end(), destination_to_tcp.begin(), destination_to_tcp.end());
    return chain;
}());
bytes ipv6_hop_by_hop_late = ipv6_with(60, [] {
    bytes chain = hop_by_hop_after_destination;
    chain.insert(chain.end(), hop_by_hop_to_tcp.begin(), hop_by_hop_to_tcp.end());
    return chain;
}());
// RFC 2675: payload length 0 and a hop-by-hop header whose Jumbo Payload
// option holds the length (here more than the capture holds).
bytes ipv6_jumbogram = with_be16(ipv6_with(0, {6, 0, 0xC2, 4, 0x00, 0x01, 0x00, 0x1C}), 4, 0);
// A jumbo length of 65535 or less is not a jumbogram's.
bytes ipv6_small_jumbo = with_be16(ipv6_with(0, {6, 0, 0xC2, 4, 0x00, 0x00, 0xFF, 0xFF}), 4, 0);
// Padding before the option, and the option cut off by its header's end.
bytes ipv6_padded_jumbo = with_be16(ipv6_with(0, {6, 1, 0, 1, 0, 0xC2, 4, 0, 1, 0, 0, 0x1C, 0, 0, 0, 0}), 4, 0);
bytes ipv6_jumbo_past_header = with_be16(ipv6_with(0, {6, 0, 1, 2, 0, 0, 0xC2, 4}), 4, 0);
// A destination-options header whose length runs past the payload.
bytes ipv6_extension_too_long = ipv6_with(60, {6, 9, 0, 0, 0, 0, 0, 0});

struct decode_case {
    const char *what;
    bytes datagram;
    ip_outcome outcome;
    size_t segment_offset;  // where the TCP header starts, when handed on
    uint32_t length;        // bytes handed on
    int level;              // level of the message, 0 for none
    const char *message;
    uint32_t uncaptured = 0;  // what the header claims past the captured bytes
};

const decode_case cases[] = {
    {"IPv4 SYN", ipv4_syn(), ip_outcome::tcp_segment, 20, 20, 0, ""},
    {"IPv6 SYN", ipv6_syn(), ip_outcome::tcp_segment, 40, 20, 0, ""},
    {"19 bytes", first_bytes(ipv4_syn(), 19), ip_outcome::version_unknown, 0, 0, 6,
     "can't determine IP datagram version!"},
    {"IPv6 of 20 bytes", first_bytes(ipv6_syn(), 20), ip_outcome::truncated, 0, 0, 6,
     "received truncated IPv6 datagram!"},
    {"IPv6 of 39 bytes", first_bytes(ipv6_syn(), 39), ip_outcome::truncated, 0, 0, 6,
     "received truncated IPv6 datagram!"},
    {"version 5 as IPv4", ipv4_version5, ip_outcome::tcp_segment, 20, 20, 0, ""},
    {"Ethernet padding", ipv4_padded, ip_outcome::tcp_segment, 20, 20, 0, ""},
    {"IPv4 options", ipv4_with_options, ip_outcome::tcp_segment, 24, 20, 0, ""},
    {"ip_hl 15, total 40", ipv4_hl15_len40, ip_outcome::truncated, 0, 0, 6, "received truncated IP datagram!"},
    {"ip_hl 4", ipv4_hl4, ip_outcome::bad_header_length, 0, 0, 6, "received IP datagram with bad header length 16!"},
    {"ip_hl 0", ipv4_hl0, ip_outcome::bad_header_length, 0, 0, 6, "received IP datagram with bad header length 0!"},
    // Segmentation offload leaves the length 0: the captured length counts.
    {"total length 0", ipv4_total_0, ip_outcome::tcp_segment, 20, 20, 0, ""},
    {"total length 65535", ipv4_total_65535, ip_outcome::tcp_segment, 20, 20, 6,
     "warning: captured only 40 bytes of 65535-byte IP datagram", 65495},
    {"snapshot 68 of 1500", ipv4_snap68, ip_outcome::tcp_segment, 20, 48, 6,
     "warning: captured only 68 bytes of 1500-byte IP datagram", 1432},
    {"UDP", ipv4_udp, ip_outcome::non_tcp, 20, 20, 50, "got non-TCP frame -- IP proto 17"},
    // A first fragment alone is not the whole datagram: it waits for reassembly.
    {"first fragment", ipv4_first_fragment, ip_outcome::fragment, 20, 20, 0, ""},
    {"second fragment", ipv4_second_fragment, ip_outcome::fragment, 20, 20, 0, ""},
    {"last fragment", ipv4_last_fragment, ip_outcome::fragment, 20, 20, 0, ""},
    // The TCP header read as a hop-by-hop header: port 1025 gives next
    // header 4 and 16 bytes, so what is left is taken as IPv4 in IPv6.
    {"hop-by-hop header", ipv6_hop_by_hop, ip_outcome::non_tcp, 56, 4, 50, "got non-TCP frame -- IP proto 4"},
    {"IPv6 payload length 0", ipv6_payload_0, ip_outcome::truncated, 0, 0, 6, "received truncated IP datagram!"},
    {"IPv6 jumbogram", ipv6_jumbogram, ip_outcome::tcp_segment, 48, 20, 0, "", 65536},
    {"IPv6 jumbogram, padded option", ipv6_padded_jumbo, ip_outcome::tcp_segment, 56, 20, 0, "", 65500},
    {"IPv6 jumbo length below 65536", ipv6_small_jumbo, ip_outcome::truncated, 0, 0, 6,
     "received truncated IP datagram!"},
    {"IPv6 jumbo option past its header", ipv6_jumbo_past_header, ip_outcome::truncated, 0, 0, 6,
     "received truncated IP datagram!"},
    {"IPv6 payload beyond capture", ipv6_payload_beyond_capture, ip_outcome::tcp_segment, 40, 20, 0, "", 980},
    {"IPv6 padding", ipv6_padded, ip_outcome::tcp_segment, 40, 20, 0, ""},
    {"hop-by-hop, routing, destination options", ipv6_hop_routing_destination, ip_outcome::tcp_segment, 72, 20, 0, ""},
    {"authentication header", ipv6_with(51, auth_to_tcp), ip_outcome::tcp_segment, 64, 20, 0, ""},
    {"atomic fragment", ipv6_with(44, atomic_fragment_to_tcp), ip_outcome::tcp_segment, 48, 20, 0, ""},
    {"IPv6 first fragment", ipv6_with(44, first_fragment_to_tcp), ip_outcome::fragment, 48, 20, 0, ""},
    {"IPv6 later fragment", ipv6_with(44, later_fragment_to_tcp), ip_outcome::fragment, 48, 20, 0, ""},
    {"ESP", ipv6_with(50, bytes(16, 0)), ip_outcome::unknown_extension, 0, 0, 6,
     "IPv6 extension header 50 not followed"},
    {"hop-by-hop after another header", ipv6_hop_by_hop_late, ip_outcome::bad_extension, 0, 0, 6,
     "received IPv6 datagram with bad extension header 0"},
    {"extension past the payload", ipv6_extension_too_long, ip_outcome::bad_extension, 0, 0, 6,
     "received IPv6 datagram with bad extension header 60"},
};

// The messages, each without the diagnostic prefix.
std::vector<std::string> messages_in(const std::string &captured) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < captured.size()) {
        size_t end = captured.find('\n', start);
        if (end == std::string::npos) end = captured.size();
        std::string line = captured.substr(start, end - start);
        size_t prefix_end = line.find(": ");
        lines.push_back(prefix_end == std::string::npos ? line : line.substr(prefix_end + 2));
        start = end + 1;
    }
    return lines;
}

// Decodes a copy of exactly the captured bytes, so that the sanitizer
// catches any read past them.
ip_result decode_at_level(const bytes &datagram, int level, std::string *stderr_text) {
    std::vector<uint8_t> exact(datagram.begin(), datagram.end());
    int saved_level = debug_level;
    debug_level = level;
    ::testing::internal::CaptureStderr();
    ip_result result = decode_ip(byte_view{exact.data(), exact.size()}, 7);
    *stderr_text = ::testing::internal::GetCapturedStderr();
    debug_level = saved_level;
    if (result.segment) result.segment = datagram.data() + (result.segment - exact.data());
    return result;
}

TEST(decode_ip_test, finds_the_segment_or_drops_with_its_message) {
    for (const decode_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string shown;
        ip_result result = decode_at_level(c.datagram, c.level ? c.level : 99, &shown);
        EXPECT_EQ(c.outcome, result.outcome);
        if (c.level) EXPECT_EQ(std::vector<std::string>{c.message}, messages_in(shown));
        else EXPECT_EQ("", shown);
        bool has_payload = c.outcome == ip_outcome::tcp_segment || c.outcome == ip_outcome::non_tcp ||
                           c.outcome == ip_outcome::fragment;
        if (has_payload) {
            EXPECT_EQ(c.datagram.data() + c.segment_offset, result.segment);
            EXPECT_EQ(c.length, result.length);
            EXPECT_EQ(c.uncaptured, result.uncaptured_bytes);
        } else {
            EXPECT_EQ(nullptr, result.segment);
            EXPECT_EQ(0u, result.length);
        }
        if (c.level) {
            decode_at_level(c.datagram, c.level - 1, &shown);
            EXPECT_EQ("", shown) << "below level " << c.level;
        }
    }
}

// Counted by name, so a report shows where the length came from.
TEST(decode_ip_test, only_a_total_length_of_0_takes_the_captured_length) {
    EXPECT_TRUE(decode_ip(byte_view{ipv4_total_0.data(), ipv4_total_0.size()}, -1).length_from_capture);
    for (const bytes &other : {ipv4_syn(), ipv4_padded, ipv4_total_65535, ipv6_jumbogram})
        EXPECT_FALSE(decode_ip(byte_view{other.data(), other.size()}, -1).length_from_capture);
}

TEST(decode_ip_test, hands_on_addresses_and_family) {
    std::string shown;
    ip_result v4 = decode_at_level(ipv4_syn(), 1, &shown);
    const uint8_t src4[16] = {192, 0, 2, 1}, dst4[16] = {198, 51, 100, 7};
    EXPECT_EQ(ipaddr(src4), v4.src);
    EXPECT_EQ(ipaddr(dst4), v4.dst);
    EXPECT_EQ(family_ipv4, v4.family);

    ip_result v6 = decode_at_level(ipv6_syn(), 1, &shown);
    const uint8_t src6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    uint8_t dst6[16];
    memcpy(dst6, src6, 16);
    dst6[15] = 2;
    EXPECT_EQ(ipaddr(src6), v6.src);
    EXPECT_EQ(ipaddr(dst6), v6.dst);
    EXPECT_EQ(family_ipv6, v6.family);
}

// What tells a retransmission's copies apart: the TTL and identification
// of IPv4, the hop limit of IPv6 (which has no identification outside a
// fragment header).
TEST(decode_ip_test, hands_on_the_hop_limit_and_the_ipv4_identification) {
    bytes v4 = ipv4_syn();
    v4[4] = 0xBE;
    v4[5] = 0xEF;
    v4[8] = 17;
    ip_result found4 = decode_ip(byte_view{v4.data(), v4.size()}, -1);
    EXPECT_EQ((std::vector<unsigned>{found4.hop_limit, found4.has_ip_id, found4.ip_id}),
              (std::vector<unsigned>{17, 1, 0xBEEF}));
    bytes v6 = ipv6_syn();
    v6[7] = 3;
    ip_result found6 = decode_ip(byte_view{v6.data(), v6.size()}, -1);
    EXPECT_EQ((std::vector<unsigned>{found6.hop_limit, found6.has_ip_id, found6.ip_id}),
              (std::vector<unsigned>{3, 0, 0}));
}

TEST(decode_ip_test, traces_every_ipv4_datagram_at_level_100) {
    std::string shown;
    decode_at_level(ipv4_udp, 100, &shown);
    EXPECT_EQ((std::vector<std::string>{"process_ip4. caplen=40 vlan=7  ip_p=17", "got non-TCP frame -- IP proto 17"}),
              messages_in(shown));
}

TEST(decode_ip_test, version_decoders_are_reachable_directly) {
    // process_ip4 and process_ip6 may be entered without the version check,
    // so each guards its own minimum length.
    bytes short4 = first_bytes(ipv4_syn(), 19), short6 = first_bytes(ipv6_syn(), 39);
    EXPECT_EQ(ip_outcome::truncated, decode_ip4(byte_view{short4.data(), short4.size()}, 0).outcome);
    EXPECT_EQ(ip_outcome::truncated, decode_ip6(byte_view{short6.data(), short6.size()}).outcome);
    bytes v4 = ipv4_syn();
    EXPECT_EQ(ip_outcome::tcp_segment, decode_ip4(byte_view{v4.data(), v4.size()}, 0).outcome);
}

// Every prefix of a datagram: what is handed on lies within the captured bytes.
TEST(decode_ip_test, every_cut_stays_within_the_captured_bytes) {
    for (const bytes &full : {ipv4_with_options, ipv6_syn(), ipv4_snap68, ipv6_hop_routing_destination,
                              ipv6_with(51, auth_to_tcp), ipv6_with(44, first_fragment_to_tcp)}) {
        for (size_t cut = 0; cut <= full.size(); cut++) {
            SCOPED_TRACE(cut);
            bytes captured = first_bytes(full, cut);
            std::string shown;
            ip_result result = decode_at_level(captured, 1, &shown);
            if (result.outcome != ip_outcome::tcp_segment && result.outcome != ip_outcome::fragment) continue;
            ASSERT_NE(nullptr, result.segment);
            size_t offset = size_t(result.segment - captured.data());
            EXPECT_LE(offset + result.length, cut);
        }
    }
}

}  // namespace

namespace {

// The fields reassembly keys and bounds on: identification, offset, flag,
// and the bytes in front of the fragmentable part.
TEST(decode_ip_test, fragments_carry_what_reassembly_needs) {
    struct fragment_case {
        const char *what;
        bytes datagram;
        uint32_t id;
        uint32_t offset;
        bool more;
        uint32_t header_bytes;
    };
    const fragment_case cases[] = {
        {"IPv4 second", with_be16(ipv4_second_fragment, 4, 0x1234), 0x1234, 1480, true, 20},
        {"IPv4 last", ipv4_last_fragment, 0, 1480, false, 20},
        {"IPv6 first", ipv6_with(44, first_fragment_to_tcp), 9, 0, true, 40},
        {"IPv6 later behind hop-by-hop",
         ipv6_with(0,
                   [] {
                       bytes chain = {44, 0, 1, 4, 0, 0, 0, 0};
                       chain.insert(chain.end(), later_fragment_to_tcp.begin(), later_fragment_to_tcp.end());
                       return chain;
                   }()),
         9, 184, false, 48},
    };
    for (const fragment_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string shown;
        ip_result result = decode_at_level(c.datagram, 1, &shown);
        ASSERT_EQ(ip_outcome::fragment, result.outcome);
        EXPECT_EQ(c.id, result.fragment_id);
        EXPECT_EQ(c.offset, result.fragment_offset);
        EXPECT_EQ(c.more, result.more_fragments);
        EXPECT_EQ(c.header_bytes, result.header_bytes);
        EXPECT_EQ(ip_proto_tcp, result.protocol);
        EXPECT_FALSE(result.fragment_cut);
    }
}

}  // namespace
