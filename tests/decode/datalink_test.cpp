// Link-layer decoders: where each finds the IP datagram, which frames it
// drops and what it says about them, the table of link types, and every
// sample capture read through the decoder its link type selects.
#include "decode/datalink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "debug_level_guard.h"
#include "input/pcap_fake.h"
#include "segment_recorder.h"
#include "test_util.h"

using testing::HasSubstr;

namespace {

// What one decoder call gave, and what it wrote to standard error without
// the program's prefix.
struct decoded {
    link_payload out;
    size_t offset;  // where out.data stands in the frame
    std::string messages;
};

std::string without_prefix(const std::string &text) {
    const std::string prefix = "brisand: ";
    std::string lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.compare(0, prefix.size(), prefix) == 0) line = line.substr(prefix.size());
        lines += line + "\n";
        start = end + 1;
    }
    return lines;
}

decoded decode(link_decoder decoder, const bytes &frame, int level, uint32_t wire_len = 0) {
    capture_frame h;
    h.time.seconds = 1;
    h.caplen = uint32_t(frame.size());
    h.wirelen = wire_len ? wire_len : h.caplen;
    // A copy the exact size of the frame, so the sanitizers see any read
    // past it; an empty frame still gets a real address, as the reader's
    // buffer always is one.
    std::vector<uint8_t> buffer(frame.begin(), frame.end());
    buffer.reserve(1);
    debug_level_guard level_guard(level);
    testing::internal::CaptureStderr();
    h.bytes = buffer.data();
    link_payload out = decoder(h);
    decoded result{out, 0, without_prefix(testing::internal::GetCapturedStderr())};
    if (out.accepted) result.offset = size_t(out.data - buffer.data());
    return result;
}

bytes concat(const bytes &a, const bytes &b) {
    bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    return joined;
}

const bytes ipv4_datagram = ipv4_tcp_packet("10.1.2.3", "10.4.5.6", 1025, 80, 1000, TH_SYN, "");
const bytes ipv6_datagram = ipv6_tcp_packet("fd00::1", "fd00::2", 1025, 80, 1000, TH_SYN, "");

const bytes ether_addresses = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
const bytes tag_0x2005_ipv4 = {0x81, 0x00, 0x20, 0x05, 0x08, 0x00};
const bytes tag_0x2005_ipv6 = {0x81, 0x00, 0x20, 0x05, 0x86, 0xDD};
const bytes tag_twice = {0x81, 0x00, 0x20, 0x05, 0x81, 0x00, 0x00, 0x07, 0x08, 0x00};
const bytes tag_lldp_inside = {0x81, 0x00, 0x00, 0x05, 0x88, 0xCC};

// A decoder's verdict on one frame; an empty message list means silence at
// every level, so the silent drops are checked at level 100.
struct frame_case {
    const char *name;
    link_decoder decoder;
    bytes frame;
    bool accepted;
    size_t offset;  // link header length, when accepted
    int32_t vlan;
    const char *message;  // at level 6, or "" for none
};

