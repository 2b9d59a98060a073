// An address as the reports give it: IPv4 dotted decimal at every width of
// its bytes, IPv6 in its short form, anything else by its first four bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "report/flow_record.h"

namespace {

TEST(address_text, every_family) {
    struct {
        int af;
        const char *text;
        uint16_t family;
    } cases[] = {
        {AF_INET, "0.0.0.0", family_ipv4},    {AF_INET, "255.255.255.255", family_ipv4},
        {AF_INET, "10.0.100.9", family_ipv4}, {AF_INET6, "2001:db8::1", family_ipv6},
        {AF_INET6, "::1", family_ipv6},       {AF_INET6, "fe80::1:2", family_ipv6},
    };
    for (const auto &c : cases) {
        uint8_t bytes[16] = {};
        ASSERT_EQ(1, inet_pton(c.af, c.text, bytes));
        ipaddr address = c.af == AF_INET ? ipaddr::from_ipv4_bytes(bytes) : ipaddr(bytes);
        EXPECT_EQ(c.text, address_text(address, c.family));
    }
    uint8_t other[16] = {192, 0, 2, 7, 9, 9};
    EXPECT_EQ("192.0.2.7", address_text(ipaddr(other), 0));
}

}  // namespace
