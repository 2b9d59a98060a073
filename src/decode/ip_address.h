// Addresses as the IP layer decodes them, of either version, and the tag
// a segment's frame carried: what every stage after decoding names a
// segment's endpoints by.
#pragma once

#include <cstddef>
#include <cstdint>

// Address families as they stand in flow keys and in the report: fixed
// numbers, whatever the building machine's AF_ constants are.
constexpr uint16_t family_ipv4 = 2;
constexpr uint16_t family_ipv6 = 23;

// The 802.1Q tag control field of a frame without a tag.
constexpr int32_t no_vlan = -1;

// An address of either IP version; which one is told by the enclosing key.
class ipaddr {
public:
    uint8_t addr[16];  // network byte order; IPv4 in bytes 0..3, the rest zero

    ipaddr() : addr() {}
    // An IPv4 address as it stands in the header: its 4 bytes in memory order.
    explicit ipaddr(uint32_t ip4_as_stored);
    // 16 address bytes, copied whole.
    explicit ipaddr(const uint8_t *addr16);
    // The 4 bytes of an IPv4 address at p.
    static ipaddr from_ipv4_bytes(const uint8_t *p);
    bool operator==(const ipaddr &other) const;
    bool operator!=(const ipaddr &other) const { return !(*this == other); }
};

namespace brisand {
// Text form of an address; only AF_INET6 (23) is supported. Null for a null
// address or when the text does not fit in size bytes.
const char *inet_ntop(int af, const void *src, char *dst, size_t size);
}  // namespace brisand