std::vector<frame_case> frame_cases() {
    const bytes ether_ipv4 = ethernet_frame(0x0800, ipv4_datagram);
    const bytes ether_13 = bytes(ether_ipv4.begin(), ether_ipv4.begin() + 13);
    const bytes tagged = concat(concat(ether_addresses, tag_0x2005_ipv4), ipv4_datagram);
    const bytes sll_ipv4 = concat({0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 0x08, 0x00}, ipv4_datagram);
    const bytes sll_arp = {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 0x08, 0x06, 0, 1};
    const bytes sll2_ipv6 = concat({0x86, 0xDD, 0, 0, 0, 0, 0, 2, 0, 1, 4, 6, 2, 0, 0, 0, 0, 1, 0, 0}, ipv6_datagram);
    const bytes sll2_arp = {0x08, 0x06, 0, 0, 0, 0, 0, 2, 0, 1, 4, 6, 2, 0, 0, 0, 0, 1, 0, 0};
    const bytes ppp_lcp = concat({0xFF, 0x03, 0xC0, 0x21}, bytes(20, 0xAB));
    return {
        {"ethernet IPv4", decode_ethernet, ether_ipv4, true, 14, no_vlan, ""},
        {"ethernet IPv6", decode_ethernet, ethernet_frame(0x86DD, ipv6_datagram), true, 14, no_vlan, ""},
        {"ethernet header alone", decode_ethernet, ethernet_frame(0x0800, {}), true, 14, no_vlan, ""},
        {"ethernet of 13 bytes", decode_ethernet, ether_13, false, 0, no_vlan,
         "warning: received incomplete ethernet frame"},
        {"802.1Q tag 0x2005, IPv4", decode_ethernet, tagged, true, 18, 8197, ""},
        {"802.1Q tag 0x2005, IPv6", decode_ethernet, concat(concat(ether_addresses, tag_0x2005_ipv6), ipv6_datagram),
         true, 18, 8197, ""},
        {"tagged frame of 16 bytes", decode_ethernet, bytes(tagged.begin(), tagged.begin() + 16), false, 0, no_vlan,
         "warning: received incomplete ethernet frame"},
        {"tagged frame of 18 bytes", decode_ethernet, bytes(tagged.begin(), tagged.begin() + 18), true, 18, 8197, ""},
        // Stacked tags: the inner (customer) tag is the one nearest IP.
        {"tagged twice", decode_ethernet, concat(concat(ether_addresses, tag_twice), ipv4_datagram), true, 22, 7, ""},
        {"tagged LLDP", decode_ethernet, concat(ether_addresses, tag_lldp_inside), false, 0, no_vlan,
         "warning: received ethernet frame with unknown type 0x8100"},
        {"LLDP", decode_ethernet, ethernet_frame(0x88CC, bytes(30, 0)), false, 0, no_vlan,
         "warning: received ethernet frame with unknown type 0x88cc"},
        {"ARP", decode_ethernet, ethernet_frame(0x0806, bytes(28, 0)), false, 0, no_vlan, ""},
        {"RARP", decode_ethernet, ethernet_frame(0x8035, bytes(28, 0)), false, 0, no_vlan, ""},
        {"ethernet loopback", decode_ethernet, ethernet_frame(0x9000, bytes(28, 0)), false, 0, no_vlan, ""},
        {"PPP of 3 bytes", decode_ppp, {0xFF, 0x03, 0x00}, false, 0, no_vlan, "warning: received incomplete PPP frame"},
        {"PPP LCP of 24 bytes", decode_ppp, ppp_lcp, false, 0, no_vlan, ""},
        {"PPP header alone", decode_ppp, {0xFF, 0x03, 0x00, 0x21}, true, 4, no_vlan, ""},
        {"raw IPv4", decode_raw, ipv4_datagram, true, 0, no_vlan, ""},
        {"raw empty", decode_raw, {}, true, 0, no_vlan, ""},
        {"Linux cooked IPv4", decode_linux_sll, sll_ipv4, true, 16, no_vlan, ""},
        {"Linux cooked ARP", decode_linux_sll, sll_arp, false, 0, no_vlan, ""},
        {"Linux cooked of 15 bytes", decode_linux_sll, bytes(sll_ipv4.begin(), sll_ipv4.begin() + 15), false, 0,
         no_vlan, "warning: received incomplete Linux cooked frame"},
        {"Linux cooked v2 IPv6", decode_linux_sll2, sll2_ipv6, true, 20, no_vlan, ""},
        {"Linux cooked v2 ARP", decode_linux_sll2, sll2_arp, false, 0, no_vlan, ""},
        {"Linux cooked v2 of 19 bytes", decode_linux_sll2, bytes(sll2_ipv6.begin(), sll2_ipv6.begin() + 19), false, 0,
         no_vlan, "warning: received incomplete Linux cooked frame"},
    };
}

}  // namespace

