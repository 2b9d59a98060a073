// Addresses of either IP version, and the IPv6 text form that file names
// and the report give.
#include "decode/ip_address.h"

#include <cstdio>
#include <cstring>

ipaddr::ipaddr(uint32_t ip4_as_stored) : addr() { memcpy(addr, &ip4_as_stored, 4); }

ipaddr::ipaddr(const uint8_t *addr16) { memcpy(addr, addr16, sizeof addr); }

ipaddr ipaddr::from_ipv4_bytes(const uint8_t *p) {
    ipaddr a;
    memcpy(a.addr, p, 4);
    return a;
}

bool ipaddr::operator==(const ipaddr &other) const { return memcmp(addr, other.addr, sizeof addr) == 0; }

// RFC 5952 shape without its dotted IPv4 tail: the longest run of zero
// groups (leftmost on a tie, a single group included) becomes "::".
static const char *inet_ntop6(const uint8_t *src, char *dst, size_t size) {
    uint16_t groups[8];
    for (int i = 0; i < 8; i++) groups[i] = uint16_t(src[2 * i] << 8 | src[2 * i + 1]);

    int best_start = -1, best_len = 0;
    for (int i = 0; i < 8; i++) {
        int run = 0;
        while (i + run < 8 && groups[i + run] == 0) run++;
        if (run > best_len) {
            best_start = i;
            best_len = run;
        }
    }

    char text[sizeof "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"];
    size_t used = 0;
    bool need_separator = false;
    for (int i = 0; i < 8; i++) {
        if (i == best_start) {
            used += snprintf(text + used, sizeof text - used, "::");
            i += best_len - 1;
            need_separator = false;
            continue;
        }
        used += snprintf(text + used, sizeof text - used, need_separator ? ":%x" : "%x", groups[i]);
        need_separator = true;
    }
    if (used + 1 > size) return nullptr;
    memcpy(dst, text, used + 1);
    return dst;
}

namespace brisand {
const char *inet_ntop(int af, const void *src, char *dst, size_t size) {
    if (af != family_ipv6 || !src || !dst) return nullptr;
    return inet_ntop6(static_cast<const uint8_t *>(src), dst, size);
}
}  // namespace brisand
