// Flow keys, their hash, file names from the template, and the IPv6 text form.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "flow/filename_template.h"
#include "flow/tcpdemux.h"

namespace {

ipaddr ip4(const char *text) {
    uint8_t a[4] = {};
    inet_pton(AF_INET, text, a);
    return ipaddr::from_ipv4_bytes(a);
}

ipaddr ip6(const char *text) {
    uint8_t a[16] = {};
    inet_pton(AF_INET6, text, a);
    return ipaddr(a);
}

ipaddr ip6_groups(const std::vector<uint16_t> &groups) {
    uint8_t a[16] = {};
    for (size_t i = 0; i < 8; i++) {
        a[2 * i] = uint8_t(groups[i] >> 8);
        a[2 * i + 1] = uint8_t(groups[i]);
    }
    return ipaddr(a);
}

// The flow of the template's documentation: 192.168.1.2:80 to 10.0.0.1:1234.
flow web_flow(int32_t vlan = flow::NO_VLAN, uint64_t connection_count = 0, time_t start = 0) {
    flow_addr key(ip4("192.168.1.2"), ip4("10.0.0.1"), 80, 1234, family_ipv4);
    const capture_time t = {int64_t(start), 0};
    return flow(key, vlan, t, t, 0, connection_count);
}

flow ipv6_flow() {
    flow_addr key(ip6("2001:db8::1"), ip6("fe80::"), 443, 50000, family_ipv6);
    return flow(key, flow::NO_VLAN, {}, {}, 0, 0);
}

class flow_name : public ::testing::Test {};

TEST(ipaddr_test, ipv4_is_stored_in_memory_order_with_zeroed_tail) {
    const uint8_t wire[4] = {10, 1, 2, 3};
    uint32_t as_stored;
    memcpy(&as_stored, wire, 4);
    ipaddr a(as_stored);
    const uint8_t expected[16] = {10, 1, 2, 3};
    EXPECT_EQ(0, memcmp(a.addr, expected, 16));
    EXPECT_EQ(a, ipaddr::from_ipv4_bytes(wire));
}

TEST(flow_addr_test, equality_needs_every_field) {
    const flow_addr base(ip6("2001:db8::1"), ip6("2001:db8::2"), 1, 2, family_ipv6);
    EXPECT_EQ(base, flow_addr(base));
    const flow_addr others[] = {
        {ip6("2001:db8::3"), base.dst, 1, 2, family_ipv6},
        {base.src, ip6("2001:db8::3"), 1, 2, family_ipv6},
        {base.src, base.dst, 9, 2, family_ipv6},
        {base.src, base.dst, 1, 9, family_ipv6},
        {base.src, base.dst, 1, 2, family_ipv4},
        {base.dst, base.src, 2, 1, family_ipv6},  // the other direction
    };
    for (const flow_addr &other : others) EXPECT_FALSE(base == other);
}

TEST(flow_addr_test, low_half_of_hash_is_the_xor_fold) {
    flow_addr v4(ip4("192.168.1.2"), ip4("10.0.0.1"), 80, 1234, family_ipv4);
    // c0a80102 and 0a000001 as little-endian words, ports 0x0050:0x04d2.
    EXPECT_EQ(0x0201a8c0u ^ 0x0100000au ^ 0x005004d2u, uint32_t(v4.hash()));

    flow_addr v6(ip6("2001:db8::1"), ip6("2001:db8:1:2:3:4:5:6"), 443, 50000, family_ipv6);
    // The first words cancel; bytes 8..11 of dst are 00 03 00 04.
    EXPECT_EQ(0x04000300u ^ 0x01bbc350u, uint32_t(v6.hash()));

    // Under the IPv4 rule bytes 8..11 take no part.
    flow_addr same_bytes_as_v4 = v6;
    same_bytes_as_v4.family = family_ipv4;
    EXPECT_EQ(0x01bbc350u, uint32_t(same_bytes_as_v4.hash()));
}

TEST(flow_addr_test, equal_keys_hash_equally_and_the_upper_half_sees_every_byte) {
    flow_addr a(ip6("2001:db8::1"), ip6("2001:db8:1:2:3:4:5:6"), 443, 50000, family_ipv6);
    flow_addr b(ip6("2001:db8::1"), ip6("2001:db8:1:2:3:4:5:6"), 443, 50000, family_ipv6);
    EXPECT_EQ(a.hash(), b.hash());
    flow as_flow(a, 7, {}, {}, 3, 1);
    EXPECT_EQ(a.hash(), as_flow.hash());
    EXPECT_EQ(flow_addr_hash()(a), flow_addr_hash()(b));

    // Bytes 4..7 and 12..15 are outside the fold but must still tell keys apart.
    flow_addr c(ip6("2001:db8:ffff::1"), b.dst, 443, 50000, family_ipv6);
    flow_addr d(ip6("2001:db8::ffff:1"), b.dst, 443, 50000, family_ipv6);
    EXPECT_EQ(uint32_t(a.hash()), uint32_t(c.hash()));
    EXPECT_NE(a.hash(), c.hash());
    EXPECT_NE(a.hash(), d.hash());
}

// Keys chosen so that hash()'s 32-bit fold is one value: source and
// destination change by the same XOR, and the ports' word is kept.
std::vector<flow_addr> keys_with_one_folded_hash(size_t count) {
    std::vector<flow_addr> keys;
    for (uint32_t i = 0; i < count; i++) {
        ipaddr src(ip4("10.0.0.0")), dst(ip4("172.16.0.0"));
        for (int b = 0; b < 4; b++) {
            src.addr[b] ^= uint8_t(i >> (8 * b));
            dst.addr[b] ^= uint8_t(i >> (8 * b));
        }
        keys.emplace_back(src, dst, 40000, 80, family_ipv4);
    }
    return keys;
}

TEST(flow_addr_test, the_table_hash_is_keyed_and_spreads_what_the_fold_collides) {
    const std::vector<flow_addr> keys = keys_with_one_folded_hash(4096);
    siphash_key first, second;
    first.k0 = 1;
    second.k0 = 2;
    const flow_addr_hash one(first), other(second);
    std::vector<size_t> bucket_sizes(4099);  // a prime count, as the table uses
    for (const flow_addr &key : keys) {
        ASSERT_EQ(uint32_t(key.hash()), uint32_t(keys[0].hash()));
        bucket_sizes[one(key) % bucket_sizes.size()]++;
    }
    EXPECT_NE(one(keys[0]), one(keys[1]));
    EXPECT_NE(one(keys[0]), other(keys[0]));
    EXPECT_LE(*std::max_element(bucket_sizes.begin(), bucket_sizes.end()), 12u);

    // The table finds each of them, with the run's own key, on short chains.
    output_directory demux_directory;
    file_ring demux_ring{demux_directory};
    tcpdemux demux{demux_ring};
    demux.settings.output_enabled = false;
    std::vector<std::unique_ptr<tcpip>> flows;
    flow_table table;
    for (size_t i = 0; i < keys.size(); i++) {
        flows.emplace_back(new tcpip(demux.context, flow(keys[i], flow::NO_VLAN, {}, {}, i, 0), 0));
        table.insert(flows.back().get());
    }
    EXPECT_EQ(table.size(), keys.size());
    EXPECT_EQ(table.find(keys[123]), flows[123].get());
    EXPECT_LE(table.longest_chain(), 12u);
}

struct name_case {
    const char *name_template;
    flow f;
    const char *expected;
};

TEST_F(flow_name, template_codes_expand) {
    const name_case cases[] = {
        {"%A.%a-%B.%b%V%v%C%c", web_flow(), "192.168.001.002.00080-010.000.000.001.01234"},
        {"%A.%a-%B.%b%V%v%C%c", web_flow(5, 2), "192.168.001.002.00080-010.000.000.001.01234--5c2"},
        {"%%", web_flow(), "%"},
        {"100%%-%#", web_flow(), "100%-0"},
        {"%#", web_flow(flow::NO_VLAN, 3), "3"},
        {"x%C%cy", web_flow(), "xy"},
        {"flows.bin", web_flow(5, 2), "flows.bin"},
        {"%V%v", web_flow(), ""},
        {"%V%v", web_flow(0), "--0"},
        {"%v", web_flow(4095), "4095"},
        {"%T", web_flow(), "1970-01-01T00:00:00Z"},
        {"%T_%t", web_flow(flow::NO_VLAN, 0, 1302010802), "2011-04-05T13:40:02Z_1302010802"},
        {"%t", web_flow(), "0"},
        {"%A.%a-%B.%b", ipv6_flow(), "2001:db8::1.00443-fe80::.50000"},
    };
    for (const name_case &c : cases) {
        EXPECT_EQ(c.expected, expand_filename_template(c.name_template, c.f)) << "template " << c.name_template;
    }
}

TEST_F(flow_name, ports_keep_five_digits_and_unknown_family_has_no_address) {
    flow f = web_flow();
    f.sport = 0;
    f.dport = 65535;
    EXPECT_EQ("00000-65535", expand_filename_template("%a-%b", f));
    f.family = 0;
    EXPECT_EQ("[][]", expand_filename_template("[%A][%B]", f));
}

TEST_F(flow_name, usage_shows_the_current_template) {
    ::testing::internal::CaptureStderr();
    print_filename_template_usage("%t-%A", stderr);
    EXPECT_EQ("Filename template format:\n"
              "  %A - source IP address\n"
              "  %a - source IP port\n"
              "  %B - dest IP address\n"
              "  %b - dest IP port\n"
              "  %T - Timestamp in ISO8601 format\n"
              "  %t - Unix time_t\n"
              "  %V - '--' if VLAN is present\n"
              "  %v - VLAN number if VLAN is present\n"
              "  %C - 'c' if connection_count >0\n"
              "  %c - connection_count if connection_count >0 \n"
              "  %# - always output connection count\n"
              "  %% - Output a '%'\n"
              "\n"
              "Default filename template is %t-%A\n",
              ::testing::internal::GetCapturedStderr());
}

struct ntop_case {
    std::vector<uint16_t> groups;
    const char *expected;
};

TEST(inet_ntop_test, ipv6_text_form) {
    const ntop_case cases[] = {
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {{0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}, "2001:db8:0:1::1"},
        {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8::1:1:1:1:1"},
        {{0xfe80, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{1, 0, 2, 0, 3, 0, 4, 0}, "1::2:0:3:0:4:0"},
        {{1, 0, 0, 2, 0, 0, 3, 4}, "1::2:0:0:3:4"},
        {{1, 0, 2, 0, 0, 0, 3, 4}, "1:0:2::3:4"},
        {{1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7::"},
        {{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x201}, "::ffff:c000:201"},
        {{0xabcd, 0x12, 3, 0x4567, 8, 9, 0xa, 0xb}, "abcd:12:3:4567:8:9:a:b"},
        {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const ntop_case &c : cases) {
        ipaddr a = ip6_groups(c.groups);
        char buf[64];
        const char *text = brisand::inet_ntop(family_ipv6, a.addr, buf, sizeof buf);
        ASSERT_EQ(buf, text) << c.expected;
        EXPECT_STREQ(c.expected, text);
    }
}

TEST(inet_ntop_test, refuses_small_buffer_null_address_and_other_families) {
    ipaddr a = ip6("2001:db8::1");  // 11 characters
    char buf[64];
    EXPECT_EQ(nullptr, brisand::inet_ntop(family_ipv6, a.addr, buf, 11));
    EXPECT_EQ(buf, brisand::inet_ntop(family_ipv6, a.addr, buf, 12));
    EXPECT_STREQ("2001:db8::1", buf);
    EXPECT_EQ(nullptr, brisand::inet_ntop(family_ipv6, a.addr, buf, 0));
    EXPECT_EQ(nullptr, brisand::inet_ntop(family_ipv6, nullptr, buf, sizeof buf));
    EXPECT_EQ(nullptr, brisand::inet_ntop(family_ipv4, a.addr, buf, sizeof buf));
}

}  // namespace