TEST(datalink, frames_are_handed_on_or_dropped_with_their_message) {
    for (const frame_case &test : frame_cases()) {
        SCOPED_TRACE(test.name);
        decoded at_6 = decode(test.decoder, test.frame, 6);
        EXPECT_EQ(test.accepted, at_6.out.accepted);
        if (test.accepted) {
            EXPECT_EQ(test.offset, at_6.offset);
            EXPECT_EQ(test.frame.size() - test.offset, at_6.out.caplen);
            EXPECT_EQ(test.vlan, at_6.out.vlan);
        }
        std::string expected = *test.message ? std::string(test.message) + "\n" : "";
        EXPECT_EQ(expected, at_6.messages);
        EXPECT_EQ(*test.message ? expected : "", decode(test.decoder, test.frame, 100).messages);
        EXPECT_EQ("", decode(test.decoder, test.frame, 5).messages);
    }
}

// BSD loopback: the family word is in the capturing host's byte order, and
// each BSD numbers AF_INET6 differently.
TEST(datalink, loopback_families_in_either_byte_order) {
    struct family_case {
        uint32_t family;
        bool accepted;
    };
    const family_case families[] = {{2, true},  {23, true}, {24, true}, {28, true},
                                    {30, true}, {0, false}, {5, false}, {17, false}};
    for (const family_case &test : families) {
        for (bool big_endian : {false, true}) {
            SCOPED_TRACE("family " + std::to_string(test.family) + (big_endian ? " BE" : " LE"));
            uint8_t f = uint8_t(test.family);
            bytes header = big_endian ? bytes{0, 0, 0, f} : bytes{f, 0, 0, 0};
            decoded result = decode(decode_null, concat(header, ipv4_datagram), 6);
            EXPECT_EQ(test.accepted, result.out.accepted);
            if (test.accepted) {
                EXPECT_EQ(4u, result.offset);
                EXPECT_EQ(ipv4_datagram.size(), result.out.caplen);
                EXPECT_EQ(no_vlan, result.out.vlan);
                EXPECT_EQ("", result.messages);
            } else {
                char expected[128];
                snprintf(expected, sizeof(expected),
                         "warning: received null frame with unknown type (type 0x%x) "
                         "(AF_INET=2; AF_INET6=17)\n",
                         test.family);
                EXPECT_EQ(expected, result.messages);
            }
        }
    }
    decoded short_frame = decode(decode_null, {2, 0, 0}, 6);
    EXPECT_FALSE(short_frame.out.accepted);
    EXPECT_EQ("warning: received incomplete null frame\n", short_frame.messages);
}

// A frame cut by the snapshot length is noted and still decoded.
TEST(datalink, short_capture_is_noted_and_decoded) {
    struct short_case {
        link_decoder decoder;
        bytes frame;
        const char *message;
    };
    const short_case cases[] = {
        {decode_null, concat({2, 0, 0, 0}, ipv4_datagram), "warning: only captured 44 bytes of 1500 byte null frame"},
        {decode_ethernet, ethernet_frame(0x0800, ipv4_datagram),
         "warning: only captured 54 bytes of 1500 byte ether frame"},
        {decode_ppp, concat({0xFF, 0x03, 0x00, 0x21}, ipv4_datagram),
         "warning: only captured 44 bytes of 1500 byte PPP frame"},
        {decode_raw, ipv4_datagram, "warning: only captured 40 bytes of 1500 byte raw frame"},
        {decode_linux_sll, concat(bytes(14, 0), concat({0x08, 0x00}, ipv4_datagram)),
         "warning: only captured 56 bytes of 1500 byte Linux cooked frame"},
        {decode_linux_sll2, concat({0x08, 0x00}, concat(bytes(18, 0), ipv4_datagram)),
         "warning: only captured 60 bytes of 1500 byte Linux cooked frame"},
    };
    for (const short_case &test : cases) {
        SCOPED_TRACE(test.message);
        decoded result = decode(test.decoder, test.frame, 6, 1500);
        EXPECT_TRUE(result.out.accepted);
        EXPECT_EQ(ipv4_datagram.size(), result.out.caplen);
        EXPECT_EQ(std::string(test.message) + "\n", result.messages);
        EXPECT_EQ("", decode(test.decoder, test.frame, 5, 1500).messages);
    }
    // Both notes for a frame that is cut and too short for its header.
    decoded cut_header = decode(decode_ethernet, bytes(10, 0), 6, 60);
    EXPECT_FALSE(cut_header.out.accepted);
    EXPECT_EQ("warning: only captured 10 bytes of 60 byte ether frame\n"
              "warning: received incomplete ethernet frame\n",
              cut_header.messages);
}

