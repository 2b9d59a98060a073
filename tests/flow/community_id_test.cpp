// The Community ID against the values tshark gives the same endpoints
// (tshark --enable-protocol communityid -o communityid.seed:N): the order
// of the endpoints by address, then by port, both address families, and
// seeds at both ends of their range.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "flow/community_id.h"

namespace {

ipaddr address(int af, const char *text) {
    uint8_t bytes[16] = {};
    EXPECT_EQ(1, inet_pton(af, text, bytes));
    return af == AF_INET ? ipaddr::from_ipv4_bytes(bytes) : ipaddr(bytes);
}

struct known_id {
    int af;
    const char *src;
    uint16_t sport;
    const char *dst;
    uint16_t dport;
    uint16_t seed;
    const char *id;  // tshark's
};

const known_id tshark_ids[] = {
    // the lower address sends from the higher port
    {AF_INET, "10.0.0.2", 80, "10.0.0.1", 50000, 0, "1:jFryvin7b0RtSlPCZ3QhbbsOrZc="},
    {AF_INET, "10.0.0.2", 80, "10.0.0.1", 50000, 1, "1:Go+TIMEncGzk0ufH9f1EgEOg4l8="},
    {AF_INET, "10.0.0.2", 80, "10.0.0.1", 50000, 65535, "1:4T9FkY7aMblW2bWwru2eHdIf7Qc="},
    // one address: the ports decide
    {AF_INET, "192.168.1.1", 9000, "192.168.1.1", 22, 0, "1:JEe4cXiZ2LLEfA9Zz3WDQv52uyM="},
    {AF_INET, "192.168.1.1", 9000, "192.168.1.1", 22, 65535, "1:qHtd1bNhvoRosT+JAotl4YhB/P8="},
    {AF_INET, "127.0.0.1", 47318, "127.0.0.1", 8080, 0, "1:jso2sbSVQoJHf9k1NLlJVJVEqaM="},
    {AF_INET6, "2001:db8::2", 443, "2001:db8::1", 60000, 0, "1:F3XIGWGmY7htjCoIkwjAwIdQVlY="},
    {AF_INET6, "2001:db8::2", 443, "2001:db8::1", 60000, 1, "1:ukYbp+y+owtrX4KtozZDFAYAeZs="},
    {AF_INET6, "::1", 43506, "::1", 8080, 0, "1:xymeaXZyRMLvq+ZTiikDhvmpACc="},
    {AF_INET6, "::1", 43506, "::1", 8080, 4242, "1:zDtTdR9BA/93XUH1kC9Xdpghqr4="},
};

TEST(community_id, both_directions_give_tsharks_id) {
    for (const known_id &c : tshark_ids) {
        uint16_t family = c.af == AF_INET ? family_ipv4 : family_ipv6;
        flow_addr there(address(c.af, c.src), address(c.af, c.dst), c.sport, c.dport, family);
        flow_addr back(there.dst, there.src, there.dport, there.sport, family);
        SCOPED_TRACE(std::string(c.src) + " " + c.dst + " seed " + std::to_string(c.seed));
        EXPECT_EQ(c.id, community_id(there, c.seed));
        EXPECT_EQ(c.id, community_id(back, c.seed));
    }
}

// Only the key's addresses count: the bytes past an IPv4 address are not
// hashed, whatever a decoder left there.
TEST(community_id, ipv4_hashes_four_address_bytes) {
    flow_addr key(address(AF_INET, "10.0.0.2"), address(AF_INET, "10.0.0.1"), 80, 50000, family_ipv4);
    key.src.addr[4] = 0xff;
    key.dst.addr[15] = 0x01;
    EXPECT_EQ("1:jFryvin7b0RtSlPCZ3QhbbsOrZc=", community_id(key, 0));
}

}  // namespace