TEST(datalink, link_types_select_their_decoder) {
    struct type_case {
        int type;
        frame_handler handler;
        link_decoder decoder;
    };
    const type_case types[] = {
        {0, dl_null, decode_null},
        {1, dl_ethernet, decode_ethernet},
        {6, dl_ethernet, decode_ethernet},
        {9, dl_ppp, decode_ppp},
        {104, dl_cisco_hdlc, decode_cisco_hdlc},
        {12, dl_raw, decode_raw},
        {14, dl_raw, decode_raw},
        {101, dl_raw, decode_raw},
        {228, dl_raw, decode_raw},
        {229, dl_raw, decode_raw},
        {113, dl_linux_sll, decode_linux_sll},
        {276, dl_linux_sll2, decode_linux_sll2},
        {-1, nullptr, nullptr},
        {2, nullptr, nullptr},
        {105, nullptr, nullptr},  // 802.11
        {127, nullptr, nullptr},  // radiotap
        {147, nullptr, nullptr},
        {0x10000, nullptr, nullptr},
    };
    for (const type_case &test : types) {
        SCOPED_TRACE("link type " + std::to_string(test.type));
        EXPECT_EQ(test.handler, lookup_handler(test.type));
        EXPECT_EQ(test.decoder, lookup_decoder(test.type));
    }
}

TEST(datalink, find_handler_names_the_type_it_looks_for) {
    debug_level_guard level(3);
    testing::internal::CaptureStderr();
    std::string error;
    EXPECT_EQ(dl_linux_sll, find_handler(113, "cooked.pcap", &error));
    EXPECT_EQ("looking for handler for datalink type 113 for interface cooked.pcap\n",
              without_prefix(testing::internal::GetCapturedStderr()));
}

TEST(datalink, unknown_link_type_is_refused_with_its_reason) {
    std::string error;
    EXPECT_EQ(nullptr, find_handler(105, "wifi.pcap", &error));
    EXPECT_EQ("sorry - unknown datalink type 105 on interface wifi.pcap", error);
    debug_level_guard silent(0);
    EXPECT_EQ(nullptr, find_handler(127, "radio.pcap", &error));
    EXPECT_EQ("sorry - unknown datalink type 127 on interface radio.pcap", error);
}

// The handlers are their decoding step followed by process_ip: a SYN in an
// accepted frame becomes a flow with the frame's VLAN; a dropped one does not.
TEST(datalink, handlers_hand_the_datagram_to_the_demultiplexer) {
    struct handler_case {
        const char *name;
        frame_handler handler;
        bytes frame;
        size_t flows;
        int32_t vlan;
        uint16_t family;
    };
    const handler_case cases[] = {
        {"null", dl_null, concat({30, 0, 0, 0}, ipv6_datagram), 1, no_vlan, family_ipv6},
        {"ethernet", dl_ethernet, ethernet_frame(0x0800, ipv4_datagram), 1, no_vlan, family_ipv4},
        {"ethernet tagged", dl_ethernet, concat(concat(ether_addresses, tag_0x2005_ipv4), ipv4_datagram), 1, 8197,
         family_ipv4},
        {"ethernet ARP", dl_ethernet, ethernet_frame(0x0806, ipv4_datagram), 0, 0, 0},
        {"PPP", dl_ppp, concat({0xFF, 0x03, 0x00, 0x21}, ipv4_datagram), 1, no_vlan, family_ipv4},
        {"raw", dl_raw, ipv6_datagram, 1, no_vlan, family_ipv6},
        {"Linux cooked", dl_linux_sll, concat(bytes(14, 0), concat({0x08, 0x00}, ipv4_datagram)), 1, no_vlan,
         family_ipv4},
        {"Linux cooked v2", dl_linux_sll2, concat({0x86, 0xDD}, concat(bytes(18, 0), ipv6_datagram)), 1, no_vlan,
         family_ipv6},
        {"Linux cooked v2 ARP", dl_linux_sll2, concat({0x08, 0x06}, bytes(18 + 28, 0)), 0, 0, 0},
    };
    for (const handler_case &test : cases) {
        SCOPED_TRACE(test.name);
        recording_decoder run;
        capture_frame frame;
        frame.time = capture_time{1700000000, 123456789};
        frame.caplen = frame.wirelen = uint32_t(test.frame.size());
        frame.bytes = test.frame.data();
        test.handler(run.decoder, frame);
        ASSERT_EQ(test.flows, run.recorder.segments.size());
        if (test.flows) {
            const recorded_segment &made = run.recorder.segments.front();
            EXPECT_EQ(test.vlan, made.vlan);
            EXPECT_EQ(test.family, made.family);
            EXPECT_EQ(1025, made.sport);
            EXPECT_EQ(80, made.dport);
            EXPECT_EQ(frame.time, made.time);  // to the nanosecond
        }
    }
}

namespace {

// Counts, for one capture read through the decoder of its link type, the
// records and the datagrams handed on, with their VLAN values.
struct capture_count {
    link_decoder decoder = nullptr;
    size_t records = 0;
    size_t accepted = 0;
    size_t not_ip = 0;  // handed on, but not starting with IP version 4 or 6
    std::set<int32_t> vlans;
};

void count_record(uint8_t *user, const pcap_fake::pcap_pkthdr *h, const uint8_t *p) {
    capture_count *count = reinterpret_cast<capture_count *>(user);
    count->records++;
    link_payload ip =
        count->decoder(frame_from_record(int64_t(h->ts.tv_sec), int64_t(h->ts.tv_usec), 1000000, h->caplen, h->len, p));
    if (!ip.accepted) return;
    count->accepted++;
    count->vlans.insert(ip.vlan);
    uint8_t version = ip.caplen ? ip.data[0] >> 4 : 0;
    if (version != 4 && version != 6) count->not_ip++;
}

}  // namespace

// The expected counts are those of capinfos and of tshark's "ip or ipv6".
TEST(datalink, sample_captures_decode_with_their_link_type) {
    struct sample_case {
        const char *file;
        int linktype;
        size_t records;
        size_t ip_frames;
        int32_t vlan;
    };
    const sample_case samples[] = {
        {"http4.pcap", 1, 209, 209, no_vlan},         {"http4-bigendian.pcap", 1, 209, 209, no_vlan},
        {"http4-padded.pcap", 1, 209, 209, no_vlan},  {"http4-snap96.pcap", 1, 14, 14, no_vlan},
        {"http4-ieee802.pcap", 6, 209, 209, no_vlan}, {"http4-null.pcap", 0, 209, 209, no_vlan},
        {"http4-ppp.pcap", 9, 209, 209, no_vlan},     {"http4-raw.pcap", 101, 209, 209, no_vlan},
        {"http4-sll.pcap", 113, 209, 209, no_vlan},   {"http6.pcap", 1, 130, 130, no_vlan},
        {"veth-mtu1500.pcap", 1, 228, 226, no_vlan},  // two ARP frames
        {"veth-vlan8197.pcap", 1, 226, 226, 8197},
    };
    for (const sample_case &sample : samples) {
        SCOPED_TRACE(sample.file);
        char errbuf[256] = "";
        pcap_fake::pcap_t *p = pcap_fake::pcap_open_offline(test_data(sample.file).c_str(), errbuf);
        ASSERT_TRUE(p) << errbuf;
        EXPECT_EQ(sample.linktype, pcap_fake::pcap_datalink(p));
        capture_count count;
        count.decoder = lookup_decoder(pcap_fake::pcap_datalink(p));
        ASSERT_TRUE(count.decoder);
        testing::internal::CaptureStderr();
        pcap_fake::pcap_loop(p, -1, count_record, reinterpret_cast<uint8_t *>(&count));
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        pcap_fake::pcap_close(p);
        EXPECT_EQ(sample.records, count.records);
        EXPECT_EQ(sample.ip_frames, count.accepted);
        EXPECT_EQ(0u, count.not_ip);
        EXPECT_EQ(std::set<int32_t>{sample.vlan}, count.vlans);
    }
}
